// The request shape every Anthropic-style endpoint takes (the hub's
// connectors, the local daemon's /v1/messages, Anthropic itself), and the
// guard against requests too large to send reliably.

import { toast } from "../core/toast";
import type { ChatMessage, CompleteOptions, ToolDecl } from "./types";
import { testSeams } from "../core/testSeams";

export const STALE_MEDIA_NOTE = " [an earlier screenshot was shown here; it is no longer attached]";
const MAX_BREAKPOINTS = 4;

type Block = Record<string, unknown>;
export interface WireMessage {
  role: string;
  content: string | Block[];
}

/** Wire messages; `vision` carries the latest tool result's media as images. */
export function toWireMessages(messages: ChatMessage[], vision: boolean): { messages: WireMessage[]; carriedImage: boolean } {
  let latestMedia = -1;
  messages.forEach((m, i) => {
    if (m.role === "tool_result" && m.mediaBlocks && m.mediaBlocks.length > 0) latestMedia = i;
  });
  let carriedImage = false;
  const out = messages.map((m, i): WireMessage => {
    if (m.role === "tool_result") {
      let content: string | Block[] = m.content;
      if (m.mediaBlocks && m.mediaBlocks.length > 0) {
        if (vision && i === latestMedia) {
          carriedImage = true;
          content = [
            ...m.mediaBlocks.map((b) => ({ type: "image", source: { type: "base64", media_type: b.mediaType, data: b.data } })),
            { type: "text", text: m.content },
          ];
        } else content = m.content + STALE_MEDIA_NOTE;
      }
      return { role: "user", content: [{ type: "tool_result", tool_use_id: m.toolCallId ?? "", content }] };
    }
    if (m.role === "assistant" && m.toolCalls && m.toolCalls.length > 0) {
      const blocks: Block[] = [];
      if (m.content !== "") blocks.push({ type: "text", text: m.content });
      for (const c of m.toolCalls) blocks.push({ type: "tool_use", id: c.id, name: c.name, input: c.input });
      return { role: "assistant", content: blocks };
    }
    // A question about a picture (the user's own turn carrying it) sends the picture with it.
    if (m.role === "user" && vision && m.mediaBlocks && m.mediaBlocks.length > 0) {
      carriedImage = true;
      return {
        role: "user",
        content: [...m.mediaBlocks.map((b) => ({ type: "image", source: { type: "base64", media_type: b.mediaType, data: b.data } })), { type: "text", text: m.content }],
      };
    }
    return { role: m.role, content: m.content };
  });
  return { messages: out, carriedImage };
}

const hasCache = (b: unknown) => !!b && typeof b === "object" && "cache_control" in (b as Block);

/** Marks up to the remaining prompt-cache breakpoints on the latest user turns. */
export function addBreakpoints(payload: { system?: Block[]; tools?: Block[]; messages: WireMessage[] }): void {
  let used = 0;
  if (payload.system?.some(hasCache)) used += 1;
  if (payload.tools && payload.tools.length > 0 && hasCache(payload.tools[payload.tools.length - 1])) used += 1;
  for (const m of payload.messages) if (Array.isArray(m.content)) used += m.content.filter(hasCache).length;
  const msgs = payload.messages;
  const last = msgs.length - 1;
  if (last < 0 || msgs[last].role !== "user") return;
  let assistant = -1;
  for (let i = last - 1; i >= 0; i--)
    if (msgs[i].role === "assistant") {
      assistant = i;
      break;
    }
  if (assistant < 0) return;
  const candidates = [last];
  for (let i = assistant - 1; i >= 0; i--)
    if (msgs[i].role === "user") {
      candidates.push(i);
      break;
    }
  let budget = MAX_BREAKPOINTS - used;
  for (const i of candidates) {
    const m = msgs[i];
    if (Array.isArray(m.content) && m.content.length > 0 && hasCache(m.content[m.content.length - 1])) continue;
    if (budget <= 0) break;
    if (typeof m.content === "string") {
      if (m.content.trim() === "") continue;
      m.content = [{ type: "text", text: m.content, cache_control: { type: "ephemeral" } }];
    } else if (m.content.length > 0) {
      const lastBlock = m.content[m.content.length - 1];
      m.content = [...m.content.slice(0, -1), { ...lastBlock, cache_control: { type: "ephemeral" } }];
    } else continue;
    budget -= 1;
  }
}

