// The host side of script functions: one queue entry per result key, one
// call at a time to the sandbox worker, a result cache, and notices to the
// editor (once per microtask) so it re-evaluates the sheet. Bodies, arguments
// and results are never logged.

import type { JsAnswer } from "../formula/engine";
import type { ScriptFunction } from "../types";
import { checkResult, functionVersion, resultKey, type ScriptResult } from "./validate";

/** The guest's own time limit per call, enforced inside the sandbox. */
export const SCRIPT_TIME_LIMIT_MS = 50;
/** How long the host waits for a silent worker before it ends it. */
export const WORKER_SILENCE_MS = 1_000;
export const RESULT_CACHE_LIMIT = 20_000;
/** How long a new worker that announces itself may take to load its interpreter. */
export const WORKER_START_MS = 20_000;

export const TIMED_OUT_TEXT = `custom function timed out (> ${SCRIPT_TIME_LIMIT_MS}ms)`;
export const WORKER_CRASHED_TEXT = "custom function worker crashed";
export const NO_SANDBOX_TEXT = "custom function unavailable — no sandbox worker";

export interface CallMessage {
  type: "call";
  callId: number;
  def: ScriptFunction;
  version: number;
  args: (number | string | boolean)[];
}

export interface ResultMessage {
  type: "result";
  callId: number;
  result: ScriptResult;
}

/** What the runtime needs of a worker: the sandbox frame's channel, or a fake in tests. */
export interface SandboxWorker {
  postMessage(message: CallMessage): void;
  terminate(): void;
  onmessage: ((message: unknown) => void) | null;
  onerror: ((reason: unknown) => void) | null;
  /**
   * True when the worker sends {type: "ready"} once it can take calls: the
   * silence clock then starts only after that, so loading the interpreter on
   * a busy machine is not taken for a hanging body.
   */
  readonly announcesReady?: boolean;
}

export interface RuntimeOptions {
  /** A fresh worker, or null when no sandbox can be made here. */
  createWorker: () => SandboxWorker | null;
  silenceMs?: number;
  startMs?: number;
  cacheLimit?: number;
  setTimer?: (fn: () => void, ms: number) => unknown;
  clearTimer?: (handle: unknown) => void;
}

interface Job {
  key: string;
  def: ScriptFunction;
  version: number;
  args: (number | string | boolean)[];
}

export interface ScriptRuntime {
  /** Answers from the cache, or pending (queueing the call once per key). */
  call(name: string, def: ScriptFunction, args: (number | string | boolean)[]): JsAnswer;
  /** Resolves with the settled answer of a call. */
  callAsync(name: string, def: ScriptFunction, args: (number | string | boolean)[]): Promise<JsAnswer>;
  /** Resolves when the queue is empty, or after `limitMs`. */
  whenSettled(limitMs: number): Promise<void>;
  /** Told (once per microtask) when results have settled. */
  subscribe(listener: () => void): () => void;
  /** Ends the worker and forgets queued calls. */
  dispose(): void;
}

const toAnswer = (r: ScriptResult): JsAnswer => (r.ok ? { status: "value", value: r.value } : { status: "error", error: r.error });

