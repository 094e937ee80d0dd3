// The sibling product's daemon on this machine: health, messages and chat
// completions, embeddings of a switchable dimension, its model lists and
// transcription.

import { anthropicEvents, anthropicMessage, openAiCompletion, openAiEvents } from "./events";
import { bearerOf, type Route } from "./server";

export interface DaemonOptions {
  /** When given, every request must carry it as its bearer (the core adds the daemon key). */
  key?: string;
  /** Length of every embedding vector (default 8; /__fake/config {dimension} switches it). */
  dimension?: number;
  /** The text deltas of every message or chat reply. */
  reply?: string[];
  /** /healthz answers 503 while false (/__fake/config {healthy}). */
  healthy?: boolean;
  /** /admin/telemetry answers 404 while false (/__fake/config {telemetry}). */
  telemetry?: boolean;
  /** What POST /admin/backends/<id>/restart answers: 200, 404 or 409 (/__fake/config {backendRestart}). */
  backendRestart?: number;
}

export interface DaemonJob {
  id: string;
  model: string;
  backend: string;
  state: "queued" | "downloading" | "verifying" | "done" | "failed" | "cancelled";
  percent: number;
  bytes_total: number;
}

export interface DaemonState {
  dimension: number;
  healthy: boolean;
  telemetry: boolean;
  backendRestart: number;
  jobs: DaemonJob[];
  /** The speech backend is down until a restart that the fake grants. */
  whisperUp: boolean;
  /** Models whose install job finished. */
  installed: string[];
}

export function newDaemonState(o: DaemonOptions): DaemonState {
  return {
    dimension: o.dimension ?? 8,
    healthy: o.healthy ?? true,
    telemetry: o.telemetry ?? true,
    backendRestart: o.backendRestart ?? 200,
    jobs: [],
    whisperUp: true,
    installed: [],
  };
}

/** Each read of the job list moves every running job one step: queued → downloading (50 %) → verifying → done. */
function advance(jobs: DaemonJob[], installed: string[]): void {
  for (const j of jobs) {
    if (j.state === "queued") j.state = "downloading";
    else if (j.state === "downloading" && j.percent < 50) j.percent = 50;
    else if (j.state === "downloading") {
      j.percent = 100;
      j.state = "verifying";
    } else if (j.state === "verifying") {
      j.state = "done";
      installed.push(j.model);
    }
  }
}

