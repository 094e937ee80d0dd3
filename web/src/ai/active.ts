// Which adapter serves a role, why none does, and the models every usable
// provider offers.

import { egressAllowed, isLoopbackUrl } from "../net/posture";
import { withRequestBudget } from "./budget";
import { daemonBaseUrl } from "./daemon";
import { createAnthropicAdapter, createGeminiAdapter, createOpenAiAdapter } from "./direct";
import { createZanuAdapter, getZanuTextTarget, splitHubRowId } from "./hub";
import { createZanuLocalAdapter } from "./local";
import {
  aiSettings,
  isProviderEnabled,
  PROVIDER_LABELS,
  ROLE_CAPABILITY,
  trimUrl,
  type DirectProvider,
  type ModelRole,
  type ProviderId,
} from "./settings";
import type { ModelAdapter, ModelRow } from "./types";

const ORDER: readonly ProviderId[] = ["zanu", "anthropic", "openai", "gemini", "zanu-local"];

function buildUnwrapped(provider: string, model?: string): ModelAdapter | null {
  const s = aiSettings();
  const localOk = provider === "zanu-local" && isLoopbackUrl(daemonBaseUrl());
  if (!isProviderEnabled(provider)) return null;
  if (!egressAllowed("llm-remote") && !localOk) return null;
  switch (provider) {
    case "anthropic":
    case "openai":
    case "gemini": {
      const key = s.apiKeys[provider as DirectProvider];
      if (!key) return null;
      const make = { anthropic: createAnthropicAdapter, openai: createOpenAiAdapter, gemini: createGeminiAdapter }[provider];
      return model ? make(key, model) : make(key);
    }
    case "zanu-local":
      return createZanuLocalAdapter(daemonBaseUrl(), model || s.zanuLocalModel);
    case "zanu": {
      const hub = trimUrl(s.zanuHubUrl);
      if (!hub) return null;
      const target = model ? splitHubRowId(model) : getZanuTextTarget();
      if (!target?.connector) return null;
      return createZanuAdapter(hub, s.zanuToken, target.connector, target.model);
    }
    default:
      return null;
  }
}

/** A provider's adapter (budgeted), or null when it cannot be built now. */
export function buildAdapter(provider: string, model?: string): ModelAdapter | null {
  const a = buildUnwrapped(provider, model);
  return a ? withRequestBudget(a) : null;
}

export function splitPin(pin: string): { provider: string; model: string } | null {
  const i = pin.indexOf(":");
  if (!pin || i < 0) return pin ? { provider: pin, model: "" } : null;
  return { provider: pin.slice(0, i), model: pin.slice(i + 1) };
}

export function getActiveAdapter(role: ModelRole = "intelligent"): ModelAdapter | null {
  const s = aiSettings();
  const pin = splitPin(s.activeModels[role]);
  if (pin) {
    const a = buildAdapter(pin.provider, pin.model || undefined);
    if (a) return a;
  }
  const preferred = buildAdapter(s.provider);
  if (preferred) return preferred;
  if (!egressAllowed("llm-remote") && isLoopbackUrl(daemonBaseUrl())) {
    const local = buildAdapter("zanu-local");
    if (local) return local;
  }
  const all = ORDER.map((p) => buildAdapter(p)).filter((a): a is ModelAdapter => a !== null);
  return all.length === 1 ? all[0] : null;
}

export function joinLabels(labels: string[]): string {
  if (labels.length === 0) return "Nothing";
  if (labels.length === 1) return labels[0];
  return `${labels.slice(0, -1).join(", ")} and ${labels[labels.length - 1]}`;
}

export function noAdapterReason(): string {
  if (!egressAllowed("llm-remote"))
    return "Local-models/Offline mode is on but no on-device model is reachable — point zanu-local at a localhost daemon, or click the network mode pill (top-right) to go Online.";
  const buildable = ORDER.filter((p) => buildUnwrapped(p) !== null);
  if (buildable.length > 1)
    return `No model is pinned for this role and ${joinLabels(buildable.map((p) => PROVIDER_LABELS[p]))} are all switched on — pick one in Settings → AI Models → Active Models.`;
  const off = ORDER.filter((p) => !isProviderEnabled(p));
  if (off.length > 0)
    return `${joinLabels(off.map((p) => PROVIDER_LABELS[p]))} ${off.length > 1 ? "are" : "is"} switched off in Settings → AI Models, and nothing else is configured — switch one back on, or add a provider.`;
  return "No API key configured. Open Settings ⚙ to add one.";
}

export interface DiscoveredModel extends ModelRow {
  providerId: ProviderId;
  key: string;
}

const DISCOVERY_TTL_MS = 5 * 60 * 1000;
const discoveryCache = new Map<ProviderId, { rows: ModelRow[]; at: number }>();
export function invalidateDiscoveryCache(): void {
  discoveryCache.clear();
}

export function usableProviders(): ProviderId[] {
  const s = aiSettings();
  const remote = egressAllowed("llm-remote");
  const out: ProviderId[] = [];
  const hub = trimUrl(s.zanuHubUrl);
  if (isProviderEnabled("zanu") && hub && s.zanuTextConnector.trim() && (remote || isLoopbackUrl(hub))) out.push("zanu");
  for (const p of ["anthropic", "openai", "gemini"] as const) if (isProviderEnabled(p) && s.apiKeys[p] && remote) out.push(p);
  if (isProviderEnabled("zanu-local") && (remote || isLoopbackUrl(daemonBaseUrl()))) out.push("zanu-local");
  return out;
}

export async function discoverAllModels(role?: ModelRole): Promise<DiscoveredModel[]> {
  const lists = await Promise.all(
    usableProviders().map(async (p): Promise<DiscoveredModel[]> => {
      const cached = discoveryCache.get(p);
      let rows: ModelRow[];
      if (cached && Date.now() - cached.at < DISCOVERY_TTL_MS) rows = cached.rows;
      else {
        try {
          const a = buildUnwrapped(p);
          rows = a ? await a.listModels() : [];
          discoveryCache.set(p, { rows, at: Date.now() });
        } catch (e) {
          console.warn(`[discovery] listModels failed for provider "${p}":`, e);
          rows = [];
        }
      }
      return rows.map((r) => ({ ...r, providerId: p, key: `${p}:${r.id}` }));
    }),
  );
  const all = lists.flat();
  return role ? all.filter((r) => r.capabilities.includes(ROLE_CAPABILITY[role])) : all;
}