export function createScriptRuntime(opts: RuntimeOptions): ScriptRuntime {
  const silenceMs = opts.silenceMs ?? WORKER_SILENCE_MS;
  const startMs = opts.startMs ?? WORKER_START_MS;
  const cacheLimit = opts.cacheLimit ?? RESULT_CACHE_LIMIT;
  const setTimer = opts.setTimer ?? ((fn, ms) => setTimeout(fn, ms));
  const clearTimer = opts.clearTimer ?? ((h) => clearTimeout(h as ReturnType<typeof setTimeout>));

  const cache = new Map<string, ScriptResult>();
  const queue: Job[] = [];
  const queued = new Set<string>();
  const waiters = new Map<string, ((a: JsAnswer) => void)[]>();
  const listeners = new Set<() => void>();
  const idleWaiters = new Set<() => void>();
  let worker: SandboxWorker | null = null;
  let workerReady = false;
  let unavailable = false;
  let running: { job: Job; callId: number; timer: unknown } | null = null;
  let nextCallId = 1;
  let noticePending = false;
  let disposed = false;

  const notify = () => {
    if (noticePending) return;
    noticePending = true;
    queueMicrotask(() => {
      noticePending = false;
      for (const l of [...listeners]) l();
    });
  };

  const settle = (job: Job, result: ScriptResult) => {
    if (cache.size >= cacheLimit) cache.clear();
    cache.set(job.key, result);
    queued.delete(job.key);
    const ws = waiters.get(job.key);
    waiters.delete(job.key);
    for (const w of ws ?? []) w(toAnswer(result));
    notify();
  };

  const endWorker = () => {
    const w = worker;
    worker = null;
    if (w) {
      w.onmessage = null;
      w.onerror = null;
      try {
        w.terminate();
      } catch {
        // already gone
      }
    }
  };

  const ensureWorker = (): SandboxWorker | null => {
    if (worker || unavailable) return worker;
    let w: SandboxWorker | null = null;
    try {
      w = opts.createWorker();
    } catch {
      w = null;
    }
    if (!w) {
      unavailable = true;
      return null;
    }
    w.onmessage = (msg) => onMessage(msg);
    w.onerror = () => {
      if (!running) return;
      const { job, timer } = running;
      clearTimer(timer);
      running = null;
      endWorker();
      settle(job, { ok: false, error: WORKER_CRASHED_TEXT });
      pump();
    };
    worker = w;
    workerReady = !w.announcesReady;
    return w;
  };

  // The call in flight gets `silenceMs` once the worker can take it; a worker
  // that never gets ready is ended as crashed after `startMs`.
  const armTimer = (job: Job, callId: number): unknown =>
    workerReady
      ? setTimer(() => {
          if (!running || running.callId !== callId) return;
          running = null;
          endWorker();
          settle(job, { ok: false, error: TIMED_OUT_TEXT });
          pump();
        }, silenceMs)
      : setTimer(() => {
          if (!running || running.callId !== callId) return;
          running = null;
          endWorker();
          settle(job, { ok: false, error: WORKER_CRASHED_TEXT });
          pump();
        }, startMs);

  const onMessage = (msg: unknown) => {
    if (typeof msg !== "object" || msg === null) return;
    if ((msg as { type?: unknown }).type === "ready") {
      if (workerReady) return;
      workerReady = true;
      if (running) {
        clearTimer(running.timer);
        running.timer = armTimer(running.job, running.callId);
      }
      return;
    }
    if (!running) return;
    const m = msg as Partial<ResultMessage>;
    if (m.type !== "result" || m.callId !== running.callId || typeof m.result !== "object" || m.result === null) return;
    const { job, timer } = running;
    clearTimer(timer);
    running = null;
    const r = m.result as { ok?: unknown; value?: unknown; error?: unknown };
    // The host checks the result again: the worker's answer is outside input.
    const result: ScriptResult = r.ok === true ? checkResult(r.value) : { ok: false, error: typeof r.error === "string" ? r.error.slice(0, 500) : WORKER_CRASHED_TEXT };
    settle(job, result);
    pump();
  };

  const pump = () => {
    if (disposed || running) return;
    const job = queue.shift();
    if (!job) {
      for (const w of [...idleWaiters]) w();
      idleWaiters.clear();
      return;
    }
    const w = ensureWorker();
    if (!w) {
      settle(job, { ok: false, error: NO_SANDBOX_TEXT });
      pump();
      return;
    }
    const callId = nextCallId++;
    const timer = armTimer(job, callId);
    running = { job, callId, timer };
    try {
      w.postMessage({ type: "call", callId, def: { name: job.def.name, params: [...job.def.params], body: job.def.body }, version: job.version, args: job.args });
    } catch {
      clearTimer(timer);
      running = null;
      endWorker();
      settle(job, { ok: false, error: WORKER_CRASHED_TEXT });
      pump();
    }
  };

  const call = (name: string, def: ScriptFunction, args: (number | string | boolean)[]): JsAnswer => {
    const version = functionVersion(def);
    const key = resultKey(name, version, args);
    const hit = cache.get(key);
    if (hit) return toAnswer(hit);
    if (unavailable) {
      return { status: "error", error: NO_SANDBOX_TEXT };
    }
    if (!queued.has(key)) {
      queued.add(key);
      queue.push({ key, def, version, args: [...args] });
      queueMicrotask(pump);
    }
    return { status: "pending" };
  };

  return {
    call,
    callAsync(name, def, args) {
      const first = call(name, def, args);
      if (first.status !== "pending") return Promise.resolve(first);
      const key = resultKey(name, functionVersion(def), args);
      return new Promise((resolve) => {
        const list = waiters.get(key) ?? [];
        list.push(resolve);
        waiters.set(key, list);
      });
    },
    whenSettled(limitMs) {
      if (queue.length === 0 && !running) return Promise.resolve();
      return new Promise((resolve) => {
        const done = () => {
          idleWaiters.delete(done);
          clearTimer(handle);
          resolve();
        };
        const handle = setTimer(done, limitMs);
        idleWaiters.add(done);
      });
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    dispose() {
      disposed = true;
      if (running) clearTimer(running.timer);
      running = null;
      queue.length = 0;
      queued.clear();
      endWorker();
    },
  };
}
