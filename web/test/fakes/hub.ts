// The sibling product's hub: inference per connector (buffered or streamed,
// bearer-checked, optionally refusing the first request with 401), the model
// catalogue, and web search.

import { anthropicEvents, anthropicMessage, TINY_PNG_B64 } from "./events";
import { bearerOf, type Route } from "./server";

export interface HubOptions {
  /** The bearer every request must carry (default "hub-token"). */
  token?: string;
  /** The text deltas of every inference reply. */
  reply?: string[];
  /** Refuse the next inference request with 401 (also settable by /__fake/config {unauthorizedOnce: true}). */
  unauthorizedOnce?: boolean;
  /** Catalogue rows (default: a row for every modality rule). */
  models?: object[];
  /** Where the rows sit in the /v1/models answer (default "data"). */
  modelsShape?: "list" | "models" | "data" | "items";
  /** How many search results the hub holds (default 60). */
  searchResults?: number;
}

/** One row per label the page maps, plus rows without labels classified by id. */
export const HUB_MODEL_ROWS: object[] = [
  { id: "bedrock-claude", model: "claude-sonnet-4", display_name: "Claude (Bedrock)", modalities: ["text-to-text", "image-to-text"] },
  { id: "chat-basic", capabilities: { modalities: ["text"] } },
  { id: "vision-x", capabilities: ["vision"] },
  { id: "llm-plain", kind: "llm" },
  { id: "chatty", category: "chat" },
  { id: "image-gen", modalities: ["text-to-image"] },
  { id: "painter", category: "image" },
  { id: "sdxl", kind: "image-gen-v2" },
  { id: "speaker", modalities: ["text-to-audio"] },
  { id: "narrator", capabilities: ["tts"] },
  { id: "listener", category: "audio-to-text" },
  { id: "transcriber", kind: "asr" },
  { id: "dictation", kind: "stt" },
  { id: "voice-in", kind: "voice" },
  { id: "sound", category: "audio" },
  { id: "mystery", modalities: ["holographic"] },
  { id: "flux-schnell" },
  { id: "stability-xl" },
  { id: "dalle-3" },
  { id: "whisper-large" },
  { id: "moonshine-tiny" },
  { id: "voice-clone" },
  { id: "plain-model", display_name: "Plain model" },
];

export function hubRoutes(opts: HubOptions, state: { unauthorizedOnce: boolean }): Route[] {
  const token = opts.token ?? "hub-token";
  const unauthorized = (why: string) => ({ status: 401, body: { message: `Unauthorized: ${why}` } });
  const checkBearer = (b: string | undefined) => (b === token ? null : unauthorized(b ? "bad token" : "no token"));
  return [
    {
      method: "POST",
      path: "/v1/infer/*",
      handle: ({ req, json }) => {
        const refused = checkBearer(bearerOf(req));
        if (refused) return refused;
        if (state.unauthorizedOnce) {
          state.unauthorizedOnce = false;
          return unauthorized("token expired");
        }
        const body = (json ?? {}) as Record<string, unknown>;
        if (typeof body.prompt === "string" && !Array.isArray(body.messages)) return { body: { image: TINY_PNG_B64 } };
        const reply = { text: opts.reply ?? ["Hello", " from the fake hub."] };
        if (body.stream === true) return { sse: anthropicEvents(reply) };
        return { body: anthropicMessage(reply) };
      },
    },
    {
      method: "GET",
      path: "/v1/models",
      handle: ({ req }) => {
        const refused = checkBearer(bearerOf(req));
        if (refused) return refused;
        const rows = opts.models ?? HUB_MODEL_ROWS;
        const shape = opts.modelsShape ?? "data";
        return { body: shape === "list" ? rows : { [shape]: rows } };
      },
    },
    {
      method: "POST",
      path: "/v1/search",
      handle: ({ req, json }) => {
        const refused = checkBearer(bearerOf(req));
        if (refused) return refused;
        const q = (json ?? {}) as { query?: string; max_results?: number; preferred_backend?: string };
        const held = opts.searchResults ?? 60;
        const n = Math.min(held, typeof q.max_results === "number" ? q.max_results : 10);
        const results = Array.from({ length: n }, (_, i) => ({
          title: `Result ${i + 1} for ${q.query ?? ""}`,
          url: `https://example.test/r/${i + 1}`,
          snippet: `Snippet ${i + 1}.`,
          date: "2026-12-01",
        }));
        return {
          body: { answer: `A synthesized answer about ${q.query ?? ""}.`, results, backend: q.preferred_backend ?? "fake-search", cached: false, ms: 5 },
        };
      },
    },
    {
      method: "GET",
      path: "/v1/search/providers",
      handle: ({ req }) => {
        const refused = checkBearer(bearerOf(req));
        if (refused) return refused;
        return {
          body: {
            providers: [
              { id: "fake-search", default: true, modes: ["integrated", "raw"], cost_per_1k: 5 },
              { id: "fake-raw", modes: ["raw"], cost_per_1k: 1 },
              { name: "row without an id" },
            ],
          },
        };
      },
    },
  ];
}