export interface ClaudePayload {
  max_tokens: number;
  model?: string;
  system?: Block[];
  tools?: Block[];
  messages: WireMessage[];
  stream?: boolean;
  [extra: string]: unknown;
}

export function wireTools(tools: ToolDecl[]): Block[] {
  return tools.map((t) => ({ name: t.name, description: t.description, input_schema: t.inputSchema }));
}

/** The hub's request body; the messages are already in wire form. */
export function buildClaudePayload(messages: WireMessage[], options: CompleteOptions = {}): ClaudePayload {
  const p: ClaudePayload = { max_tokens: options.maxTokens ?? 1024, messages: messages.map((m) => ({ ...m })) };
  if (options.model && options.model.trim()) p.model = options.model.trim();
  if (options.system) p.system = [{ type: "text", text: options.system, cache_control: { type: "ephemeral" } }];
  if (options.tools && options.tools.length > 0) {
    const t = wireTools(options.tools);
    t[t.length - 1] = { ...t[t.length - 1], cache_control: { type: "ephemeral" } };
    p.tools = t;
  }
  addBreakpoints(p);
  return p;
}

export const EGRESS_LIMIT = 524288;
const NOTICE_GAP_MS = 30000;
let lastNoticeAt = -Infinity;

export const mb = (bytes: number) => `${(bytes / 1048576).toFixed(2)} MB`;

/** Media inside a body: data URLs, then Base64 runs of 4096 characters or more. */
export function sniffMedia(body: string): { dataUrls: number; dataUrlChars: number; b64Runs: number; b64Chars: number } {
  let dataUrls = 0;
  let dataUrlChars = 0;
  const rest = body.replace(/data:[\w.+-]+\/[\w.+-]+;base64,[A-Za-z0-9+/=]+/g, (m) => {
    dataUrls += 1;
    dataUrlChars += m.length;
    return "";
  });
  let b64Runs = 0;
  let b64Chars = 0;
  for (const m of rest.matchAll(/[A-Za-z0-9+/=]{4096,}/g)) {
    b64Runs += 1;
    b64Chars += m[0].length;
  }
  return { dataUrls, dataUrlChars, b64Runs, b64Chars };
}

/** Logs and (at most once in 30 s) warns about a request over 512 KiB; it is sent anyway. */
export function checkEgressSize(where: string, bytes: number, body?: string, sanctioned?: "screenshot"): void {
  if (bytes <= EGRESS_LIMIT) return;
  const limits = `limit=${EGRESS_LIMIT} (${mb(EGRESS_LIMIT)})`;
  if (sanctioned === "screenshot") {
    console.info(`[egress-size] EXPECTED where=${where} bytes=${bytes} (${mb(bytes)}) ${limits} media=screenshot — a screenshot the model is meant to see`);
    return;
  }
  const media = body ? sniffMedia(body) : { dataUrls: 0, dataUrlChars: 0, b64Runs: 0, b64Chars: 0 };
  const mediaChars = media.dataUrlChars + media.b64Chars;
  console.warn(
    `[egress-size] OVERSIZE where=${where} bytes=${bytes} (${mb(bytes)}) ${limits} dataUrls=${media.dataUrls}/${media.dataUrlChars} ` +
      `b64Runs=${media.b64Runs}/${media.b64Chars} mediaShare=${bytes > 0 ? Math.round((mediaChars / bytes) * 100) : 0}% ` +
      "— this request is likely to time out (the 4.5 MB ones returned HTTP 504 at 61 s)",
  );
  const now = Date.now();
  if (now - lastNoticeAt < NOTICE_GAP_MS) return;
  lastNoticeAt = now;
  const text =
    mediaChars > 0
      ? `This request is ${mb(bytes)} — ${mb(mediaChars)} of it is ${media.dataUrls === 0 ? "attachment data" : "image data"} that the model cannot read. It will probably time out. Please report it (#834).`
      : `This request is ${mb(bytes)}, well over the ${mb(EGRESS_LIMIT)} that sends reliably. It may time out.`;
  toast(text, 6000, { important: true });
}

/** Forgets when the last size notice was shown (tests). */
function resetEgressNotice(): void {
  lastNoticeAt = -Infinity;
}

export const utf8Bytes = (s: string) => new TextEncoder().encode(s).length;

// What tests may reset or replace here; they take it from ./wire.test-support.
declare global {
  interface HalmTestSeams {
    "ai/wire": { resetEgressNotice: typeof resetEgressNotice };
  }
}
testSeams("ai/wire", { resetEgressNotice });
