// The adapter of the local daemon: chat over its OpenAI-style endpoint,
// tool calls over its Anthropic-style one, both through the core's stream
// proxy with an empty token (the core adds the daemon's key, for the daemon
// URL only).

import { zanuGet, zanuProxyStream, zanuProxyStreamCancel } from "../commands/zanu";
import { errorText, isShell } from "../core/shell";
import { openChannelStream } from "../net/stream";
import { listLocalZanuModels } from "./daemon";
import { providerToolsRefusal, ZanuError } from "./errors";
import { readAnthropicStream } from "./hub";
import { AnthropicSseParser, dataPayload, LineSplitter, RecentEvents } from "./sse";
import type { AdapterEvent, FinishReason, ModelAdapter, ModelRow } from "./types";
import { buildClaudePayload, toWireMessages, utf8Bytes } from "./wire";

const EMBEDDING_NAME = /embed|(^|[-_/:])(bge|gte|e5|minilm)([-_/:]|$)/i;
export const isEmbeddingModelName = (name: string) => EMBEDDING_NAME.test(name);


const kb = (bytes: number) => `${Math.round(bytes / 1024)} KB`;

/** The text of the JSON object the text starts with (strings and nesting respected), else the text. */
function firstObject(t: string): string {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < t.length; i++) {
    const c = t[i];
    if (inString) {
      if (c === "\\") i++;
      else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else if (c === "{") depth++;
    else if (c === "}" && --depth === 0) return t.slice(0, i + 1);
  }
  return t;
}

/** The daemon's own error text in a raw stream, when it sent one. */
export function localErrorText(raw: string): string | null {
  let t = raw.trimStart();
  if (!t.startsWith("{") && !t.startsWith("data:")) return null;
  if (t.startsWith("data:")) t = t.slice(5).trimStart();
  const end = t.indexOf("}\n");
  const first = end >= 0 ? t.slice(0, end + 1) : firstObject(t);
  try {
    const v = JSON.parse(first) as { type?: unknown; error?: { message?: unknown; type?: unknown } };
    if (v.type !== "error" || typeof v.error?.message !== "string") return null;
    if (v.error.type === "not_found_error")
      return `Zanu (local) does not have that model — ${v.error.message}. Install it, or pick one it does have in Settings → AI Models → Local Zanu.`;
    return `Zanu (local) refused the request — ${v.error.message}`;
  } catch {
    return null;
  }
}

/** The daemon's own error inside a core failure text (the core quotes a refused reply's body). */
function daemonRefusal(failure: string): string | null {
  const i = failure.indexOf("{");
  return i < 0 ? null : localErrorText(failure.slice(i));
}
const failureText = (failure: string | null) => (failure === null ? null : (daemonRefusal(failure) ?? failure));