/** A deterministic vector for a text: FNV-1a of the text seeds each component. */
export function fakeVector(text: string, dimension: number): number[] {
  let h = 0x811c9dc5;
  for (const b of Buffer.from(text, "utf8")) {
    h ^= b;
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  const out: number[] = [];
  for (let i = 0; i < dimension; i++) {
    h ^= h << 13;
    h >>>= 0;
    h ^= h >>> 17;
    h ^= h << 5;
    h >>>= 0;
    out.push(((h % 2000) - 1000) / 1000);
  }
  return out;
}

export const DAEMON_MODELS = ["qwen3:8b", "llama3-r1", "nomic-embed-text", "bge-small", "e5_large", "minilm"];

export function daemonRoutes(opts: DaemonOptions, state: DaemonState): Route[] {
  const check = (b: string | undefined) =>
    opts.key === undefined || b === opts.key ? null : { status: 401, body: { error: { message: "invalid daemon key" } } };
  const reply = () => ({ text: opts.reply ?? ["Hello", " from the fake daemon."] });
  return [
    {
      method: "GET",
      path: "/healthz",
      handle: () => (state.healthy ? { body: { status: "ok", version: "fake-1.0" } } : { status: 503, body: { status: "starting" } }),
    },
    {
      method: "POST",
      path: "/v1/messages",
      handle: ({ req, json }) => {
        const refused = check(bearerOf(req));
        if (refused) return refused;
        return (json as { stream?: boolean } | undefined)?.stream ? { sse: anthropicEvents(reply()) } : { body: anthropicMessage(reply()) };
      },
    },
    {
      method: "POST",
      path: "/v1/chat/completions",
      handle: ({ req, json }) => {
        const refused = check(bearerOf(req));
        if (refused) return refused;
        return (json as { stream?: boolean } | undefined)?.stream ? { sse: openAiEvents(reply()) } : { body: openAiCompletion(reply()) };
      },
    },
    {
      method: "POST",
      path: "/v1/embeddings",
      handle: ({ req, json }) => {
        const refused = check(bearerOf(req));
        if (refused) return refused;
        const body = (json ?? {}) as { model?: string; input?: string | string[] };
        const inputs = Array.isArray(body.input) ? body.input : typeof body.input === "string" ? [body.input] : [];
        // Listed last to first: the client must order the rows by index.
        const data = inputs.map((t, index) => ({ object: "embedding", index, embedding: fakeVector(t, state.dimension) })).reverse();
        return { body: { object: "list", model: body.model ?? "nomic-embed-text", data } };
      },
    },
    {
      method: "GET",
      path: "/v1/models",
      handle: ({ req }) => check(bearerOf(req)) ?? { body: { object: "list", data: DAEMON_MODELS.map((id) => ({ id, object: "model" })) } },
    },
    {
      method: "GET",
      path: "/admin/models",
      handle: ({ req }) =>
        check(bearerOf(req)) ?? {
          body: {
            models: [
              { name: "qwen3:8b", backend: "llm", kind: "llm", installed: true, active: true, size: 5_000_000_000 },
              { name: "nomic-embed-text", backend: "llm", kind: "embed", installed: true, active: false, size: 270_000_000 },
              { name: "whisper-small", backend: "asr", kind: "asr", installed: true, active: true, size: 480_000_000 },
              { name: "whisper-large", backend: "asr", kind: "asr", installed: true, active: false, size: 3_000_000_000 },
              { name: "moonshine-base", backend: "asr", kind: "asr", installed: state.installed.includes("moonshine-base"), active: false, installable: true, size: 120_000_000 },
            ],
            asr_runtime_present: true,
            llm_runtime_present: true,
          },
        },
    },
    {
      method: "POST",
      path: "/admin/models/jobs",
      handle: ({ req, json }) => {
        const refused = check(bearerOf(req));
        if (refused) return refused;
        const b = (json ?? {}) as { backend?: string; model?: string };
        const job: DaemonJob = { id: `job-${state.jobs.length + 1}`, model: b.model ?? "", backend: b.backend ?? "llm", state: "queued", percent: 0, bytes_total: 4_200_000_000 };
        state.jobs.push(job);
        return { body: job };
      },
    },
    {
      method: "GET",
      path: "/admin/models/jobs",
      handle: ({ req }) => {
        const refused = check(bearerOf(req));
        if (refused) return refused;
        advance(state.jobs, state.installed);
        return { body: { jobs: state.jobs } };
      },
    },
    {
      method: "DELETE",
      path: "/admin/models/jobs/*",
      handle: ({ req, rest }) => {
        const refused = check(bearerOf(req));
        if (refused) return refused;
        const job = state.jobs.find((j) => j.id === decodeURIComponent(rest));
        if (!job) return { status: 404, body: { error: "no such job" } };
        job.state = "cancelled";
        return { body: job };
      },
    },
    { method: "POST", path: "/admin/models/install", handle: ({ req }) => check(bearerOf(req)) ?? { body: { ok: true } } },
    { method: "DELETE", path: "/admin/models/*", handle: ({ req }) => check(bearerOf(req)) ?? { body: { ok: true } } },
    {
      method: "GET",
      path: "/admin/telemetry",
      handle: ({ req }) => {
        const refused = check(bearerOf(req));
        if (refused) return refused;
        if (!state.telemetry) return { status: 404, body: { error: "not found" } };
        const now = Date.now();
        return {
          body: {
            v: 1,
            jobs: { rows: state.jobs, queue_depth: state.jobs.filter((j) => j.state === "queued").length, resume_count: 0, bytes_per_sec: {} },
            backends: [
              { id: "llama", running: true, healthy: true, pid: 3101, restarts: 0, last_exit: null, ownership: "supervised", waiting_for: null },
              { id: "whisper", running: state.whisperUp, healthy: state.whisperUp, pid: state.whisperUp ? 3102 : null, restarts: 2, last_exit: 1, ownership: "supervised", waiting_for: null },
              { id: "ollama", running: true, healthy: true, pid: 2999, restarts: 0, last_exit: null, ownership: "external", waiting_for: null },
            ],
            host: {
              models_dir: "/var/lib/zanu/models",
              models_free_bytes: 120_000_000_000,
              models_total_bytes: 500_000_000_000,
              ram_total_bytes: 32_000_000_000,
              ram_available_bytes: 18_000_000_000,
              ram_free_bytes: 6_000_000_000,
            },
            models: {
              "qwen3:8b": { requests: 200, errors: 1, decode_tps: { p50: 42.5, p95: 30 }, prompt_tps: 900, ttft_ms: { p50: 180, p95: 400 }, ctx_len: { p50: 2048, max: 8192 }, last_used_ms: now - 5 * 60_000, window_samples: 40 },
              "whisper-small": { requests: 12, errors: 0, rtf: { p50: 0.31 }, last_used_ms: now - 3 * 3_600_000, window_samples: 12 },
            },
            requests: [],
          },
        };
      },
    },
    {
      method: "GET",
      path: "/admin/status",
      handle: ({ req }) =>
        check(bearerOf(req)) ?? {
          body: { version: "fake-1.0", uptime_seconds: 3 * 3600 + 7 * 60, hub_pid: 3100, logs: { hub: "/var/log/zanu/hub.log", converge: "/var/log/zanu/converge.log", launchd_err: "/var/log/zanu/service.err" } },
        },
    },
    {
      method: "POST",
      path: "/admin/backends/*",
      handle: ({ req, rest }) => {
        const refused = check(bearerOf(req));
        if (refused) return refused;
        if (!rest.endsWith("/restart")) return { status: 404, body: { error: "no route" } };
        if (state.backendRestart === 404) return { status: 404, body: { error: "not found" } };
        if (state.backendRestart === 409) return { status: 409, body: "a model is loading" };
        if (rest.startsWith("whisper")) state.whisperUp = true;
        return { body: { restarted: rest.slice(0, -"/restart".length) } };
      },
    },
    {
      method: "POST",
      path: "/v1/audio/inference",
      handle: ({ req }) => check(bearerOf(req)) ?? { body: { text: "hello from the fake daemon" } },
    },
  ];
}
