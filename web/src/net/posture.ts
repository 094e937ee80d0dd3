// The network posture the user chose (Online, Local models only, Offline),
// the egress kinds each posture allows, and the check every outbound request
// of the page runs before it reaches the core.

import { setNetworkMode } from "../commands/app";
import { errorText } from "../core/shell";
import { createPersistedStore } from "../core/storage/persisted";
import { KEYS } from "../core/storage/registry";

export type NetworkMode = "online" | "llm-local" | "offline";
export type EgressKind = "llm-remote" | "hub" | "registry" | "web" | "service" | "sync" | "telemetry-drain" | "update";

export const NETWORK_MODES: readonly NetworkMode[] = ["online", "llm-local", "offline"];

interface NetworkModeState {
  mode: NetworkMode;
}

export const useNetworkModeStore = createPersistedStore<NetworkModeState>({
  name: KEYS.networkMode,
  version: 0,
  defaults: { mode: "online" },
  migrate: (state) => {
    const mode = (state as { mode?: unknown } | null)?.mode;
    return NETWORK_MODES.includes(mode as NetworkMode) ? { mode: mode as NetworkMode } : {};
  },
});

// A stored value that is not one of the three modes would otherwise leave
// every check reading an unknown posture.
if (!NETWORK_MODES.includes(useNetworkModeStore.getState().mode)) useNetworkModeStore.setState({ mode: "online" });

export function networkMode(): NetworkMode {
  return useNetworkModeStore.getState().mode;
}

function tellCore(mode: NetworkMode): void {
  try {
    void setNetworkMode(mode).catch((e) => console.debug("[network-mode] the core did not take the mode:", errorText(e)));
  } catch {
    // no desktop runtime: the page's own checks still hold
  }
}

/** Chooses the posture and tells the core, which enforces it for its own traffic. */
export function setMode(mode: NetworkMode): void {
  useNetworkModeStore.setState({ mode });
  tellCore(mode);
}

/** The stored posture is sent to the core again at load: the core keeps none of its own. */
export function applyStoredNetworkMode(): void {
  tellCore(networkMode());
}

export function egressAllowed(kind: EgressKind, mode: NetworkMode = networkMode()): boolean {
  if (mode === "online") return true;
  if (mode === "offline") return false;
  return kind !== "llm-remote";
}

export class EgressForbidden extends Error {
  readonly kind: EgressKind;
  readonly mode: NetworkMode;
  constructor(kind: EgressKind, mode: NetworkMode) {
    super(`egress "${kind}" is blocked in ${mode} mode`);
    this.name = "EgressForbidden";
    this.kind = kind;
    this.mode = mode;
  }
}

export function assertEgress(kind: EgressKind): void {
  const mode = networkMode();
  if (!egressAllowed(kind, mode)) throw new EgressForbidden(kind, mode);
}

export function isLoopbackUrl(url: string): boolean {
  let host: string;
  try {
    host = new URL(url).hostname.toLowerCase();
  } catch {
    return false;
  }
  return host === "localhost" || host === "127.0.0.1" || host === "::1" || host === "[::1]" || host.endsWith(".localhost");
}

export function egressBlocked(url: string, kind: EgressKind): boolean {
  return !isLoopbackUrl(url) && !egressAllowed(kind);
}

export function isEgressForbidden(e: unknown): e is EgressForbidden {
  return e instanceof EgressForbidden || (e instanceof Error && e.name === "EgressForbidden");
}

/** The user's text for a request the posture refused; none for any other failure. */
export function egressNotice(e: unknown, action = "This action"): string | null {
  if (!isEgressForbidden(e)) return null;
  const mode = (e as EgressForbidden).mode === "offline" ? "Offline" : "Local-models";
  return `${action} is paused in ${mode} mode — switch to Online (the mode pill, top-right).`;
}

export const MODE_LABELS: Record<NetworkMode, string> = { online: "Online", "llm-local": "Local models", offline: "Offline" };
export const MODE_TEXTS: Record<NetworkMode, string> = {
  online: "Back online — remote models, web, and sync enabled.",
  "llm-local": "Local models only — LLM traffic stays on-device; web and sync still work.",
  offline: "Offline — nothing leaves this machine. On-device features still work fully.",
};

export function nextMode(mode: NetworkMode): NetworkMode {
  return NETWORK_MODES[(NETWORK_MODES.indexOf(mode) + 1) % NETWORK_MODES.length];
}
