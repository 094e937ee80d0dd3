// The probes that keep the readiness picture current: the local daemon (is
// it installed, answering, holding the models voice and embeddings need) and
// the MCP bridge; and the home screen's shared, rate-limited run of both.

import { create } from "zustand";
import { mcpBridgeStatus, mcpBridgeToken } from "../commands/mcp";
import { zanuLocalInstalled } from "../commands/zanu";
import { errorText, isShell } from "../core/shell";
import { markSourceHealthy, markSourceUnreachable, recordHealth } from "../net/health";
import { isLoopbackUrl } from "../net/posture";
import { daemonBaseUrl, listLocalZanuModels, type LocalModel } from "../ai/daemon";
import { sizeText } from "./format";
import { installLocalZanuModel } from "./localAdmin";
import { testSeams } from "../core/testSeams";

export interface DaemonInstallState {
  installed: boolean | null;
  version: string | null;
}

export const useDaemonInstall = create<DaemonInstallState>()(() => ({ installed: null, version: null }));

/** Embedding-like model names, when the daemon does not say the kind. */
const EMBED_NAME = /embed|bge|e5[-_]|minilm|gte-|nomic/i;

export function isEmbeddingModel(m: LocalModel): boolean {
  if (m.backend !== "llm") return false;
  if (m.kind === "embed") return true;
  return (m.kind === undefined || m.kind === "llm") && EMBED_NAME.test(m.name);
}
export const isVoiceModel = (m: LocalModel) => m.backend === "asr";

export async function probeLocalDaemon(): Promise<void> {
  try {
    if (isShell() && isLoopbackUrl(daemonBaseUrl())) {
      try {
        const r = await zanuLocalInstalled();
        useDaemonInstall.setState({ installed: r.installed, version: r.version });
        if (!r.installed) return;
      } catch (e) {
        console.warn("[zanu-local] install state unknown:", errorText(e));
      }
    }
    let list;
    try {
      list = await listLocalZanuModels();
    } catch (e) {
      markSourceUnreachable("zanu-local-embeddings", e, "Zanu Local");
      return;
    }
    markSourceHealthy("zanu-local-embeddings");
    const judge = (key: string, runtime: boolean, runtimeText: string, pick: (m: LocalModel) => boolean, live: (m: LocalModel) => boolean, none: string) => {
      if (!runtime) return recordHealth(key, "skipped", runtimeText);
      const mine = list.models.filter(pick);
      const ok = mine.find(live);
      if (ok) return recordHealth(key, "ok", `${ok.name} · ${sizeText(ok.size)}, on-device`);
      const installed = mine.find((m) => m.installed);
      recordHealth(key, "failed", installed ? `${installed.name} is installed but not active` : none);
    };
    judge("zanu-local-asr", list.asr_runtime_present, "this machine has no speech runtime", isVoiceModel, (m) => m.installed && m.active, "no voice model is installed");
    judge("zanu-local-embed", list.llm_runtime_present, "this machine has no model runtime", isEmbeddingModel, (m) => m.installed, "no embedding model is installed");
  } catch (e) {
    // Probes never throw to their callers.
    console.warn("[zanu-local] probe failed:", errorText(e));
  }
}

/** The daemon's recommended model of a kind, installed; then the probe runs again. */
export async function installRecommendedModel(kind: "voice" | "embed"): Promise<string> {
  const list = await listLocalZanuModels();
  const mine = list.models.filter((m) => (kind === "voice" ? isVoiceModel(m) : isEmbeddingModel(m)) && (m.installable || m.installed));
  const recommended = mine.filter((m) => m.recommended);
  const pool = recommended.length > 0 && recommended.length < mine.length ? recommended : mine;
  const pick = pool.slice().sort((a, b) => b.size - a.size)[0];
  if (!pick) throw new Error(`The daemon offers no ${kind === "voice" ? "voice model" : "embedding model"} to install.`);
  await installLocalZanuModel(pick.backend, pick.name);
  await probeLocalDaemon();
  return pick.name;
}

// ---- the MCP bridge ----

export interface BridgeStatus {
  running: boolean | null;
  port: number;
  tokenPresent: boolean;
  clients: Array<{ name: string; lastSeenSecs: number }>;
  lastError: string | null;
  lastErrorKind: "port-conflict" | "bind-failed" | null;
  checkedAt: number | null;
}

export const DEFAULT_BRIDGE_PORT = 9878;
const EMPTY_BRIDGE: BridgeStatus = { running: null, port: DEFAULT_BRIDGE_PORT, tokenPresent: false, clients: [], lastError: null, lastErrorKind: null, checkedAt: null };

export const useBridgeStatus = create<BridgeStatus>()(() => ({ ...EMPTY_BRIDGE }));

