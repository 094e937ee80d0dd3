// The turn's numeric limits: rounds, model-call retries and tool-result sizes.

import { statusInText } from "../../ai/errors";
import type { ChatMessage } from "../../ai/types";

export const DEFAULT_RUN_INPUT_TOKEN_CAP = 400_000;
export const MIN_ITERATIONS = 20;
export const ITERATION_HEADROOM = 5;
export const MAX_NAMED_PAGES = 60;
export const VERIFY_ROUNDS = 2;
export const VERIFY_EXTRA_ROUNDS = 4;
/** The most files an artifact's build plan holds. */
export const ARTIFACT_PLAN_FILE_LIMIT = 24;
/** Rounds a successful artifact plan adds beyond one per planned file (the shell, a check, the answer). */
export const ARTIFACT_PLAN_EXTRA_ROUNDS = 4;

/**
 * The rounds a run's artifact plans add: one per file of the largest plan
 * that succeeded (capped at the plan limit), plus four; none without one.
 */
export function artifactPlanRounds(largestPlanFiles: number): number {
  if (largestPlanFiles <= 0) return 0;
  return Math.min(largestPlanFiles, ARTIFACT_PLAN_FILE_LIMIT) + ARTIFACT_PLAN_EXTRA_ROUNDS;
}

export const MODEL_ATTEMPTS = 2;
export const RETRY_BASE_MS = 1000;
export const RETRY_MAX_MS = 30_000;
export const RETRY_AFTER_JITTER = 0.3;

export const RESULT_LIMIT = 131_072;
export const RUN_RESULT_LIMIT = 1_048_576;

const SIZED = /(\d+)(?:\s*[-–]\s*(\d+))?\s+(?:section\s+headings?|sections?|printable\s+pages?|pages?)\b/gi;

/** max(20, N + 5), N the largest page or section count the conversation names (capped at 60). */
export function iterationLimit(messages: readonly ChatMessage[]): number {
  let n = 0;
  for (const m of messages) {
    for (const hit of m.content.matchAll(SIZED)) {
      const a = Number(hit[1]);
      const b = hit[2] === undefined ? a : Number(hit[2]);
      n = Math.max(n, a, b);
    }
  }
  return Math.max(MIN_ITERATIONS, Math.min(n, MAX_NAMED_PAGES) + ITERATION_HEADROOM);
}

// ---- retrying a model call

const NETWORKISH = [
  /load failed/i,
  /failed to fetch/i,
  /timed? ?out|timeout/i,
  /connection (?:refused|reset)|econnrefused|econnreset/i,
  /dns|enotfound|eai_again|name resolution|could not resolve/i,
  /error sending request/i,
  /tcp connect/i,
  /stream (?:reset|closed)/i,
];
const NEVER = /invalid_grant|unauthori[sz]ed|forbidden/i;

function statusOf(e: unknown, message: string): number | undefined {
  const s = (e as { status?: unknown } | null)?.status;
  if (typeof s === "number") return s;
  const inText = statusInText(message);
  return inText > 0 ? inText : undefined;
}

export const errorMessage = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** A rate limit: the text says "(HTTP 429)", or the error carries the status (the hub replaces its text). */
export const isRateLimited = (e: unknown) => errorMessage(e).includes("(HTTP 429)") || (e as { status?: unknown } | null)?.status === 429;

/** Whether a failed model call is worth one more attempt. */
export function isRetryable(e: unknown): boolean {
  const message = errorMessage(e);
  if (NEVER.test(message)) return false;
  if ((e as { transient?: unknown } | null)?.transient === false) return false;
  const status = statusOf(e, message);
  if (status !== undefined && (status === 0 || status === 408 || status === 425 || status === 429 || status >= 500)) return true;
  return NETWORKISH.some((r) => r.test(message));
}

/** The wait before the next attempt: doubling with jitter, or the server's retry-after; never over 30 s. */
export function retryDelayMs(e: unknown, failedAttempt: number, random: () => number = Math.random): number {
  const after = /\[retry-after=(\d+(?:\.\d+)?)\]/.exec(errorMessage(e));
  const carried = (e as { retryAfterSec?: unknown } | null)?.retryAfterSec;
  const n = after ? Number(after[1]) : typeof carried === "number" ? carried : 0;
  let delay: number;
  if (n > 0) delay = Math.min(n * 1000, RETRY_MAX_MS) * (1 + random() * RETRY_AFTER_JITTER);
  else {
    const base = RETRY_BASE_MS * 2 ** (failedAttempt - 1);
    delay = base + random() * base;
  }
  // The jitter is added after the server's own cap; clamping last keeps the promise of 30 s.
  return Math.round(Math.min(delay, RETRY_MAX_MS));
}

// ---- cutting tool results

export interface CutResult {
  text: string;
  cut: boolean;
}

const MB = (bytes: number) => (bytes / RUN_RESULT_LIMIT).toFixed(2);

/** A result kept within its allowance: min(131,072, what the run has left of 1,048,576). */
export function cutToolResult(tool: string, text: string, runUsed: number): CutResult {
  const left = Math.max(0, RUN_RESULT_LIMIT - runUsed);
  const allowance = Math.min(RESULT_LIMIT, left);
  if (text.length <= allowance) return { text, cut: false };
  let keep = allowance;
  const last = text.charCodeAt(keep - 1);
  if (keep > 0 && last >= 0xd800 && last <= 0xdbff) keep -= 1;
  const bytes = new TextEncoder().encode(text).length;
  const why = allowance === RESULT_LIMIT ? `the per-result limit is ${MB(RESULT_LIMIT)} MB` : `this run has spent its ${MB(RUN_RESULT_LIMIT)} MB tool-result budget`;
  const notice =
    `[tool-result-truncated] ${tool} returned ${bytes} bytes (${MB(bytes)} MB); ${keep} shown, ${text.length - keep} truncated — ${why}. ` +
    "If you need the rest, ask for it in pieces: a narrower query, one item at a time, or a specific field rather than the whole record.";
  console.warn(`[egress-size] TRUNCATED where=tool_result tool=${tool} chars=${text.length} bytes=${bytes} kept=${keep} run_used=${runUsed}`);
  return { text: `${text.slice(0, keep)}\n\n${notice}`, cut: true };
}
