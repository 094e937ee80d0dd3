// The page's side of an Airlock run: mounts the sealed frame, waits for its
// "ready", hands over the bytes, and turns whatever comes back (or does not)
// into an import outcome or an AirlockError. Every way a run settles clears
// its timers, removes its listener and removes its frame.

import { frameDocument, isRunId, newRunId, type AirlockTier } from "./frame";
import { mountSealedFrame, sourceInsideFrame } from "../artifacts/sealedFrame";
import { testSeams } from "../core/testSeams";

export const BOOT_MS = 10000;
export const WALL_MS = 30000;
export const ABORT_ACK_MS = 1000;
export const RESULT_MAX_CHARS = 134217728;
export const BASE_POLICY = "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data: blob:; form-action 'none'";

export interface ImportOutcome {
  model: unknown;
  loss: { featureId: string; action: "dropped" | "degraded"; detail: string }[];
  warnings: string[];
}

export interface AirlockJob {
  module: string;
  impl: string;
  tier: AirlockTier;
  fileName?: string;
}

export type Refusal =
  | { kind: "budget"; killed: boolean; wallMs: number; detail: string }
  | { kind: "output-too-large"; chars: number; max: number }
  | { kind: "boot"; ms: number }
  | { kind: "protocol"; detail: string }
  | { kind: "import"; stage: string; message: string; name?: string };

function refusalMessage(r: Refusal, file: string): string {
  switch (r.kind) {
    case "budget":
      return `${file} did not finish parsing within ${r.wallMs} ms — ${r.detail}`;
    case "output-too-large":
      return `${file} produced ${r.chars} characters of output; the Airlock accepts at most ${r.max}`;
    case "boot":
      return `the Airlock for ${file} never came up (${r.ms} ms)`;
    case "protocol":
      return `the Airlock for ${file} broke protocol: ${r.detail}`;
    case "import":
      return `${file} could not be parsed (${r.stage}): ${r.message}`;
  }
}

export class AirlockError extends Error {
  override name = "AirlockError";
  constructor(
    readonly refusal: Refusal,
    readonly job: AirlockJob,
  ) {
    super(refusalMessage(refusal, job.fileName || "the file"));
  }
}

/** A mounted frame: its element (for the window check) and how to take it down. */
export interface MountedFrame {
  el: HTMLIFrameElement;
  remove(): void;
}
/** Seals an HTML text under a policy and mounts it as an invisible frame. */
export type FrameMount = (html: string, policy: string) => Promise<MountedFrame>;

/** The sealed-frame layer: the core serves the document under its own policy to this window only. */
export const defaultMount: FrameMount = async (html, policy) => {
  const el = document.createElement("iframe");
  el.setAttribute("title", "Airlock");
  el.setAttribute("aria-hidden", "true");
  el.setAttribute("data-airlock", "");
  el.tabIndex = -1;
  el.style.cssText = "position:fixed;top:0;left:0;width:2px;height:2px;border:0;opacity:0;pointer-events:none";
  document.body.appendChild(el);
  try {
    const sealed = await mountSealedFrame(el, { html, policy, sandbox: "allow-scripts" });
    return {
      el,
      remove: () => {
        sealed.close();
        el.remove();
      },
    };
  } catch (e) {
    el.remove();
    throw e;
  }
};

let mountFrame: FrameMount = defaultMount;
/** Replaces how frames are mounted (a test double); null restores the sealed-frame layer. */
function setAirlockMount(m: FrameMount | null): void {
  mountFrame = m ?? defaultMount;
}

function isOutcome(v: unknown): v is ImportOutcome {
  if (!v || typeof v !== "object") return false;
  const o = v as Record<string, unknown>;
  return "model" in o && Array.isArray(o.loss) && Array.isArray(o.warnings) && o.warnings.every((w) => typeof w === "string");
}

export interface RunOptions {
  wallMs?: number;
  maxResultChars?: number;
  runId?: string;
  now?: () => number;
}

