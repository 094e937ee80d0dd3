// The router's start-up: embeddings chosen within a short budget (a slow
// model keeps warming up behind the hash embedder), the kernel built, outside
// tools ingested, and the outcome shown on the body's `quorinReady`.

import { classifyRouting } from "../ai/classifier";
import { resolveBootEmbeddings, type BootEmbeddings, type Embedder } from "../ai/embeddings";
import { quorinTraceAppend } from "../commands/files";
import { isShell } from "../core/shell";
import { localRemove, localSet } from "../core/storage/local";
import { toast } from "../core/toast";
import type { DiscoveredTool } from "./actions";
import { extractArguments } from "./argumentExtractor";
import type { Kernel, KernelOptions } from "./kernel";
import { routerKernel, setupRouterKernel } from "./lane";
import { loadRouterSettings, routerSwitchedOff } from "./settings";
import { restoreCorrections } from "./tools";

export const EMBEDDINGS_BUDGET_MS = 2500;
export const EMBEDDINGS_GRACE_MS = 1000;
export const WARMUP_MS = 120000;
export const PENDING_LOG_MS = 5000;
export const FAILED_TEXT = "Prompt routing failed to start — reload Halm to retry. Details are in the log.";
export const DEGRADED_KEY = "halm:embeddings-degraded";
export const DEGRADED_TEXT = "The embedding model isn't answering yet — prompts are matched by keywords until it is ready.";
export const RESTORED_TEXT = "The embedding model is ready — prompt matching is back to full strength.";
export const INGEST_ATTEMPTS = 4;
export const INGEST_FIRST_DELAY_MS = 3000;

export type EmbeddingsMode = "semantic" | "hash-degraded" | "hash";

/** The tools of connected sources; throws while a source is unreachable. */
export type ToolDiscovery = () => Promise<Array<{ sourceId: string; trusted: boolean; tools: DiscoveredTool[] }>>;

export interface BootDeps {
  resolveEmbeddings(): Promise<BootEmbeddings>;
  setup(o: KernelOptions): Promise<Kernel>;
  discoverTools?: ToolDiscovery | null;
}

let discovery: ToolDiscovery | null = null;
/** Where the tools of connected outside sources come from (the connections feature sets it). */
export function setToolDiscovery(fn: ToolDiscovery | null): void {
  discovery = fn;
}

const sleep = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));

function kernelOptions(embeddings: Embedder | null): KernelOptions {
  return {
    ...(embeddings ? { embedder: embeddings, embedderKind: "semantic" as const } : {}),
    tier1: async (req) => {
      const s = loadRouterSettings();
      return classifyRouting(
        { prompt: req.prompt, candidates: req.candidates, context: req.context },
        { local: s.quorinLocalLlmEnabled, remote: s.quorinRemoteLlmEnabled },
      );
    },
    extractor: extractArguments,
    traceSink: isShell() ? (line) => void quorinTraceAppend(line).catch(() => undefined) : null,
  };
}

export const defaultBootDeps = (): BootDeps => ({
  resolveEmbeddings: () => resolveBootEmbeddings(EMBEDDINGS_BUDGET_MS, WARMUP_MS),
  setup: async (o) => {
    const k = await setupRouterKernel(o);
    restoreCorrections(k);
    return k;
  },
  discoverTools: discovery,
});

/** Ingests outside tools, retrying while sources are unreachable (3 s, then doubling, up to 4 times). */
export async function ingestTools(k: Kernel, discover: ToolDiscovery): Promise<number> {
  for (let attempt = 0; ; attempt++) {
    try {
      const sources = await discover();
      let n = 0;
      for (const s of sources)
        for (const t of s.tools) {
          try {
            k.ingestDiscoveredTool({ ...t, sourceId: s.sourceId }, s.trusted);
            n += 1;
          } catch (e) {
            console.warn(e instanceof Error ? e.message : String(e));
          }
        }
      return n;
    } catch (e) {
      if (attempt >= INGEST_ATTEMPTS) {
        console.warn(`[quorin] outside tools not ingested after ${INGEST_ATTEMPTS} retries: ${e instanceof Error ? e.message : String(e)}`);
        return 0;
      }
      await sleep(INGEST_FIRST_DELAY_MS * 2 ** attempt);
    }
  }
}

function setReady(v: string) {
  if (typeof document !== "undefined" && document.body) document.body.dataset.quorinReady = v;
}

/** Starts the router once; answers how it ended. */
export async function bootRouter(deps: BootDeps = defaultBootDeps()): Promise<"ready" | "failed" | "off"> {
  if (routerSwitchedOff()) {
    console.info("[quorin] switched off (halm:quorin = off) — every prompt goes to the agent");
    return "off";
  }
  const t0 = Date.now();
  let stage = "embeddings";
  const timer = setInterval(() => console.info(`[quorin] boot still pending after ${Math.round((Date.now() - t0) / 1000)}s — stage=${stage}`), PENDING_LOG_MS);
  try {
    const late: BootEmbeddings = { embeddings: null, degraded: true, reason: "loading" };
    let graceTimer: ReturnType<typeof setTimeout> | undefined;
    const resolving = deps.resolveEmbeddings();
    let emb = await Promise.race([resolving, new Promise<BootEmbeddings>((r) => (graceTimer = setTimeout(() => r(late), EMBEDDINGS_BUDGET_MS + EMBEDDINGS_GRACE_MS)))]);
    clearTimeout(graceTimer);
    // Past the budget the router starts on the hash embedder; a model that answers later re-seeds it.
    if (emb === late) emb = { ...late, warmup: resolving.then((r) => r.embeddings ?? r.warmup ?? null, () => null) };
    const mode: EmbeddingsMode = emb.embeddings ? "semantic" : emb.degraded ? "hash-degraded" : "hash";
    if (mode === "hash-degraded") {
      localSet(DEGRADED_KEY, "1");
      toast(DEGRADED_TEXT, 6000);
    } else localRemove(DEGRADED_KEY);
    stage = "kernel";
    const k = await deps.setup(kernelOptions(emb.embeddings));
    stage = "ready";
    setReady("true");
    console.info(`[quorin] boot ready in ${Date.now() - t0}ms (${mode} embeddings)`);
    emb.warmup?.then(async (better) => {
      if (!better || routerKernel() !== k) return;
      await k.reseed(better, "semantic");
      localRemove(DEGRADED_KEY);
      toast(RESTORED_TEXT, 4000);
      console.info(`[quorin] index re-seeded with ${better.dimension}-d embeddings`);
    });
    const discover = deps.discoverTools ?? null;
    if (discover) void ingestTools(k, discover);
    return "ready";
  } catch (e) {
    setReady("failed");
    console.error("[quorin] boot failed:", e);
    toast(FAILED_TEXT, 8000, { important: true });
    return "failed";
  } finally {
    clearInterval(timer);
  }
}
