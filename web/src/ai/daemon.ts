// Where the local daemon answers: the core's override (ZANU_LOCAL_URL) when
// it reports one, else the user's URL, else the default address.

import { zanuGet, zanuLocalUrlSync } from "../commands/zanu";
import { errorText, isShell } from "../core/shell";
import { aiSettings, useAiSettings } from "./settings";

export const DEFAULT_DAEMON_URL = "https://localhost:8443";

let override: string | null = null;

/** Trimmed, without trailing slashes, http(s) with a host name; else null. */
export function normalizeDaemonUrl(raw: string | null | undefined): string | null {
  const t = (raw ?? "").trim().replace(/\/+$/, "");
  if (!t) return null;
  try {
    const u = new URL(t);
    if ((u.protocol !== "http:" && u.protocol !== "https:") || !u.hostname) return null;
  } catch {
    return null;
  }
  return t;
}

export function daemonBaseUrl(): string {
  return override ?? normalizeDaemonUrl(aiSettings().zanuLocalUrl) ?? DEFAULT_DAEMON_URL;
}

/** The app owns the daemon only at the default address. */
export const ownsDaemon = () => daemonBaseUrl() === DEFAULT_DAEMON_URL;
export const daemonOverride = () => override;

/** Tells the core the user's URL and keeps the core's answer as the override. */
export async function syncDaemonUrl(): Promise<void> {
  if (!isShell()) return;
  try {
    const answer = await zanuLocalUrlSync(normalizeDaemonUrl(aiSettings().zanuLocalUrl));
    override = normalizeDaemonUrl(answer);
  } catch (e) {
    console.warn("[zanu-local] url sync failed:", errorText(e));
  }
}

let watching = false;
/** Syncs now and whenever the user's URL changes. */
export function watchDaemonUrl(): void {
  void syncDaemonUrl();
  if (watching) return;
  watching = true;
  let last = aiSettings().zanuLocalUrl;
  useAiSettings.subscribe((s) => {
    if (s.zanuLocalUrl === last) return;
    last = s.zanuLocalUrl;
    void syncDaemonUrl();
  });
}

export interface LocalModel {
  name: string;
  backend: "llm" | "asr";
  kind?: "llm" | "embed" | "asr";
  installed: boolean;
  active: boolean;
  installable?: boolean;
  recommended?: boolean;
  size: number;
}
export interface LocalModels {
  models: LocalModel[];
  asr_runtime_present: boolean;
  llm_runtime_present: boolean;
}

export async function listLocalZanuModels(baseUrl = daemonBaseUrl()): Promise<LocalModels> {
  const text = await zanuGet(`${baseUrl}/admin/models`, null);
  const v = JSON.parse(text) as Partial<LocalModels>;
  return { models: Array.isArray(v.models) ? v.models : [], asr_runtime_present: !!v.asr_runtime_present, llm_runtime_present: !!v.llm_runtime_present };
}
