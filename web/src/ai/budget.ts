// The request budget: every adapter's messages are trimmed, oldest first, to
// fit the model's context window, and the model is told in-band what went.

import type { ChatMessage, CompleteOptions, ModelAdapter } from "./types";
import { sniffMedia } from "./wire";

export const DEFAULT_CONTEXT_WINDOW = 200_000;
export const REPLY_RESERVE = 2048;
export const TRIM_MARKER = "[history-trimmed]";
const PER_MESSAGE = 8;
const PER_IMAGE = 1600;

/** The exact reading: media payloads cut out first, then the rest counted by code point. */
function estimateWithMedia(text: string): number {
  const media = sniffMedia(text);
  const mediaChars = media.dataUrlChars + media.b64Chars;
  const rest = text.replace(/data:[\w.+-]+\/[\w.+-]+;base64,[A-Za-z0-9+/=]+/g, "").replace(/[A-Za-z0-9+/=]{4096,}/g, "");
  let ascii = 0;
  let other = 0;
  for (const ch of rest) {
    if (ch.charCodeAt(0) < 128) ascii += 1;
    else other += 1;
  }
  return Math.ceil(mediaChars / 1.15 + ascii / 3.2 + other * 1.5);
}

const B64_RUN = 4096;
const B64 = new Uint8Array(128);
for (const ch of "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") B64[ch.charCodeAt(0)] = 1;
const isB64 = (c: number) => c < 128 && B64[c] === 1;

/** Whether the text holds a run of 4,096 Base64 characters: any such run covers a multiple of 2,048, so only those are probed. */
function hasBase64Run(text: string): boolean {
  const n = text.length;
  for (let p = B64_RUN / 2 - 1; p < n; p += B64_RUN / 2) {
    if (!isB64(text.charCodeAt(p))) continue;
    let lo = p;
    let hi = p;
    while (lo > 0 && isB64(text.charCodeAt(lo - 1))) lo -= 1;
    while (hi + 1 < n && hi - lo + 1 < B64_RUN && isB64(text.charCodeAt(hi + 1))) hi += 1;
    if (hi - lo + 1 >= B64_RUN) return true;
    p = hi;
  }
  return false;
}

// Every round of a long run estimates its whole conversation, so the common
// case (no media) is one plain scan over char codes; text that may hold a data
// URL or a Base64 run takes the exact, slower reading.
export function estimateTokens(text: string): number {
  if (!text) return 0;
  if (text.indexOf("data:") >= 0 || (text.length >= B64_RUN && hasBase64Run(text))) return estimateWithMedia(text);
  let nonAsciiUnits = 0;
  let pairs = 0;
  const n = text.length;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c < 128) continue;
    nonAsciiUnits += 1;
    if ((c & 0xfc00) === 0xd800 && i + 1 < n && (text.charCodeAt(i + 1) & 0xfc00) === 0xdc00) {
      nonAsciiUnits += 1;
      pairs += 1;
      i += 1;
    }
  }
  return Math.ceil((n - nonAsciiUnits) / 3.2 + (nonAsciiUnits - pairs) * 1.5);
}

const encoder = new TextEncoder();
let scratch = new Uint8Array(1 << 16);
/** UTF-8 length, by the platform's encoder into a reused buffer. */
export function utf8Length(text: string): number {
  if (scratch.length < text.length * 3) scratch = new Uint8Array(text.length * 3);
  return encoder.encodeInto(text, scratch).written;
}

/** A message's own text, estimated once: the loop fits the same conversation every round. */
const textTokenCache = new WeakMap<ChatMessage, { content: string; tokens: number }>();
function textTokensOf(m: ChatMessage): number {
  const hit = textTokenCache.get(m);
  if (hit && hit.content === m.content) return hit.tokens;
  const tokens = estimateTokens(m.content);
  textTokenCache.set(m, { content: m.content, tokens });
  return tokens;
}

function latestMediaIndex(messages: ChatMessage[]): number {
  let idx = -1;
  messages.forEach((m, i) => {
    if (m.mediaBlocks && m.mediaBlocks.length > 0) idx = i;
  });
  return idx;
}

export function messageCost(m: ChatMessage, isLatestMedia: boolean): number {
  return messageCostWith(m, isLatestMedia, estimateTokens(m.content));
}

function messageCostWith(m: ChatMessage, isLatestMedia: boolean, textTokens: number): number {
  let c = PER_MESSAGE + textTokens;
  for (const t of m.toolCalls ?? []) c += PER_MESSAGE + estimateTokens(t.name) + estimateTokens(JSON.stringify(t.input ?? {}));
  if (isLatestMedia) c += PER_IMAGE * (m.mediaBlocks?.length ?? 0);
  return c;
}

