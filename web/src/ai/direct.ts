// The three hosted providers called directly with the user's keys, through
// the page's proxy fetch (the page itself connects only to its own origins).

import { proxyFetchFor } from "../net/proxyFetch";
import { providerToolsRefusal } from "./errors";
import { DEFAULT_MODELS, MODEL_TABLES, modelRow, providerEndpoints } from "./models";
import { dataPayload, LineSplitter, stopReason } from "./sse";
import type { AdapterEvent, ChatMessage, CompleteOptions, FinishReason, ModelAdapter } from "./types";
import { checkEgressSize, toWireMessages, utf8Bytes, wireTools } from "./wire";

const llmFetch = proxyFetchFor("llm-remote");
export const DEFAULT_SYSTEM = "You are a helpful writing assistant. Be direct and return only the requested output.";

async function failIfNotOk(res: Response): Promise<void> {
  if (res.ok) return;
  const text = await res.text().catch(() => "");
  let message: string | undefined;
  try {
    const v = JSON.parse(text) as { error?: { message?: unknown } } | Array<{ error?: { message?: unknown } }>;
    const e = Array.isArray(v) ? v[0]?.error : v.error;
    if (typeof e?.message === "string") message = e.message;
  } catch {
    // not JSON
  }
  throw new Error(message ?? `HTTP ${res.status}`);
}

/** The "data:" payloads of a streamed body, parsed; unparsable ones are skipped. */
async function* sseObjects(res: Response): AsyncGenerator<Record<string, unknown>> {
  if (!res.body) return;
  const reader = res.body.getReader();
  const dec = new TextDecoder();
  const lines = new LineSplitter();
  const parse = function* (ls: string[]) {
    for (const l of ls) {
      const p = dataPayload(l);
      if (p === null || p === "[DONE]") continue;
      try {
        yield JSON.parse(p) as Record<string, unknown>;
      } catch {
        // a line that is not JSON is skipped
      }
    }
  };
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      yield* parse(lines.push(dec.decode(value, { stream: true })));
    }
    yield* parse(lines.push(dec.decode()));
    yield* parse(lines.flush());
  } finally {
    reader.releaseLock();
  }
}

function visionOf(provider: "anthropic" | "openai" | "gemini", model: string): { supportsVision: boolean; contextWindow?: number } {
  const r = modelRow(provider, model);
  return { supportsVision: r ? r.capabilities.includes("vision") : true, ...(r?.contextWindow ? { contextWindow: r.contextWindow } : {}) };
}

