// The router's settings ("halm:router-settings:v1", version 2) and the
// corrections kept in local storage.

import { isShell } from "../core/shell";
import { localGet, localRemove, localSet } from "../core/storage/local";
import type { Correction } from "./types";

export const SETTINGS_KEY = "halm:router-settings:v1";
export const CORRECTIONS_KEY = "halm:router-corrections:v1";
export const LLM_ROUTE_CACHE_KEY = "halm-llm-route-cache";
export const QUORIN_SWITCH_KEY = "halm:quorin";
export const MAX_DEPTH_KEY = "halm.actionRunner.maxDepth";
export const CORRECTIONS_CAP = 200;

export interface RouterSettings {
  version: 2;
  engine: "quorin";
  tier0Enabled: boolean;
  llmRouterEnabled: boolean;
  disambiguationEnabled: boolean;
  disabledPluginIds: string[];
  quorinRegexEnabled: boolean;
  quorinAnnEnabled: boolean;
  quorinLocalLlmEnabled: boolean;
  quorinRemoteLlmEnabled: boolean;
}

export function defaultRouterSettings(inShell = isShell()): RouterSettings {
  return {
    version: 2,
    engine: "quorin",
    tier0Enabled: true,
    llmRouterEnabled: true,
    disambiguationEnabled: true,
    disabledPluginIds: [],
    quorinRegexEnabled: true,
    quorinAnnEnabled: true,
    quorinLocalLlmEnabled: inShell,
    quorinRemoteLlmEnabled: !inShell,
  };
}

const bool = (v: unknown, d: boolean) => (typeof v === "boolean" ? v : d);

/** Reads any stored form into version 2: the retired agent switch is dropped, and outside the shell ANN + local-only becomes remote-only. */
export function migrateRouterSettings(raw: unknown, inShell = isShell()): RouterSettings {
  const d = defaultRouterSettings(inShell);
  if (!raw || typeof raw !== "object") return d;
  const r = raw as Record<string, unknown>;
  const s: RouterSettings = {
    version: 2,
    engine: "quorin",
    tier0Enabled: bool(r.tier0Enabled, d.tier0Enabled),
    llmRouterEnabled: bool(r.llmRouterEnabled, d.llmRouterEnabled),
    disambiguationEnabled: bool(r.disambiguationEnabled, d.disambiguationEnabled),
    disabledPluginIds: Array.isArray(r.disabledPluginIds) ? r.disabledPluginIds.filter((x): x is string => typeof x === "string") : [],
    quorinRegexEnabled: bool(r.quorinRegexEnabled, d.quorinRegexEnabled),
    quorinAnnEnabled: bool(r.quorinAnnEnabled, d.quorinAnnEnabled),
    quorinLocalLlmEnabled: bool(r.quorinLocalLlmEnabled, d.quorinLocalLlmEnabled),
    quorinRemoteLlmEnabled: bool(r.quorinRemoteLlmEnabled, d.quorinRemoteLlmEnabled),
  };
  if (r.version !== 2 && !inShell && s.quorinAnnEnabled && s.quorinLocalLlmEnabled && !s.quorinRemoteLlmEnabled) {
    s.quorinLocalLlmEnabled = false;
    s.quorinRemoteLlmEnabled = true;
  }
  return s;
}

export function loadRouterSettings(): RouterSettings {
  let raw: unknown = null;
  try {
    raw = JSON.parse(localGet(SETTINGS_KEY) ?? "null");
  } catch {
    raw = null;
  }
  const s = migrateRouterSettings(raw);
  if (!raw || (raw as { version?: unknown }).version !== 2) localSet(SETTINGS_KEY, JSON.stringify(s));
  return s;
}

export function saveRouterSettings(patch: Partial<Omit<RouterSettings, "version" | "engine">>): RouterSettings {
  const s = { ...loadRouterSettings(), ...patch, version: 2 as const, engine: "quorin" as const };
  localSet(SETTINGS_KEY, JSON.stringify(s));
  return s;
}

export const bothLlmTiersOff = (s: RouterSettings) => !s.quorinLocalLlmEnabled && !s.quorinRemoteLlmEnabled;

export function clearLlmRouteCache(): void {
  localRemove(LLM_ROUTE_CACHE_KEY);
}

export const routerSwitchedOff = () => localGet(QUORIN_SWITCH_KEY) === "off";

export function loadCorrections(): Correction[] {
  try {
    const v = JSON.parse(localGet(CORRECTIONS_KEY) ?? "[]") as unknown;
    return Array.isArray(v) ? (v.filter((c) => c && typeof c.promptHash === "string" && typeof c.correctActionId === "string") as Correction[]) : [];
  } catch {
    return [];
  }
}

/** Keeps the newest correction per prompt and surface, at most 200. */
export function storeCorrection(c: Correction): void {
  const list = loadCorrections().filter((x) => !(x.promptHash === c.promptHash && x.surface === c.surface));
  list.push(c);
  localSet(CORRECTIONS_KEY, JSON.stringify(list.slice(-CORRECTIONS_CAP)));
}
