// The user's reply to a proposed outline: approve, discard, or an instruction
// that revises it. Only the user's own text reaches this; model output never does.

export type ReplyDecision = { kind: "approve" } | { kind: "discard" } | { kind: "revise"; instruction: string };

const CLOSING = "[.!?…]*";
const DISCARD_PHRASES = ["no", "nope", "nah", "discard", "dont", "don't", "do not", "forget it", "drop it", "never mind", "nevermind", "throw it away", "throw this away", "discard it", "discard this"];
const DISCARD_TAILS = ["thanks", "thank you", "please", "it", "this"];
const AFFIRM_PHRASES = ["yes", "yep", "yeah", "yup", "confirm", "confirmed", "do it", "go ahead", "ok", "okay", "sure", "proceed", "please do", "affirmative"];
const AFFIRM_TAILS = ["please", "do", "it", "go ahead", "now"];
const NEGATIONS = ["no", "nope", "nah", "cancel", "cancelled", "canceled", "stop", "never mind", "nevermind", "abort", "dont", "don't", "do not", "forget it", "drop it"];

const alt = (xs: string[]) => xs.map((x) => x.replace(/[.*+?^${}()|[\]\\]/g, "\\$&").replace(/ /g, "\\s+")).join("|");
const DISCARD = new RegExp(`^(?:${alt(DISCARD_PHRASES)})(?:[\\s,]+(?:${alt(DISCARD_TAILS)}))?\\s*${CLOSING}$`);
const AFFIRM = new RegExp(`^(?:${alt(AFFIRM_PHRASES)})(?:[\\s,]+(?:${alt(AFFIRM_TAILS)}))?\\s*${CLOSING}$`);
const NEGATION = new RegExp(`(?:^|[^a-z'])(?:${alt(NEGATIONS)})(?=$|[^a-z'])`);

export function classifyReply(reply: string): ReplyDecision {
  const text = reply.trim().toLowerCase().replace(/’/g, "'");
  if (text === "run research") return { kind: "approve" };
  if (DISCARD.test(text)) return { kind: "discard" };
  if (AFFIRM.test(text) && !NEGATION.test(text)) return { kind: "approve" };
  return { kind: "revise", instruction: reply.trim() };
}

/** Standing proposals expire after this long. */
export const PROPOSAL_LIFETIME_MS = 10 * 60 * 1000;

/**
 * Tries base, base-2, base-3 … (up to 20 names); only a failure saying the name
 * is taken moves on, any other failure stands.
 */
export async function withNumberedName<T>(base: string, attempt: (name: string) => Promise<T>): Promise<{ name: string; value: T }> {
  let last: unknown;
  for (let i = 1; i <= 20; i++) {
    const name = i === 1 ? base : `${base}-${i}`;
    try {
      return { name, value: await attempt(name) };
    } catch (e) {
      const msg = e instanceof Error ? e.message : String(e);
      if (!/already exists|exists|not empty|already contain/i.test(msg)) throw e;
      last = e;
    }
  }
  throw last instanceof Error ? last : new Error(String(last));
}

export interface SweepSection {
  id: string;
  order: number;
  dependsOn: string[];
  disabled: boolean;
  status: string;
}

const RUNNABLE = new Set(["pending", "failed", "stale"]);
const SATISFIES = new Set(["ready", "drafted", "validating", "stale"]);

/**
 * The research sweep's order: passes over the sections in `order`; a section runs
 * once everything it depends on is done enough; passes repeat until nothing more
 * can run. `run` answers the section's status afterwards.
 */
export async function sweep(
  sections: SweepSection[],
  run: (id: string) => Promise<string>,
  cancelled: () => boolean = () => false,
): Promise<{ ran: string[]; blocked: string[]; skipped: string[]; cancelled: boolean }> {
  const ordered = [...sections].sort((a, b) => a.order - b.order);
  const status = new Map(ordered.map((s) => [s.id, s.status]));
  const skipped = ordered.filter((s) => s.disabled || !RUNNABLE.has(s.status)).map((s) => s.id);
  const todo = ordered.filter((s) => !s.disabled && RUNNABLE.has(s.status));
  const ran: string[] = [];
  let progress = true;
  while (progress && todo.length) {
    progress = false;
    for (const s of [...todo]) {
      if (cancelled()) return { ran, blocked: todo.map((t) => t.id), skipped, cancelled: true };
      if (!s.dependsOn.every((d) => SATISFIES.has(status.get(d) ?? "missing"))) continue;
      todo.splice(todo.indexOf(s), 1);
      status.set(s.id, await run(s.id));
      ran.push(s.id);
      progress = true;
    }
  }
  return { ran, blocked: todo.map((t) => t.id), skipped, cancelled: false };
}