export function totalCost(messages: ChatMessage[], o: CompleteOptions): number {
  const media = latestMediaIndex(messages);
  let t = estimateTokens(o.system ?? "") + (o.tools?.length ? estimateTokens(JSON.stringify(o.tools)) : 0);
  messages.forEach((m, i) => (t += messageCost(m, i === media)));
  return t;
}

function markerText(what: string, bytes: number, tokens: number): string {
  return (
    `${TRIM_MARKER} ${what} (${bytes} bytes, ≈${tokens} tokens) was dropped from this conversation to fit the model's context window. ` +
    "Everything after it is intact. If you need it, ask for it again — narrower: one item, one field, or a smaller range."
  );
}

/** The messages trimmed to the ceiling (system, tools and the live user turn are never touched). */
export function fitToBudget(messages: ChatMessage[], o: CompleteOptions, contextWindow = DEFAULT_CONTEXT_WINDOW): ChatMessage[] {
  return fitRequest(messages, o, contextWindow).messages;
}

/** The trimmed messages with their estimate. Each message is costed once; a drop adjusts the total. */
export function fitRequest(messages: ChatMessage[], o: CompleteOptions, contextWindow = DEFAULT_CONTEXT_WINDOW): { messages: ChatMessage[]; estimate: number } {
  const ceiling = Math.floor(contextWindow * 0.9) - (o.maxTokens ?? REPLY_RESERVE);
  const base = estimateTokens(o.system ?? "") + (o.tools?.length ? estimateTokens(JSON.stringify(o.tools)) : 0);
  const media = latestMediaIndex(messages);
  const textTokens = messages.map(textTokensOf);
  const costs = messages.map((m, i) => messageCostWith(m, i === media, textTokens[i]));
  const before = base + costs.reduce((s, c) => s + c, 0);
  if (before <= ceiling) return { messages, estimate: before };
  const out = messages.map((m) => ({ ...m }));
  let lastUser = -1;
  out.forEach((m, i) => {
    if (m.role === "user") lastUser = i;
  });
  const candidates: number[] = [];
  out.forEach((m, i) => {
    if (m.role === "tool_result") candidates.push(i);
  });
  out.forEach((m, i) => {
    if (m.role !== "tool_result" && i < lastUser) candidates.push(i);
  });
  const names = new Map<string, string>();
  for (const m of messages) for (const c of m.toolCalls ?? []) if (!names.has(c.id)) names.set(c.id, c.name);
  let total = before;
  let dropped = 0;
  let toolResults = 0;
  let turns = 0;
  let droppedBytes = 0;
  for (const i of candidates) {
    if (total <= ceiling) break;
    const m = out[i];
    if (m.content.startsWith(TRIM_MARKER)) continue;
    const bytes = utf8Length(m.content);
    const tokens = textTokens[i];
    if (m.role === "tool_result") {
      const name = m.toolCallId === undefined ? undefined : names.get(m.toolCallId);
      out[i] = { role: "tool_result", toolCallId: m.toolCallId, content: markerText(name ? `the result of ${name}` : "the result of an earlier tool call", bytes, tokens) };
      toolResults += 1;
    } else {
      out[i] = {
        role: m.role,
        content: markerText(`an earlier ${m.role} turn`, bytes, tokens),
        ...(m.toolCalls ? { toolCalls: m.toolCalls.map((c) => ({ id: c.id, name: c.name, input: {} })) } : {}),
      };
      turns += 1;
    }
    dropped += 1;
    droppedBytes += bytes;
    // A message that carried the live pictures moves them to an earlier one: cost everything again.
    if (m.mediaBlocks?.length) total = totalCost(out, o);
    else {
      const cost = messageCost(out[i], false);
      total += cost - costs[i];
      costs[i] = cost;
    }
  }
  if (total <= ceiling)
    console.info(
      `[request-budget] TRIMMED est=${before}→${total} tokens ceiling=${ceiling} dropped=${dropped} (tool_results=${toolResults} turns=${turns}, ${droppedBytes} bytes) — oldest first; system, tools and the live user turn untouched; the model was told in-band`,
    );
  else
    console.warn(
      `[request-budget] OVER est=${before}→${total} tokens ceiling=${ceiling} dropped=${dropped} — nothing left to trim but the system prompt, the tools and the live user turn; sending anyway`,
    );
  return { messages: out, estimate: total };
}

/** The adapter with its messages trimmed before each call. */
export function withRequestBudget(a: ModelAdapter): ModelAdapter {
  const win = () => a.contextWindow ?? DEFAULT_CONTEXT_WINDOW;
  const wrapped: ModelAdapter = Object.create(a) as ModelAdapter;
  wrapped.complete = (messages, o = {}) => a.complete(fitToBudget(messages, o, win()), o);
  if (a.completeWithTools) {
    const cwt = a.completeWithTools.bind(a);
    wrapped.completeWithTools = (messages, o = {}) => cwt(fitToBudget(messages, o, win()), o);
  }
  return wrapped;
}
