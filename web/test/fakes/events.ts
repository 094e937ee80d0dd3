// Replies in the three providers' wire forms, streamed (server-sent events)
// and buffered, for scripts and for the fakes' own routes.

import type { SseEvent } from "./server";

export interface ToolUse {
  id: string;
  name: string;
  input: unknown;
  /** How many input_json_delta pieces the arguments come in (default 3). */
  pieces?: number;
}

export interface WebSearch {
  id: string;
  query: string;
  results: Array<{ url: string; title: string; page_age?: string }>;
  /** A failed search: the result block carries this error code instead of a list. */
  errorCode?: string;
}

export interface AnthropicReply {
  /** Text deltas, in order (one block). */
  text?: string[];
  thinking?: string[];
  tools?: ToolUse[];
  webSearch?: WebSearch;
  stopReason?: string;
  model?: string;
  usage?: { input_tokens?: number; output_tokens?: number; cache_read_input_tokens?: number; cache_creation_input_tokens?: number };
}

function cutInto(text: string, n: number): string[] {
  const chars = Array.from(text);
  const size = Math.max(1, Math.ceil(chars.length / Math.max(1, n)));
  const out: string[] = [];
  for (let i = 0; i < chars.length; i += size) out.push(chars.slice(i, i + size).join(""));
  return out.length ? out : [""];
}

/** Anthropic Messages stream events: message_start … message_stop. */
export function anthropicEvents(r: AnthropicReply = {}): SseEvent[] {
  const usage = r.usage ?? { input_tokens: 12, output_tokens: 7 };
  const ev = (type: string, body: object): SseEvent => ({ event: type, data: { type, ...body } });
  const out: SseEvent[] = [
    ev("message_start", {
      message: {
        id: "msg_fake_1",
        type: "message",
        role: "assistant",
        model: r.model ?? "claude-fake",
        content: [],
        stop_reason: null,
        usage: {
          input_tokens: usage.input_tokens ?? 0,
          output_tokens: 1,
          cache_read_input_tokens: usage.cache_read_input_tokens ?? 0,
          cache_creation_input_tokens: usage.cache_creation_input_tokens ?? 0,
        },
      },
    }),
  ];
  let index = 0;
  if (r.thinking?.length) {
    out.push(ev("content_block_start", { index, content_block: { type: "thinking", thinking: "" } }));
    for (const t of r.thinking) out.push(ev("content_block_delta", { index, delta: { type: "thinking_delta", thinking: t } }));
    out.push(ev("content_block_stop", { index }));
    index++;
  }
  if (r.webSearch) {
    const w = r.webSearch;
    out.push(ev("content_block_start", { index, content_block: { type: "server_tool_use", id: w.id, name: "web_search", input: {} } }));
    out.push(ev("content_block_delta", { index, delta: { type: "input_json_delta", partial_json: JSON.stringify({ query: w.query }) } }));
    out.push(ev("content_block_stop", { index }));
    index++;
    const content = w.errorCode
      ? { type: "web_search_tool_result_error", error_code: w.errorCode }
      : w.results.map((x) => ({ type: "web_search_result", url: x.url, title: x.title, page_age: x.page_age ?? null, encrypted_content: "ZmFrZQ==" }));
    out.push(ev("content_block_start", { index, content_block: { type: "web_search_tool_result", tool_use_id: w.id, content } }));
    out.push(ev("content_block_stop", { index }));
    index++;
  }
  if (r.text?.length) {
    out.push(ev("content_block_start", { index, content_block: { type: "text", text: "" } }));
    for (const t of r.text) out.push(ev("content_block_delta", { index, delta: { type: "text_delta", text: t } }));
    out.push(ev("content_block_stop", { index }));
    index++;
  }
  for (const t of r.tools ?? []) {
    out.push(ev("content_block_start", { index, content_block: { type: "tool_use", id: t.id, name: t.name, input: {} } }));
    for (const p of cutInto(JSON.stringify(t.input), t.pieces ?? 3))
      out.push(ev("content_block_delta", { index, delta: { type: "input_json_delta", partial_json: p } }));
    out.push(ev("content_block_stop", { index }));
    index++;
  }
  const stop = r.stopReason ?? (r.tools?.length ? "tool_use" : "end_turn");
  out.push(ev("message_delta", { delta: { stop_reason: stop, stop_sequence: null }, usage: { output_tokens: usage.output_tokens ?? 0 } }));
  out.push(ev("message_stop", {}));
  return out;
}

