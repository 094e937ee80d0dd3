// Semantic selection: the language model picks the slides that match an
// instruction. Only the first JSON array of its answer is read and only slide
// numbers of the deck are kept.

import type { Deck } from "../../deck";
import { slidePlainText } from "../../deck";
import { matchBracket } from "./accept";
import { SEMANTIC_LIMIT, SEMANTIC_SYSTEM } from "./prompts";

/** The model seam: one completion of a system prompt and a user message. */
export interface CompletionModel {
  complete(req: { system: string; user: string; maxTokens: number }): Promise<string>;
}

export const SEMANTIC_FAILED = "Semantic selection failed.";

export function deckLines(deck: Deck): string {
  let out = "";
  for (let i = 0; i < deck.slides.length; i++) {
    const line = `Slide ${i + 1}: ${slidePlainText(deck.slides[i]!, i + 1).replace(/\s+/g, " ").trim()}\n`;
    if (out.length + line.length >= SEMANTIC_LIMIT) break;
    out += line;
  }
  return out.trimEnd();
}

export const semanticUserMessage = (deck: Deck, instruction: string) => `DECK:\n${deckLines(deck)}\n\nINSTRUCTION:\n${instruction}`;

/** Hits (0-based slide indexes) from the answer, sorted by slide. */
export function readSemanticAnswer(answer: string, slideCount: number): { slide: number; score: number; why?: string }[] {
  const text = answer.replace(/```[a-zA-Z]*\s*/g, "").replace(/```/g, "");
  const at = text.indexOf("[");
  if (at < 0) throw new Error(SEMANTIC_FAILED);
  const arr = matchBracket(text, at);
  let v: unknown;
  try {
    v = arr ? JSON.parse(arr) : undefined;
  } catch {
    v = undefined;
  }
  if (!Array.isArray(v)) throw new Error(SEMANTIC_FAILED);
  const seen = new Set<number>();
  const hits: { slide: number; score: number; why?: string }[] = [];
  for (const e of v) {
    if (!e || typeof e !== "object") continue;
    const n = (e as { slide?: unknown }).slide;
    if (typeof n !== "number" || !Number.isInteger(n) || n < 1 || n > slideCount || seen.has(n)) continue;
    seen.add(n);
    const raw = (e as { score?: unknown }).score;
    const score = typeof raw === "number" && Number.isFinite(raw) ? Math.max(0, Math.min(1, raw)) : 0.6;
    const why = (e as { why?: unknown }).why;
    hits.push({ slide: n - 1, score, ...(typeof why === "string" && why ? { why } : {}) });
  }
  return hits.sort((a, b) => a.slide - b.slide);
}

export async function semanticSelect(model: CompletionModel, deck: Deck, instruction: string) {
  const answer = await model.complete({ system: SEMANTIC_SYSTEM, user: semanticUserMessage(deck, instruction), maxTokens: 2048 });
  return readSemanticAnswer(answer, deck.slides.length);
}