export function createAnthropicAdapter(key: string, model = DEFAULT_MODELS.anthropic): ModelAdapter {
  async function* stream(messages: ChatMessage[], o: CompleteOptions): AsyncGenerator<AdapterEvent> {
    const { messages: wire, carriedImage } = toWireMessages(messages, true);
    const tools = [...wireTools(o.tools ?? []), ...((o.providerTools ?? []) as Array<Record<string, unknown>>)];
    const body = JSON.stringify({
      model,
      max_tokens: o.maxTokens ?? 2048,
      stream: true,
      system: o.system ?? DEFAULT_SYSTEM,
      messages: wire,
      ...(tools.length ? { tools } : {}),
    });
    checkEgressSize("anthropic-direct", utf8Bytes(body), body, carriedImage ? "screenshot" : undefined);
    o.onWireSend?.();
    const res = await llmFetch(providerEndpoints.anthropic, {
      method: "POST",
      headers: {
        "x-api-key": key,
        "anthropic-version": "2023-06-01",
        "anthropic-dangerous-direct-browser-access": "true",
        "content-type": "application/json",
      },
      body,
      signal: o.signal,
    });
    await failIfNotOk(res);
    const blocks = new Map<number, { id: string; name: string; args: string }>();
    for await (const ev of sseObjects(res)) {
      const index = typeof ev.index === "number" ? ev.index : 0;
      if (ev.type === "content_block_start") {
        const b = (ev.content_block ?? {}) as Record<string, unknown>;
        if (b.type === "server_tool_use") yield { type: "server_tool_use", id: String(b.id ?? ""), name: String(b.name ?? ""), input: b.input ?? {} };
        else if (b.type === "web_search_tool_result") {
          const c = b.content;
          if (Array.isArray(c))
            yield {
              type: "search_results",
              results: c.map((r: Record<string, unknown>) => ({
                url: String(r.url ?? ""),
                title: String(r.title ?? ""),
                ...(typeof r.page_age === "string" ? { pageAge: r.page_age } : {}),
              })),
              isError: false,
            };
          else {
            const code = (c as Record<string, unknown> | undefined)?.error_code;
            yield { type: "search_results", results: [], isError: true, ...(typeof code === "string" ? { errorCode: code } : {}) };
          }
        } else if (b.type === "tool_use") blocks.set(index, { id: String(b.id ?? ""), name: String(b.name ?? ""), args: "" });
      } else if (ev.type === "content_block_delta") {
        const d = (ev.delta ?? {}) as Record<string, unknown>;
        if (d.type === "text_delta" && typeof d.text === "string" && d.text) yield { type: "text", delta: d.text };
        else if (d.type === "input_json_delta") {
          const b = blocks.get(index);
          if (b) {
            b.args += typeof d.partial_json === "string" ? d.partial_json : "";
            yield { type: "tool_arg_progress", index, name: b.name, bytes: b.args.length };
          }
        }
      } else if (ev.type === "content_block_stop") {
        const b = blocks.get(index);
        if (b) {
          blocks.delete(index);
          let input: unknown = {};
          if (b.args.trim() !== "") {
            try {
              input = JSON.parse(b.args);
            } catch {
              input = { _raw: b.args };
            }
          }
          yield { type: "tool_call", call: { id: b.id, name: b.name, input } };
        }
      } else if (ev.type === "message_delta") {
        const r = ((ev.delta ?? {}) as Record<string, unknown>).stop_reason;
        if (r !== undefined && r !== null) yield { type: "finish", reason: r === "pause_turn" ? "pause" : stopReason(r) };
      } else if (ev.type === "error") {
        const e = (ev.error ?? {}) as Record<string, unknown>;
        throw new Error(typeof e.message === "string" ? e.message : "stream error");
      }
    }
  }
  return {
    id: "anthropic",
    name: "Claude (Anthropic)",
    model,
    ...visionOf("anthropic", model),
    listModels: async () => [...MODEL_TABLES.anthropic],
    async *complete(messages, options = {}) {
      let reason: FinishReason | undefined;
      for await (const ev of stream(messages, options)) {
        if (ev.type === "text") yield ev.delta;
        else if (ev.type === "finish") reason = ev.reason;
      }
      return reason;
    },
    completeWithTools: (messages, options = {}) => stream(messages, options),
  };
}

const OPENAI_FINISH: Record<string, FinishReason> = {
  length: "length",
  tool_calls: "tool",
  function_call: "tool",
  content_filter: "content_filter",
  stop: "stop",
};

export function createOpenAiAdapter(key: string, model = DEFAULT_MODELS.openai): ModelAdapter {
  return {
    id: "openai",
    name: "GPT-4o (OpenAI)",
    model,
    ...visionOf("openai", model),
    listModels: async () => [...MODEL_TABLES.openai],
    async *complete(messages, o = {}) {
      if (o.providerTools?.length) throw providerToolsRefusal("openai", o.providerTools.length);
      const body = JSON.stringify({
        model,
        max_tokens: o.maxTokens ?? 2048,
        stream: true,
        messages: [...(o.system ? [{ role: "system", content: o.system }] : []), ...messages.map((m) => ({ role: m.role, content: m.content }))],
      });
      checkEgressSize("openai-direct", utf8Bytes(body), body);
      o.onWireSend?.();
      const res = await llmFetch(providerEndpoints.openai, {
        method: "POST",
        headers: { authorization: `Bearer ${key}`, "content-type": "application/json" },
        body,
        signal: o.signal,
      });
      await failIfNotOk(res);
      let reason: FinishReason | undefined;
      for await (const ev of sseObjects(res)) {
        const choice = (ev.choices as Array<Record<string, unknown>> | undefined)?.[0];
        const content = (choice?.delta as Record<string, unknown> | undefined)?.content;
        if (typeof content === "string" && content) yield content;
        const f = choice?.finish_reason;
        if (typeof f === "string") reason = OPENAI_FINISH[f] ?? "other";
      }
      return reason;
    },
  };
}

