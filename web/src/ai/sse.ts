// Reading server-sent events of the Anthropic Messages stream: the line
// splitter that survives any chunking, the event parser, and the short
// description of what arrived that a failed stream's message carries.

import { ZanuError } from "./errors";
import type { AdapterEvent, FinishReason, Usage } from "./types";

/** Splits chunks into complete lines, holding the incomplete last one back. */
export class LineSplitter {
  // The pieces of the unfinished line. Only each new chunk is searched, so a
  // long line arriving in many small chunks is not scanned again per chunk.
  private held: string[] = [];
  push(chunk: string): string[] {
    const nl = chunk.indexOf("\n");
    if (nl < 0) {
      if (chunk !== "") this.held.push(chunk);
      return [];
    }
    const first = this.held.length === 0 ? chunk.slice(0, nl) : this.held.join("") + chunk.slice(0, nl);
    const rest = chunk.slice(nl + 1).split("\n");
    const tail = rest.pop() ?? "";
    this.held = tail === "" ? [] : [tail];
    rest.unshift(first);
    return rest;
  }
  /** The held-back tail, for a stream that ended without a final line feed. */
  flush(): string[] {
    const rest = this.held.join("");
    this.held = [];
    return rest === "" ? [] : [rest];
  }
}

/** The payload of a "data:" line, or null for any other line. */
export function dataPayload(line: string): string | null {
  const t = line.trim();
  if (!t.startsWith("data:")) return null;
  const p = t.slice(t.indexOf(":") + 1).trim();
  return p === "" ? null : p;
}

const ERROR_STATUS: Readonly<Record<string, number>> = {
  overloaded_error: 529,
  api_error: 500,
  rate_limit_error: 429,
  invalid_request_error: 400,
  authentication_error: 401,
  permission_error: 403,
  not_found_error: 404,
  request_too_large: 413,
  billing_error: 402,
};
export const sseErrorStatus = (type: unknown) => (typeof type === "string" ? (ERROR_STATUS[type] ?? 0) : 0);

export function stopReason(r: unknown): FinishReason {
  if (r === "max_tokens") return "length";
  if (r === "tool_use") return "tool";
  if (r === "end_turn" || r === "stop_sequence") return "stop";
  return "other";
}

type Rec = Record<string, unknown>;
const num = (v: unknown) => (typeof v === "number" ? v : undefined);

export function parseToolInput(text: string): unknown {
  if (text.trim() === "") return {};
  try {
    return JSON.parse(text);
  } catch {
    return {};
  }
}

export class AnthropicSseParser {
  thinking = "";
  readonly usage: Usage = {};
  private blocks = new Map<number, { id: string; name: string; args: string }>();

  /** The adapter events of one stream event object. */
  feed(ev: Rec): AdapterEvent[] {
    const out: AdapterEvent[] = [];
    const index = num(ev.index) ?? 0;
    switch (ev.type) {
      case "content_block_start": {
        const b = (ev.content_block ?? {}) as Rec;
        if (b.type === "tool_use") this.blocks.set(index, { id: String(b.id ?? ""), name: String(b.name ?? ""), args: "" });
        break;
      }
      case "content_block_delta": {
        const d = (ev.delta ?? {}) as Rec;
        if (d.type === "text_delta" && typeof d.text === "string" && d.text !== "") out.push({ type: "text", delta: d.text });
        else if (d.type === "thinking_delta" && typeof d.thinking === "string") this.thinking += d.thinking;
        else if (d.type === "input_json_delta") {
          const block = this.blocks.get(index);
          if (block) {
            block.args += typeof d.partial_json === "string" ? d.partial_json : "";
            out.push({ type: "tool_arg_progress", index, name: block.name, bytes: block.args.length });
          }
        }
        break;
      }
      case "content_block_stop": {
        const block = this.blocks.get(index);
        if (block) {
          this.blocks.delete(index);
          out.push({ type: "tool_call", call: { id: block.id, name: block.name, input: parseToolInput(block.args) } });
        }
        break;
      }
      case "message_start": {
        const u = (((ev.message ?? {}) as Rec).usage ?? {}) as Rec;
        this.setUsage("inputTokens", u.input_tokens);
        this.setUsage("cacheReadInputTokens", u.cache_read_input_tokens);
        this.setUsage("cacheCreationInputTokens", u.cache_creation_input_tokens);
        break;
      }
      case "message_delta": {
        const u = (ev.usage ?? {}) as Rec;
        this.setUsage("outputTokens", u.output_tokens);
        this.setUsage("inputTokensFinal", u.input_tokens);
        this.setUsage("cacheReadInputTokens", u.cache_read_input_tokens);
        this.setUsage("cacheCreationInputTokens", u.cache_creation_input_tokens);
        const r = ((ev.delta ?? {}) as Rec).stop_reason;
        if (r !== undefined && r !== null) out.push({ type: "finish", reason: stopReason(r) });
        break;
      }
      case "error": {
        const e = (ev.error ?? {}) as Rec;
        const msg = typeof e.message === "string" && e.message !== "" ? e.message : "stream error";
        throw new ZanuError(sseErrorStatus(e.type), `Zanu/Bedrock stream: ${msg}`);
      }
    }
    return out;
  }

  private setUsage(k: keyof Usage, v: unknown): void {
    if (typeof v === "number") this.usage[k] = v;
  }
}

/** Keeps the last event types and data line for a failed stream's message. */
export class RecentEvents {
  private types: string[] = [];
  private lastData: string | null = null;
  note(type: string, data: string): void {
    this.types.push(type);
    if (this.types.length > 2) this.types.shift();
    this.lastData = data;
  }
  noteData(data: string): void {
    this.lastData = data;
  }
  describe(): string {
    if (this.lastData === null) return "last events: none (no data: line arrived)";
    // Written so that a later search for a status cannot match inside it.
    const data = Array.from(this.lastData).slice(0, 200).join("").split("(HTTP ").join("(HTTP_").split("[retry-after=").join("[retry_after=");
    return `last events: ${this.types.join(", ")}; last data: ${data}`;
  }
}
