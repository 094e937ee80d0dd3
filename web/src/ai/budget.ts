// The request budget: every adapter's messages are trimmed, oldest first, to
// fit the model's context window, and the model is told in-band what went.

import type { ChatMessage, CompleteOptions, ModelAdapter } from "./types";
import { sniffMedia } from "./wire";

export const DEFAULT_CONTEXT_WINDOW = 200_000;
export const REPLY_RESERVE = 2048;
export const TRIM_MARKER = "[history-trimmed]";
const PER_MESSAGE = 8;
const PER_IMAGE = 1600;

export function estimateTokens(text: string): number {
  if (!text) return 0;
  const media = sniffMedia(text);
  const mediaChars = media.dataUrlChars + media.b64Chars;
  let rest = text.replace(/data:[\w.+-]+\/[\w.+-]+;base64,[A-Za-z0-9+/=]+/g, "").replace(/[A-Za-z0-9+/=]{4096,}/g, "");
  let ascii = 0;
  let other = 0;
  for (const ch of rest) {
    if (ch.charCodeAt(0) < 128) ascii += 1;
    else other += 1;
  }
  rest = "";
  return Math.ceil(mediaChars / 1.15 + ascii / 3.2 + other * 1.5);
}

function latestMediaIndex(messages: ChatMessage[]): number {
  let idx = -1;
  messages.forEach((m, i) => {
    if (m.mediaBlocks && m.mediaBlocks.length > 0) idx = i;
  });
  return idx;
}

export function messageCost(m: ChatMessage, isLatestMedia: boolean): number {
  let c = PER_MESSAGE + estimateTokens(m.content);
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
  const ceiling = Math.floor(contextWindow * 0.9) - (o.maxTokens ?? REPLY_RESERVE);
  const before = totalCost(messages, o);
  if (before <= ceiling) return messages;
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
  const callName = (id: string | undefined) => {
    for (const m of messages) for (const c of m.toolCalls ?? []) if (c.id === id) return c.name;
    return null;
  };
  let total = before;
  let dropped = 0;
  let toolResults = 0;
  let turns = 0;
  let droppedBytes = 0;
  for (const i of candidates) {
    if (total <= ceiling) break;
    const m = out[i];
    if (m.content.startsWith(TRIM_MARKER)) continue;
    const bytes = new TextEncoder().encode(m.content).length;
    const tokens = estimateTokens(m.content);
    if (m.role === "tool_result") {
      const name = callName(m.toolCallId);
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
    total = totalCost(out, o);
  }
  if (total <= ceiling)
    console.info(
      `[request-budget] TRIMMED est=${before}→${total} tokens ceiling=${ceiling} dropped=${dropped} (tool_results=${toolResults} turns=${turns}, ${droppedBytes} bytes) — oldest first; system, tools and the live user turn untouched; the model was told in-band`,
    );
  else
    console.warn(
      `[request-budget] OVER est=${before}→${total} tokens ceiling=${ceiling} dropped=${dropped} — nothing left to trim but the system prompt, the tools and the live user turn; sending anyway`,
    );
  return out;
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
