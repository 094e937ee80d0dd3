// The three hosted providers, each checking its key where the provider reads
// it: Anthropic (x-api-key), OpenAI (bearer), Gemini (x-goog-api-key; a key in
// the query is refused, so a client that puts it there fails loudly).

import {
  anthropicErrorBody,
  anthropicEvents,
  anthropicMessage,
  geminiErrorBody,
  geminiEvents,
  geminiMessage,
  openAiCompletion,
  openAiErrorBody,
  openAiEvents,
  TINY_PNG_B64,
  type WebSearch,
} from "./events";
import { bearerOf, type Route } from "./server";

export interface ProviderOptions {
  /** The key every request must carry (defaults: "sk-ant-fake", "sk-openai-fake", "gemini-fake-key"). */
  key?: string;
  /** The text deltas of every reply. */
  reply?: string[];
}

export function anthropicRoutes(opts: ProviderOptions): Route[] {
  const key = opts.key ?? "sk-ant-fake";
  return [
    {
      method: "POST",
      path: "/v1/messages",
      handle: ({ req, json }) => {
        if (req.headers["x-api-key"] !== key)
          return { status: 401, body: anthropicErrorBody("authentication_error", "invalid x-api-key") };
        if (!req.headers["anthropic-version"])
          return { status: 400, body: anthropicErrorBody("invalid_request_error", "anthropic-version header is required") };
        const body = (json ?? {}) as { stream?: boolean; tools?: Array<{ type?: string; name?: string }>; messages?: unknown[] };
        if (!Array.isArray(body.messages))
          return { status: 400, body: anthropicErrorBody("invalid_request_error", "messages: Field required") };
        const searches = (body.tools ?? []).some((t) => typeof t.type === "string" && t.type.startsWith("web_search"));
        const webSearch: WebSearch | undefined = searches
          ? { id: "srvtoolu_fake_1", query: "fake query", results: [{ url: "https://example.test/a", title: "Result A", page_age: "2 days ago" }] }
          : undefined;
        const reply = { text: opts.reply ?? ["Hello", " from the fake Anthropic."], webSearch };
        return body.stream ? { sse: anthropicEvents(reply) } : { body: anthropicMessage(reply) };
      },
    },
  ];
}

export function openAiRoutes(opts: ProviderOptions): Route[] {
  const key = opts.key ?? "sk-openai-fake";
  const refused = (b: string | undefined) =>
    b === key ? null : { status: 401, body: openAiErrorBody("Incorrect API key provided.", "invalid_api_key") };
  return [
    {
      method: "POST",
      path: "/v1/chat/completions",
      handle: ({ req, json }) => {
        const r = refused(bearerOf(req));
        if (r) return r;
        const body = (json ?? {}) as { stream?: boolean };
        const reply = { text: opts.reply ?? ["Hello", " from the fake OpenAI."] };
        return body.stream ? { sse: openAiEvents(reply) } : { body: openAiCompletion(reply) };
      },
    },
    {
      method: "POST",
      path: "/v1/images/generations",
      handle: ({ req, json }) => {
        const r = refused(bearerOf(req));
        if (r) return r;
        const body = (json ?? {}) as { response_format?: string; n?: number };
        // A URL in the answer would have the client fetch whatever host the reply names.
        if (body.response_format !== "b64_json")
          return { status: 400, body: openAiErrorBody("this fake answers images as b64_json only") };
        const n = Math.max(1, body.n ?? 1);
        return { body: { created: 1700000000, data: Array.from({ length: n }, () => ({ b64_json: TINY_PNG_B64 })) } };
      },
    },
  ];
}

export function geminiRoutes(opts: ProviderOptions): Route[] {
  const key = opts.key ?? "gemini-fake-key";
  return [
    {
      method: "POST",
      path: "/v1beta/models/*",
      handle: ({ req, rest }) => {
        if (/(^|&)key=/.test(req.query))
          return { status: 400, body: geminiErrorBody(400, "an API key in the query is refused here: send x-goog-api-key") };
        if (req.headers["x-goog-api-key"] !== key)
          return { status: 403, body: geminiErrorBody(403, "API key not valid. Please pass a valid API key.", "PERMISSION_DENIED") };
        const [, action = ""] = rest.split(":");
        const reply = { text: opts.reply ?? ["Hello", " from the fake Gemini."] };
        if (action === "streamGenerateContent") return { sse: geminiEvents(reply) };
        if (action === "generateContent") return { body: geminiMessage(reply) };
        if (action === "generateImages") return { body: { generatedImages: [{ image: { imageBytes: TINY_PNG_B64, mimeType: "image/png" } }] } };
        if (action === "predict") return { body: { predictions: [{ bytesBase64Encoded: TINY_PNG_B64, mimeType: "image/png" }] } };
        return { status: 404, body: geminiErrorBody(404, `no method ${action}`, "NOT_FOUND") };
      },
    },
  ];
}