/** Runs one engine text on the bytes inside a fresh sealed frame. */
export function runInAirlock(job: AirlockJob, engineText: string, bytes: Uint8Array, opts: unknown, o: RunOptions = {}): Promise<ImportOutcome> {
  const wallMs = o.wallMs ?? WALL_MS;
  const max = o.maxResultChars ?? RESULT_MAX_CHARS;
  const now = o.now ?? (() => performance.now());
  const runId = o.runId ?? newRunId();
  return new Promise<ImportOutcome>((resolve, reject) => {
    if (!isRunId(runId)) {
      reject(new AirlockError({ kind: "protocol", detail: `airlock run id must be hex, got ${JSON.stringify(runId)}` }, job));
      return;
    }
    const policy = job.tier === "frame" ? BASE_POLICY : `${BASE_POLICY}; worker-src blob:`;
    let frame: MountedFrame | null = null;
    let source: MessageEventSource | null = null;
    let bootTimer: ReturnType<typeof setTimeout> | null = null;
    let wallTimer: ReturnType<typeof setTimeout> | null = null;
    let ackTimer: ReturnType<typeof setTimeout> | null = null;
    let startedAt = 0;
    let abortPosted = false;
    let settled = false;

    const settle = (f: () => void) => {
      if (settled) return;
      settled = true;
      for (const t of [bootTimer, wallTimer, ackTimer]) if (t) clearTimeout(t);
      window.removeEventListener("message", onMessage);
      frame?.remove();
      f();
    };
    const refuse = (r: Refusal) => settle(() => reject(new AirlockError(r, job)));
    const post = (m: Record<string, unknown>, transfer: Transferable[] = []) =>
      (source as Window | null)?.postMessage({ ...m, halmAirlock: 1, run: runId }, "*", transfer);

    const onWall = () => {
      if (job.tier === "frame") {
        // One main thread serves every frame here, so a frame-tier parse is only seen after the fact.
        const over = Math.round(now() - startedAt - wallMs);
        refuse({
          kind: "budget",
          killed: false,
          wallMs,
          detail:
            over > 0
              ? `the frame held the main thread ${over} ms past the budget; a frame-tier parse cannot be killed, only detected and reported`
              : "a frame-tier parse cannot be killed; the frame is removed and the parse reported",
        });
        return;
      }
      abortPosted = true;
      post({ type: "abort" });
      ackTimer = setTimeout(
        () => refuse({ kind: "budget", killed: false, wallMs, detail: "abort was posted but the frame never acknowledged within 1000 ms; the frame is removed" }),
        ABORT_ACK_MS,
      );
    };

    function onMessage(e: MessageEvent) {
      const m = e.data as Record<string, unknown> | null;
      if (!m || typeof m !== "object" || m.halmAirlock !== 1 || m.run !== runId || !frame) return;
      if (!source) {
        if (m.type !== "ready" || !sourceInsideFrame(frame.el, e.source)) return;
        source = e.source;
        if (bootTimer) clearTimeout(bootTimer);
        const copy = new Uint8Array(bytes.length);
        copy.set(bytes);
        startedAt = now();
        wallTimer = setTimeout(onWall, wallMs);
        post({ type: "run", bytes: copy, opts }, [copy.buffer]);
        return;
      }
      if (e.source !== source) return;
      if (abortPosted) {
        if (m.type === "aborted")
          refuse({ kind: "budget", killed: true, wallMs, detail: "worker.terminate() ran in the frame on budget; the app stayed live" });
        return;
      }
      if (m.type === "error") {
        const r: Refusal = { kind: "import", stage: String(m.stage ?? "import"), message: String(m.message ?? "") };
        if (typeof m.name === "string") r.name = m.name;
        refuse(r);
      } else if (m.type === "result") {
        const json = m.json;
        if (typeof json !== "string") return refuse({ kind: "protocol", detail: "result carried no string" });
        if (json.length > max) return refuse({ kind: "output-too-large", chars: json.length, max });
        let v: unknown;
        try {
          v = JSON.parse(json);
        } catch (err) {
          return refuse({ kind: "protocol", detail: `result was not JSON: ${(err as Error).message}` });
        }
        if (!isOutcome(v)) return refuse({ kind: "protocol", detail: "result was not an ImportOutcome {model, loss[], warnings[]}" });
        settle(() => resolve(v as ImportOutcome));
      }
    }

    window.addEventListener("message", onMessage);
    bootTimer = setTimeout(() => refuse({ kind: "boot", ms: BOOT_MS }), BOOT_MS);
    mountFrame(frameDocument(engineText, job.tier, runId), policy).then(
      (f) => {
        if (settled) f.remove();
        else frame = f;
      },
      (err) => refuse({ kind: "protocol", detail: `the frame could not be mounted: ${(err as Error).message}` }),
    );
  });
}

// What tests may reset or replace here; they take it from ./host.test-support.
declare global {
  interface HalmTestSeams {
    "airlock/host": { setAirlockMount: typeof setAirlockMount };
  }
}
testSeams("airlock/host", { setAirlockMount });
