// The page's conversation memory: one JSON line per message in the page's
// conversation file, and the agents' context caches. Without the shell both
// are kept in memory.

import type { ChatMessage } from "../ai/types";
import { isShell } from "../core/shell";
import { agentContextAppend, agentContextClear, agentContextTail, conversationAppend, conversationTail, conversationTruncate } from "../commands/conversation";
import { testSeams } from "../core/testSeams";

export const CONVERSATION_KEEP = 400;
export const CONVERSATION_TRUNCATE_AT = 410;
export const HISTORY_LINES = 50;
export const SESSION_IDLE_MS = 30 * 60 * 1000;
export const CONTEXT_TAIL_BYTES = 5_000;
export const MEMORY_TURNS = 10;
export const NOT_COMPLETED = "I didn't complete this request — nothing was produced.";

export type TurnKind = "reply" | "ask" | "answer" | "silent" | "error" | "cancelled";

export interface Turn {
  kind: TurnKind;
  reply: string;
  receipts: string[];
  verdicts: string[];
}

export interface ConversationLine {
  role: "user" | "assistant" | "marker";
  reply: string;
  ts: number;
  startedAt?: number;
  runId?: string;
  kind?: TurnKind;
  receipts?: string[];
  verdicts?: string[];
  effect?: string | null;
}

/** A stored line; older lines carry `content` where newer ones carry `reply`. */
export function parseLine(text: string): ConversationLine | null {
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (!v || typeof v !== "object") return null;
  const o = v as Record<string, unknown>;
  const role = o.role;
  if (role !== "user" && role !== "assistant" && role !== "marker") return null;
  const reply = typeof o.reply === "string" ? o.reply : typeof o.content === "string" ? o.content : "";
  const ts = typeof o.ts === "number" ? o.ts : 0;
  return { ...(o as object), role, reply, ts } as ConversationLine;
}

/** Where conversation lines and context text are kept. */
export interface ConversationBackend {
  append(pageId: string, line: string): Promise<void>;
  tail(pageId: string, maxLines: number): Promise<string[]>;
  truncate(pageId: string, keep: number): Promise<void>;
  contextAppend(name: string, text: string): Promise<void>;
  contextTail(name: string, maxBytes: number): Promise<string>;
  contextClear(name: string): Promise<void>;
}

export function memoryBackend(): ConversationBackend {
  const pages = new Map<string, string[]>();
  const ctx = new Map<string, string>();
  return {
    append: async (p, l) => void pages.set(p, [...(pages.get(p) ?? []), l]),
    tail: async (p, n) => (pages.get(p) ?? []).slice(-n),
    truncate: async (p, keep) => void pages.set(p, (pages.get(p) ?? []).slice(-keep)),
    contextAppend: async (n, t) => void ctx.set(n, (ctx.get(n) ?? "") + t),
    contextTail: async (n, max) => {
      const bytes = new TextEncoder().encode(ctx.get(n) ?? "");
      return new TextDecoder().decode(bytes.slice(Math.max(0, bytes.length - max)));
    },
    contextClear: async (n) => void ctx.delete(n),
  };
}

export const coreBackend: ConversationBackend = {
  append: async (p, l) => void (await conversationAppend(p, l)),
  tail: (p, n) => conversationTail(p, n),
  truncate: async (p, keep) => void (await conversationTruncate(p, keep)),
  contextAppend: async (n, t) => void (await agentContextAppend(n, t)),
  contextTail: (n, max) => agentContextTail(n, max),
  contextClear: async (n) => void (await agentContextClear(n)),
};

const fallback = memoryBackend();
let override: ConversationBackend | null = null;

/** Tests put their own backend in place; null restores the default. */
function setConversationBackend(b: ConversationBackend | null): void {
  override = b;
}

function backend(): ConversationBackend {
  return override ?? (isShell() ? coreBackend : fallback);
}

/** Runs on the chosen backend; a failure is logged and the memory copy is used instead. */
async function withFallback<T>(what: string, f: (b: ConversationBackend) => Promise<T>): Promise<T> {
  const b = backend();
  try {
    return await f(b);
  } catch (e) {
    if (b === fallback) throw e;
    console.warn(`[conversationCache] ${what} failed — kept in memory:`, e instanceof Error ? e.message : String(e));
    return f(fallback);
  }
}