/** Whether the render bridge is switched on; the MCP settings hand this in. */
let bridgeEnabled: () => boolean | null = () => null;
export function setBridgeEnabledSource(f: () => boolean | null): void {
  bridgeEnabled = f;
}
export const isBridgeEnabled = () => bridgeEnabled();

const conflictKind = (message: string): "port-conflict" | "bind-failed" =>
  /already in use|held by another/i.test(message) ? "port-conflict" : "bind-failed";

/** A failed bridge start, as the MCP settings report it. */
export function recordBridgeStartFailure(message: string): void {
  useBridgeStatus.setState({ running: false, lastError: message, lastErrorKind: conflictKind(message), checkedAt: Date.now() });
  markSourceUnreachable("mcp-bridge", message, "MCP server");
}

export async function probeMcpBridge(): Promise<void> {
  if (!isShell()) return;
  try {
    if (bridgeEnabled() !== true) {
      useBridgeStatus.setState({ ...EMPTY_BRIDGE });
      markSourceHealthy("mcp-bridge");
      return;
    }
    let s;
    try {
      s = await mcpBridgeStatus();
    } catch (e) {
      useBridgeStatus.setState({ running: null, lastError: errorText(e), lastErrorKind: null, checkedAt: Date.now() });
      markSourceUnreachable("mcp-bridge", e, "MCP server");
      return;
    }
    let tokenPresent = false;
    try {
      tokenPresent = !!(await mcpBridgeToken());
    } catch {
      tokenPresent = false;
    }
    const lastError = s.lastError ?? null;
    useBridgeStatus.setState({
      running: s.running,
      port: s.port || DEFAULT_BRIDGE_PORT,
      tokenPresent,
      clients: s.clients ?? [],
      lastError,
      lastErrorKind: lastError ? (s.lastErrorKind === "port-conflict" ? "port-conflict" : conflictKind(lastError)) : null,
      checkedAt: Date.now(),
    });
    if (s.running) markSourceHealthy("mcp-bridge");
    else markSourceUnreachable("mcp-bridge", lastError || "the listener is not bound", "MCP server");
  } catch (e) {
    console.warn("[mcp-bridge] probe failed:", errorText(e));
  }
}

/** The line that adds this app to Claude Code. It holds the bearer: built on a click only, never logged. */
export async function mcpConfigLine(): Promise<string> {
  if (!isShell()) throw new Error("The MCP bridge only runs in the desktop app.");
  const token = await mcpBridgeToken().catch(() => null);
  if (!token) throw new Error("No bridge token has been minted yet — enable the MCP server in Settings → Memory first.");
  let port = DEFAULT_BRIDGE_PORT;
  try {
    port = (await mcpBridgeStatus()).port || DEFAULT_BRIDGE_PORT;
  } catch {
    // the default port
  }
  return `claude mcp add --transport http halm-render http://127.0.0.1:${port}/mcp --header "Authorization: Bearer ${token}"`;
}

// ---- the home screen's probes ----

const PROBE_EVERY_MS = 5 * 60_000;

interface StatusProbe {
  id: string;
  label: string;
  run: () => Promise<void>;
}
const lastRun = new Map<string, number>();
const running = new Map<string, Promise<void>>();

export const STATUS_PROBES: readonly StatusProbe[] = [
  { id: "zanu-local", label: "Zanu Local (voice + embeddings)", run: probeLocalDaemon },
  { id: "mcp-bridge", label: "MCP bridge", run: probeMcpBridge },
];

/** Runs each probe unless it ran within 5 minutes (or always when forced); a running one is shared. */
export async function runStatusProbes(force = false, probes: readonly StatusProbe[] = STATUS_PROBES): Promise<void> {
  await Promise.all(
    probes.map((p) => {
      const busy = running.get(p.id);
      if (busy) return busy;
      const last = lastRun.get(p.id);
      if (!force && last !== undefined && Date.now() - last < PROBE_EVERY_MS) return Promise.resolve();
      lastRun.set(p.id, Date.now());
      const run = (async () => {
        try {
          await p.run();
        } catch {
          console.warn(`[statusProbes] ${p.label} threw; probes are documented not to`);
        } finally {
          running.delete(p.id);
        }
      })();
      running.set(p.id, run);
      return run;
    }),
  );
}

function _resetProbesForTests(): void {
  lastRun.clear();
  running.clear();
  useBridgeStatus.setState({ ...EMPTY_BRIDGE });
  useDaemonInstall.setState({ installed: null, version: null });
  bridgeEnabled = () => null;
}

// What tests may reset or replace here; they take it from ./probes.test-support.
declare global {
  interface HalmTestSeams {
    "connections/probes": { _resetProbesForTests: typeof _resetProbesForTests };
  }
}
testSeams("connections/probes", { _resetProbesForTests });
