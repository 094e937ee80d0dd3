// The sibling product's hub: inference per connector (buffered or streamed,
// bearer-checked, optionally refusing the first request with 401), the model
// catalogue, web search, and published agents with their bundles. A bundle
// crosses a text proxy as Base64: "X-Halm-Body-B64: true" on an upload says
// the body is Base64 text, "X-Halm-Response-B64: true" on a download asks for
// the answer as Base64 text.

import { anthropicEvents, anthropicMessage, TINY_PNG_B64 } from "./events";
import { bearerOf, type Route } from "./server";

export interface HubOptions {
  /** The bearer every request must carry (default "hub-token"). */
  token?: string;
  /** The text deltas of every inference reply. */
  reply?: string[];
  /** Refuse the next inference or agent request with 401 (also settable by /__fake/config {unauthorizedOnce: true}). */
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

export interface HubState {
  unauthorizedOnce: boolean;
  /** Published agent manifests by id. */
  agents: Map<string, Record<string, unknown>>;
  /** Uploaded bundles by agent id, as the bytes the uploader meant. */
  bundles: Map<string, Buffer>;
}

export const newHubState = (opts: HubOptions): HubState => ({ unauthorizedOnce: opts.unauthorizedOnce ?? false, agents: new Map(), bundles: new Map() });

export function hubRoutes(opts: HubOptions, state: HubState): Route[] {
  const token = opts.token ?? "hub-token";
  const unauthorized = (why: string) => ({ status: 401, body: { message: `Unauthorized: ${why}` } });
  const checkBearer = (b: string | undefined) => (b === token ? null : unauthorized(b ? "bad token" : "no token"));
  const admit = (req: Parameters<Route["handle"]>[0]["req"]) => {
    const refused = checkBearer(bearerOf(req));
    if (refused) return refused;
    if (state.unauthorizedOnce) {
      state.unauthorizedOnce = false;
      return unauthorized("token expired");
    }
    return null;
  };
  const notFound = (id: string) => ({ status: 404, body: { message: `no agent ${id}` } });
  /** "<id>" or "<id>/bundle" after "/v1/agents/". */
  const parse = (rest: string) => {
    const m = /^([^/]+)(\/bundle)?$/.exec(rest);
    return m ? { id: decodeURIComponent(m[1]), bundle: !!m[2] } : null;
  };
  const agentRoute = (method: string, handle: (at: { id: string; bundle: boolean }, ctx: Parameters<Route["handle"]>[0]) => ReturnType<Route["handle"]>): Route => ({
    method,
    path: "/v1/agents/*",
    handle: (ctx) => {
      const refused = admit(ctx.req);
      if (refused) return refused;
      const at = parse(ctx.rest);
      return at ? handle(at, ctx) : { status: 404, body: { message: `no route ${ctx.rest}` } };
    },
  });
  return [
    {
      method: "POST",
      path: "/v1/infer/*",
      handle: ({ req, json }) => {
        const refused = admit(req);
        if (refused) return refused;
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
    {
      method: "GET",
      path: "/v1/agents",
      handle: ({ req }) => admit(req) ?? { body: { agents: [...state.agents.values()] } },
    },
    agentRoute("GET", ({ id, bundle }, { req }) => {
      if (!bundle) return state.agents.has(id) ? { body: state.agents.get(id)! } : notFound(id);
      const bytes = state.bundles.get(id);
      if (!bytes) return notFound(id);
      return req.headers["x-halm-response-b64"] === "true"
        ? { body: bytes.toString("base64"), headers: { "content-type": "text/plain" } }
        : { bodyB64: bytes.toString("base64"), headers: { "content-type": "application/gzip" } };
    }),
    agentRoute("PUT", ({ id, bundle }, { req, json }) => {
      if (!bundle) {
        if (!json || typeof json !== "object" || Array.isArray(json)) return { status: 400, body: { message: "a manifest object" } };
        state.agents.set(id, json as Record<string, unknown>);
        return { body: { id, ok: true } };
      }
      if (!state.agents.has(id)) return notFound(id);
      const bytes = req.headers["x-halm-body-b64"] === "true" ? Buffer.from(req.body, "base64") : Buffer.from(req.bodyB64, "base64");
      state.bundles.set(id, bytes);
      return { body: { id, bytes: bytes.length } };
    }),
    agentRoute("DELETE", ({ id, bundle }) => {
      if (bundle) return state.bundles.delete(id) ? { body: { ok: true } } : notFound(id);
      if (!state.agents.delete(id)) return notFound(id);
      state.bundles.delete(id);
      return { body: { ok: true } };
    }),
  ];
}
