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

export function daemonRoutes(opts: DaemonOptions, state: { dimension: number; healthy: boolean }): Route[] {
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
              { name: "moonshine-base", backend: "asr", kind: "asr", installed: false, active: false, installable: true, size: 120_000_000 },
            ],
            asr_runtime_present: true,
            llm_runtime_present: true,
          },
        },
    },
    {
      method: "POST",
      path: "/v1/audio/inference",
      handle: ({ req }) => check(bearerOf(req)) ?? { body: { text: "hello from the fake daemon" } },
    },
  ];
}