/** Appends a prompt door's turn: the user line, then the assistant line one millisecond later. */
export async function appendTurn(pageId: string, t: { prompt: string; runId: string; startedAt: number; turn: Turn; effect?: string | null }, now = Date.now()): Promise<void> {
  const user: ConversationLine = { role: "user", reply: t.prompt, ts: now, startedAt: t.startedAt, runId: t.runId };
  const assistant: ConversationLine = {
    role: "assistant",
    kind: t.turn.kind,
    reply: t.turn.reply,
    ts: now + 1,
    receipts: t.turn.receipts,
    verdicts: t.turn.verdicts,
    effect: t.effect ?? null,
    runId: t.runId,
  };
  await withFallback("append", async (b) => {
    await b.append(pageId, JSON.stringify(user));
    await b.append(pageId, JSON.stringify(assistant));
    const lines = await b.tail(pageId, CONVERSATION_TRUNCATE_AT + 1);
    if (lines.length > CONVERSATION_TRUNCATE_AT) await b.truncate(pageId, CONVERSATION_KEEP);
  });
}

/** The page's lines (at most `n`), parsed; unreadable lines are skipped. */
export async function readLines(pageId: string, n = HISTORY_LINES): Promise<ConversationLine[]> {
  const raw = await withFallback("tail", (b) => b.tail(pageId, n));
  return raw.map(parseLine).filter((l): l is ConversationLine => l !== null);
}

/** The history for a new turn on a page; an idle page starts a new session. */
export async function historyFor(pageId: string, now = Date.now()): Promise<ChatMessage[]> {
  const lines = await readLines(pageId, HISTORY_LINES);
  const last = lines.at(-1);
  if (!last) return [];
  if (now - last.ts > SESSION_IDLE_MS) {
    if (!(last.role === "marker" && last.reply === "session-reset")) {
      await withFallback("append", (b) => b.append(pageId, JSON.stringify({ role: "marker", reply: "session-reset", ts: now })));
    }
    return [];
  }
  let from = 0;
  lines.forEach((l, i) => {
    if (l.role === "marker") from = i + 1;
  });
  const out: ChatMessage[] = [];
  for (const l of lines.slice(from)) {
    if (l.role === "user") out.push({ role: "user", content: l.reply });
    else if (l.role === "assistant") {
      const ok = l.kind === undefined || l.kind === "reply" || l.kind === "ask" || l.kind === "answer";
      if (ok) out.push({ role: "assistant", content: l.reply });
      else if (out.at(-1)?.role === "user") out.push({ role: "assistant", content: NOT_COMPLETED });
    }
  }
  return out;
}

let contextEnabled = true;
let contextMaxBytes = CONTEXT_TAIL_BYTES;

/** The AI settings' agent-context switch and byte limit. */
export function setContextLimits(l: { enabled: boolean; maxBytes: number }): void {
  contextEnabled = l.enabled;
  contextMaxBytes = Number.isFinite(l.maxBytes) && l.maxBytes > 0 ? Math.floor(l.maxBytes) : CONTEXT_TAIL_BYTES;
}

/** Appends a turn to an agent's context cache. */
export async function appendContext(name: string, prompt: string, reply: string): Promise<void> {
  if (!contextEnabled) return;
  const text = `## user\n${prompt}\n\n## assistant\n${reply}`.replace(/\s+$/, "") + "\n\n";
  await withFallback("context append", (b) => b.contextAppend(name, text));
}

/** Drops an agent's context cache (a finished chain's sub-run cache). */
export async function clearContext(name: string): Promise<void> {
  await withFallback("context clear", (b) => b.contextClear(name));
}

/** The agent's recent turns from its context cache. */
export async function contextHistory(name: string): Promise<ChatMessage[]> {
  if (!contextEnabled) return [];
  let tail = await withFallback("context tail", (b) => b.contextTail(name, contextMaxBytes));
  // A tail that starts inside a turn begins at the next whole turn.
  const at = tail.search(/^## user$/m);
  tail = at < 0 ? "" : tail.slice(at);
  const out: ChatMessage[] = [];
  const re = /^## (user|assistant)\n([\s\S]*?)(?=^## (?:user|assistant)$|(?![\s\S]))/gm;
  for (const m of tail.matchAll(re)) {
    const content = m[2].trim();
    if (content) out.push({ role: m[1] as "user" | "assistant", content });
  }
  return out;
}

// What tests may reset or replace here; they take it from ./conversation.test-support.
declare global {
  interface HalmTestSeams {
    "prompt/conversation": { setConversationBackend: typeof setConversationBackend };
  }
}
testSeams("prompt/conversation", { setConversationBackend });