export function createZanuLocalAdapter(baseUrl: string, model: string): ModelAdapter {
  const base = baseUrl.replace(/\/+$/, "");
  const open = (url: string, body: string, signal?: AbortSignal) =>
    openChannelStream(
      (onChunk, streamId) => zanuProxyStream({ url, token: "", body, contentType: "application/json", streamId, onChunk: onChunk as never }),
      { signal, cancel: zanuProxyStreamCancel },
    );
  return {
    id: "zanu-local",
    name: `Zanu local — ${model}`,
    supportsVision: false,
    model,
    async listModels() {
      const rows: ModelRow[] = [];
      try {
        const v = JSON.parse(await zanuGet(`${base}/v1/models`, null)) as { data?: Array<{ id?: unknown }> };
        for (const d of v.data ?? [])
          if (typeof d.id === "string")
            rows.push({ id: d.id, label: d.id, capabilities: [isEmbeddingModelName(d.id) ? "embedding" : "text"], source: "local" });
      } catch (e) {
        console.warn("[zanu-local] /v1/models failed:", errorText(e));
      }
      try {
        for (const m of (await listLocalZanuModels(base)).models)
          if (m.backend === "asr" && m.installed)
            rows.push({ id: m.name, label: m.active ? `${m.name} (active)` : m.name, capabilities: ["audio"], source: "local" });
      } catch {
        // the admin list is optional here
      }
      return rows;
    },
    async *complete(messages, o = {}) {
      if (o.providerTools?.length) throw providerToolsRefusal("zanu-local", o.providerTools.length);
      const body = JSON.stringify({
        model,
        messages: [
          ...(o.system ? [{ role: "system", content: o.system }] : []),
          ...messages.map((m) => ({ role: m.role === "tool_result" ? "user" : m.role, content: m.content ?? "" })),
        ],
        stream: true,
        reasoning_effort: "none",
        temperature: 0.7,
        top_p: 0.8,
        ...(o.maxTokens ? { max_tokens: o.maxTokens } : {}),
      });
      o.onWireSend?.();
      const reader = open(`${base}/v1/chat/completions`, body, o.signal);
      let raw = "";
      let reason: FinishReason | undefined;
      const lines = new LineSplitter();
      for await (const chunk of reader.chunks) {
        if (typeof chunk !== "string") continue;
        if (raw.length < 4096) raw += chunk.slice(0, 4096 - raw.length);
        for (const line of lines.push(chunk)) {
          const p = dataPayload(line);
          if (p === null || p === "[DONE]") continue;
          let ev: { choices?: Array<{ delta?: { content?: unknown }; finish_reason?: unknown }> };
          try {
            ev = JSON.parse(p);
          } catch {
            continue;
          }
          const c = ev.choices?.[0];
          if (typeof c?.delta?.content === "string" && c.delta.content) yield c.delta.content;
          const f = c?.finish_reason;
          if (typeof f === "string") {
            reason = f === "length" ? "length" : f === "tool_calls" ? "tool" : f === "stop" ? "stop" : "other";
          }
        }
      }
      const err = localErrorText(raw) ?? (reader.endedBy() === "marker" ? null : failureText(reader.failure()));
      if (err) throw new ZanuError(0, err, false);
      return reason;
    },
    async *completeWithTools(messages, o = {}): AsyncGenerator<AdapterEvent> {
      if (!isShell()) throw new Error("Tool calls with the local Zanu daemon need the Halm desktop app.");
      if (o.providerTools?.length) throw providerToolsRefusal("zanu-local", o.providerTools.length);
      const { messages: wire } = toWireMessages(messages, false);
      const payload = {
        ...buildClaudePayload(wire, { model, system: o.system, tools: o.tools, maxTokens: o.maxTokens ?? 8192 }),
        thinking: { type: "disabled" },
        temperature: 0.7,
        top_p: 0.8,
        stream: true,
      };
      const body = JSON.stringify(payload);
      const toolsJson = JSON.stringify(payload.tools ?? []);
      const systemJson = JSON.stringify(payload.system ?? []);
      const msgsJson = JSON.stringify(payload.messages);
      const bytes = utf8Bytes(body);
      const tokens = Math.round(bytes / 4);
      const toolCount = payload.tools?.length ?? 0;
      console.info(
        `[zanu-local] completeWithTools POST ${base}/v1/messages model=${model} bytes=${bytes} ` +
          `(tools=${toolCount}/${toolsJson.length}b system=${systemJson.length}b messages=${msgsJson.length}b ≈${tokens} tokens)`,
      );
      o.onWireSend?.();
      const reader = open(`${base}/v1/messages`, body, o.signal);
      const state = { yielded: 0, parser: new AnthropicSseParser(), recent: new RecentEvents(), done: false };
      let content = 0;
      let events = 0;
      let raw = "";
      const tee = {
        ...reader,
        chunks: {
          async *[Symbol.asyncIterator]() {
            for await (const c of reader.chunks) {
              if (typeof c === "string" && raw.length < 4096) raw += c.slice(0, 4096 - raw.length);
              yield c;
            }
          },
        },
      };
      for await (const ev of readAnthropicStream(tee, "zanu-local", state)) {
        events += 1;
        if (ev.type === "text" || ev.type === "tool_call") content += 1;
        yield ev;
      }
      console.info(`[zanu-local] completeWithTools end: events=${events} content=${content} done=${state.done}`);
      if (!state.done) {
        const err = localErrorText(raw) ?? (reader.failure() ? daemonRefusal(reader.failure()!) : null);
        if (err) throw new ZanuError(0, err, false);
        if (events === 0)
          throw new ZanuError(
            0,
            `Zanu (local) accepted a ${kb(bytes)} request (≈${tokens} tokens — tools ${toolCount}/${kb(toolsJson.length)}, system ${kb(systemJson.length)}, ` +
              `conversation ${kb(msgsJson.length)}) and closed the stream without producing anything. A request this size usually exceeds "${model}"'s context window. ` +
              "It was NOT retried — the same bytes cannot succeed twice. Pick a model with a larger context (or raise its num_ctx), or start a fresh conversation so less history is sent.",
            false,
          );
        throw new ZanuError(0, `local stream: closed before the response completed (no message_stop) — ${state.recent.describe()}`);
      }
      if (content === 0) {
        if (state.parser.thinking) {
          console.warn(`[zanu-local] THINKING-ONLY completion: model=${model} thinking=${state.parser.thinking.length} chars; using it as the answer`);
          yield { type: "text", delta: state.parser.thinking };
        } else console.warn(`[zanu-local] EMPTY COMPLETION: model=${model} produced no text and no tool call`);
      }
    },
  };
}