/** An Anthropic error event in a stream ("overloaded_error", "rate_limit_error", …). */
export function anthropicErrorEvent(type: string, message: string): SseEvent {
  return { event: "error", data: { type: "error", error: { type, message } } };
}

/** The Anthropic error body of a failed status. */
export function anthropicErrorBody(type: string, message: string): object {
  return { type: "error", error: { type, message } };
}

/** A buffered Anthropic Messages reply. */
export function anthropicMessage(r: AnthropicReply = {}): object {
  const content: object[] = [];
  if (r.text?.length) content.push({ type: "text", text: r.text.join("") });
  for (const t of r.tools ?? []) content.push({ type: "tool_use", id: t.id, name: t.name, input: t.input });
  return {
    id: "msg_fake_1",
    type: "message",
    role: "assistant",
    model: r.model ?? "claude-fake",
    content,
    stop_reason: r.stopReason ?? (r.tools?.length ? "tool_use" : "end_turn"),
    stop_sequence: null,
    usage: { input_tokens: r.usage?.input_tokens ?? 12, output_tokens: r.usage?.output_tokens ?? 7 },
  };
}

export interface ChatReply {
  text?: string[];
  finishReason?: string;
  model?: string;
}

/** OpenAI chat-completions stream chunks, then "[DONE]". */
export function openAiEvents(r: ChatReply = {}): SseEvent[] {
  const base = { id: "chatcmpl-fake", object: "chat.completion.chunk", created: 1700000000, model: r.model ?? "gpt-fake" };
  const out: SseEvent[] = [{ data: { ...base, choices: [{ index: 0, delta: { role: "assistant", content: "" }, finish_reason: null }] } }];
  for (const t of r.text ?? []) out.push({ data: { ...base, choices: [{ index: 0, delta: { content: t }, finish_reason: null }] } });
  out.push({ data: { ...base, choices: [{ index: 0, delta: {}, finish_reason: r.finishReason ?? "stop" }] } });
  out.push({ data: "[DONE]" });
  return out;
}

/** A buffered OpenAI chat completion. */
export function openAiCompletion(r: ChatReply = {}): object {
  return {
    id: "chatcmpl-fake",
    object: "chat.completion",
    created: 1700000000,
    model: r.model ?? "gpt-fake",
    choices: [{ index: 0, message: { role: "assistant", content: (r.text ?? []).join("") }, finish_reason: r.finishReason ?? "stop" }],
    usage: { prompt_tokens: 12, completion_tokens: 7, total_tokens: 19 },
  };
}

/** The OpenAI error body of a failed status. */
export function openAiErrorBody(message: string, type = "invalid_request_error"): object {
  return { error: { message, type, param: null, code: null } };
}

/** Gemini streamGenerateContent events (alt=sse). */
export function geminiEvents(r: ChatReply = {}): SseEvent[] {
  const texts = r.text ?? [];
  return texts.map((t, i) => ({
    data: {
      candidates: [
        {
          content: { role: "model", parts: [{ text: t }] },
          index: 0,
          ...(i === texts.length - 1 ? { finishReason: r.finishReason ?? "STOP" } : {}),
        },
      ],
      ...(i === texts.length - 1 ? { usageMetadata: { promptTokenCount: 12, candidatesTokenCount: 7, totalTokenCount: 19 } } : {}),
    },
  }));
}

/** A buffered Gemini generateContent reply. */
export function geminiMessage(r: ChatReply = {}): object {
  return {
    candidates: [{ content: { role: "model", parts: [{ text: (r.text ?? []).join("") }] }, finishReason: r.finishReason ?? "STOP", index: 0 }],
    usageMetadata: { promptTokenCount: 12, candidatesTokenCount: 7, totalTokenCount: 19 },
  };
}

/** The Gemini error body of a failed status. */
export function geminiErrorBody(code: number, message: string, status = "INVALID_ARGUMENT"): object {
  return { error: { code, message, status } };
}

/** A 1×1 PNG, as the image fakes answer it. */
export const TINY_PNG_B64 =
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR4nGP4z8DwHwAFAAH/iZk9HQAAAABJRU5ErkJggg==";
