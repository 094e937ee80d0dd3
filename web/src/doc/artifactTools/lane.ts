// The generation lane: a whole HTML document from the Intelligent model,
// asked for in segments so that a stream cut by the server's time limit is
// continued where it stopped instead of starting over.

import { looksClosed } from "../../artifacts/regions";

export interface LaneModel {
  complete(req: { system?: string; messages: { role: "user" | "assistant"; content: string }[]; maxTokens?: number }): AsyncIterable<string>;
}

export const LANE_LIMITS = {
  segments: 6,
  totalChars: 400_000,
  degenerateRetries: 2,
  minGrowth: 8,
  anchorChars: 600,
  backtrackWindow: 800,
  maxTokens: 16_384,
};

export type LaneResult =
  | { ok: true; html: string; incomplete: boolean; segments: number }
  | { ok: false; error: string; segments: number };

/** Removes code fences around a document. */
export function stripFences(text: string): string {
  let t = text.trim();
  const open = /^```[a-zA-Z0-9_-]*\s*\n/.exec(t);
  if (open) t = t.slice(open[0].length);
  t = t.replace(/\n?```\s*$/, "");
  return t;
}

const startsDocument = (s: string) => /^\s*(?:```[a-z]*\s*)?<!doctype\s+html/i.test(s);

/** Joins a continuation to the text so far, dropping the longest overlap. */
export function joinContinuation(acc: string, seg: string): string {
  const max = Math.min(acc.length, seg.length);
  const leadingSpace = /^\s/.test(seg);
  for (let k = max; k >= 1; k--) {
    if (k < 8 && !leadingSpace) break;
    if (acc.endsWith(seg.slice(0, k))) return acc + seg.slice(k);
  }
  return acc + seg;
}

/** Rewinds a cut text to the last ";" or ">" inside the window when its tail is mid-tag or mid-string. */
export function rewindCut(text: string, windowChars = LANE_LIMITS.backtrackWindow): string {
  const from = Math.max(0, text.length - windowChars);
  const at = Math.max(text.lastIndexOf(";"), text.lastIndexOf(">"));
  if (at < from) return text;
  const tail = text.slice(at + 1);
  const odd = (ch: string) => (tail.split(ch).length - 1) % 2 === 1;
  if (tail.includes("<") || odd('"') || odd("'") || odd("`")) return text.slice(0, at + 1);
  return text;
}

function continuePrompt(acc: string): string {
  return (
    "The generation was cut mid-stream by a ~60-second server limit. Output ONLY the exact next characters of the document, " +
    "continuing precisely where it stopped — no preamble, no repetition of what is already written, no code fences. " +
    `The document so far ends with these last ${Math.min(acc.length, LANE_LIMITS.anchorChars)} characters:\n\n` +
    acc.slice(-LANE_LIMITS.anchorChars)
  );
}

async function readSegment(model: LaneModel, req: Parameters<LaneModel["complete"]>[0], cap: number): Promise<{ text: string; failed: boolean }> {
  let text = "";
  try {
    for await (const chunk of model.complete(req)) {
      text += chunk;
      if (text.length > cap) break;
    }
    return { text, failed: false };
  } catch {
    return { text, failed: true };
  }
}

export async function runLane(model: LaneModel, system: string, user: string): Promise<LaneResult> {
  let acc = "";
  let segments = 0;
  let degenerate = 0;
  let rewinds = 0;
  while (segments < LANE_LIMITS.segments) {
    const messages =
      segments === 0 || acc === ""
        ? [{ role: "user" as const, content: user }]
        : [
            { role: "user" as const, content: user },
            { role: "assistant" as const, content: acc.slice(-LANE_LIMITS.anchorChars) },
            { role: "user" as const, content: continuePrompt(acc) },
          ];
    const { text: seg } = await readSegment(model, { system, messages, maxTokens: LANE_LIMITS.maxTokens }, LANE_LIMITS.totalChars);
    segments++;
    const before = acc.length;
    // A continuation that starts the document again is a restart.
    if (acc === "" || startsDocument(seg)) acc = seg;
    else acc = joinContinuation(acc, seg);
    if (acc.length > LANE_LIMITS.totalChars) acc = acc.slice(0, LANE_LIMITS.totalChars);
    if (looksClosed(stripFences(acc))) return { ok: true, html: stripFences(acc), incomplete: false, segments };
    if (acc.length - before < LANE_LIMITS.minGrowth && before > 0) {
      if (++degenerate > LANE_LIMITS.degenerateRetries) break;
    }
    if (acc.length >= LANE_LIMITS.totalChars) break;
    if (rewinds < 3) {
      const r = rewindCut(acc);
      if (r !== acc) {
        acc = r;
        rewinds++;
      }
    }
  }
  const text = stripFences(acc);
  if (!text.trim()) return { ok: false, error: "The model returned nothing. Try again, or switch the Intelligent model in Settings → AI.", segments };
  if (/<!doctype\s+html|<html[\s>]|<body[\s>]/i.test(text)) return { ok: true, html: text, incomplete: true, segments };
  return { ok: false, error: "The model replied with prose instead of an HTML document. Try again, or say more specifically what the page should show.", segments };
}
