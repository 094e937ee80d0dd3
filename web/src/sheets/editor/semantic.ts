// Semantic selection: the language model picks the cells that match an
// instruction. Only the JSON array of its answer is read, and only references
// present in the grid are kept, so a wandering answer cannot point anywhere else.

import { formatRef, parseRef } from "../../workbook";
import type { SheetModel } from "./model";

/** The model seam: one completion of a system prompt and a user message. */
export interface SemanticModel {
  complete(req: { system: string; user: string; maxTokens: number }): Promise<string>;
}

export const SEMANTIC_SYSTEM = [
  "You select spreadsheet cells that match a user's instruction.",
  "",
  'You are given a GRID as "A1: value" lines and an INSTRUCTION. Return ONLY a JSON',
  "array of the matching cells, each:",
  '  { "ref": "<A1 cell ref>", "score": <0..1>, "why": "<short reason>" }',
  "",
  "Rules:",
  '- "ref" must be one of the A1 refs present in the GRID (exact, uppercase).',
  '- For row-level matches ("the overdue rows"), return the cells in those rows that carry the signal.',
  '- "score" is relevance 0..1; "why" is ≤ 12 words.',
  "- Return [] if nothing matches. Output ONLY the JSON array — no prose, no code fences.",
].join("\n");

export const GRID_LIMIT = 8000;
export const SEMANTIC_MAX_TOKENS = 2048;
export const NO_PROVIDER = "No AI provider configured. Open Settings → AI Models.";

/** "REF: value" lines of the non-empty shown values, row by row, stopping before 8,000 characters. */
export function gridText(m: SheetModel): { text: string; refs: Set<string> } {
  const cells = Object.keys(m.sheet.cells)
    .map((a1) => parseRef(a1))
    .filter((p): p is NonNullable<typeof p> => !!p)
    .sort((a, b) => a.row - b.row || a.col - b.col);
  let text = "";
  const refs = new Set<string>();
  for (const p of cells) {
    const v = m.shownText(p.row, p.col);
    if (v === "") continue;
    const line = `${formatRef(p.col, p.row)}: ${v}`;
    const next = text ? `${text}\n${line}` : line;
    if (next.length >= GRID_LIMIT) break;
    text = next;
    refs.add(formatRef(p.col, p.row));
  }
  return { text, refs };
}

/** The first bracket-matched JSON array of a text (code fences removed), or null. */
export function firstJsonArray(answer: string): unknown[] | null {
  const text = answer.replace(/```[a-zA-Z]*\n?/g, "");
  for (let start = text.indexOf("["); start >= 0; start = text.indexOf("[", start + 1)) {
    let depth = 0;
    let inString = false;
    for (let i = start; i < text.length; i++) {
      const ch = text[i];
      if (inString) {
        if (ch === "\\") i++;
        else if (ch === '"') inString = false;
      } else if (ch === '"') inString = true;
      else if (ch === "[") depth++;
      else if (ch === "]" && --depth === 0) {
        try {
          const v = JSON.parse(text.slice(start, i + 1));
          if (Array.isArray(v)) return v;
        } catch {
          /* not JSON: try the next bracket */
        }
        break;
      }
    }
  }
  return null;
}

export type SemanticHit = { ref: string; score: number; why?: string };

export function readHits(answer: string, refs: ReadonlySet<string>): SemanticHit[] {
  const arr = firstJsonArray(answer) ?? [];
  const hits: SemanticHit[] = [];
  for (const e of arr) {
    if (!e || typeof e !== "object") continue;
    const o = e as Record<string, unknown>;
    if (typeof o.ref !== "string") continue;
    const ref = o.ref.trim().toUpperCase();
    if (!/^[A-Z]+\d+$/.test(ref) || !refs.has(ref)) continue;
    const score = typeof o.score === "number" && Number.isFinite(o.score) ? Math.max(0, Math.min(1, o.score)) : 0.6;
    hits.push({ ref, score, ...(typeof o.why === "string" && o.why.trim() ? { why: o.why.trim() } : {}) });
  }
  return hits.sort((a, b) => {
    const pa = parseRef(a.ref)!;
    const pb = parseRef(b.ref)!;
    return pa.row - pb.row || pa.col - pb.col;
  });
}

export async function semanticSelect(m: SheetModel, instruction: string, model: SemanticModel | null): Promise<{ hits: SemanticHit[] } | { error: string }> {
  if (!model) return { error: NO_PROVIDER };
  const { text, refs } = gridText(m);
  try {
    const answer = await model.complete({ system: SEMANTIC_SYSTEM, user: `GRID:\n${text}\n\nINSTRUCTION:\n${instruction}`, maxTokens: SEMANTIC_MAX_TOKENS });
    return { hits: readHits(answer, refs) };
  } catch (e) {
    const msg = e instanceof Error ? e.message : "";
    return { error: msg || "Semantic selection failed." };
  }
}