const GEMINI_FINISH: Record<string, FinishReason> = {
  MAX_TOKENS: "length",
  SAFETY: "content_filter",
  RECITATION: "content_filter",
  BLOCKLIST: "content_filter",
  PROHIBITED_CONTENT: "content_filter",
  STOP: "stop",
};

export function createGeminiAdapter(key: string, model = DEFAULT_MODELS.gemini): ModelAdapter {
  return {
    id: "gemini",
    name: "Gemini (Google)",
    model,
    ...visionOf("gemini", model),
    listModels: async () => [...MODEL_TABLES.gemini],
    async *complete(messages, o = {}) {
      if (o.providerTools?.length) throw providerToolsRefusal("gemini", o.providerTools.length);
      const body = JSON.stringify({
        contents: messages.map((m) => ({ role: m.role === "assistant" ? "model" : "user", parts: [{ text: m.content }] })),
        generationConfig: { maxOutputTokens: o.maxTokens ?? 2048 },
        ...(o.system ? { systemInstruction: { parts: [{ text: o.system }] } } : {}),
      });
      checkEgressSize("gemini-direct", utf8Bytes(body), body);
      o.onWireSend?.();
      // The key goes in a header: a query string ends up in logs and histories.
      const res = await llmFetch(`${providerEndpoints.gemini}/${encodeURIComponent(model)}:streamGenerateContent?alt=sse`, {
        method: "POST",
        headers: { "x-goog-api-key": key, "content-type": "application/json" },
        body,
        signal: o.signal,
      });
      await failIfNotOk(res);
      let reason: FinishReason | undefined;
      for await (const ev of sseObjects(res)) {
        const err = (ev.error as Record<string, unknown> | undefined)?.message;
        if (typeof err === "string") throw new Error(err);
        const cand = (ev.candidates as Array<Record<string, unknown>> | undefined)?.[0];
        const parts = ((cand?.content as Record<string, unknown> | undefined)?.parts ?? []) as Array<Record<string, unknown>>;
        const t = parts[0]?.text;
        if (typeof t === "string" && t) yield t;
        const f = cand?.finishReason;
        if (typeof f === "string") reason = GEMINI_FINISH[f] ?? "other";
      }
      return reason;
    },
  };
}



/**
 * The provider's own web search, added to requests of the Anthropic adapter
 * while the hub is not ready; the page's web-search tool is then withheld so
 * the model is not offered two.
 */
export function nativeWebSearch(adapter: { id: string; model?: string }, hubReady: boolean): { tool: Record<string, unknown>; withhold: string } | null {
  if (adapter.id !== "anthropic" || hubReady) return null;
  const m = /^claude-(opus|sonnet)-(\d+)(?:-(\d+))?/.exec(adapter.model ?? "");
  const major = m ? Number(m[2]) : 0;
  const minor = m?.[3] !== undefined ? Number(m[3]) : 0;
  const recent = !!m && (major > 4 || (major === 4 && minor >= 6));
  return {
    tool: { type: recent ? "web_search_20260209" : "web_search_20250305", name: "web_search", max_uses: 5 },
    withhold: "agent_tools_web_search_both",
  };
}
