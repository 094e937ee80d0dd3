// The section judge: deterministic checks first, then the model's scores.

import { extractPieces, judgeWords } from "./source";
import type { TemplateSection } from "./template";

export const JUDGE_SYSTEM = "You are a rigorous editorial reviewer. Respond ONLY with the requested JSON object — no preamble, no commentary, no markdown fences.";
const DEFAULT_JUDGE_PROMPT =
  "Judge whether this section does its job in the deliverable: does it cover what it must (completeness), and is every factual claim backed by the cited sources (groundedness)?";
export const UNPARSEABLE = "judge output unparseable — re-run or review manually";

export interface DeterministicResult {
  passes: boolean;
  words: number;
  missing: string[];
}

export function deterministicChecks(section: TemplateSection, content: string, sources: string[]): DeterministicResult {
  const text = extractPieces(content).text;
  const words = judgeWords(text);
  const r = section.rubric ?? {};
  const missing: string[] = [];
  if (r.minWords !== undefined && words < r.minWords) missing.push(`needs at least ${r.minWords} words (has ${words})`);
  if (r.maxWords !== undefined && words > r.maxWords) missing.push(`needs at most ${r.maxWords} words (has ${words})`);
  if (r.mustIncludeNumbers && !/\d/.test(text)) missing.push("needs specific numbers (figures, percentages, dates)");
  if (r.minCitations !== undefined && sources.length < r.minCitations) missing.push(`needs at least ${r.minCitations} citation(s)`);
  return { passes: missing.length === 0, words, missing };
}

export function judgePrompt(section: TemplateSection, content: string, sources: Array<{ url: string; title: string }>): string {
  const { text, pieces } = extractPieces(content);
  const lines = [
    section.rubric?.llmJudge ?? DEFAULT_JUDGE_PROMPT,
    "",
    `SECTION: ${section.title}`,
    "MUST COVER:",
    ...(section.mustCover?.length ? section.mustCover.map((m) => `- ${m}`) : ["(none specified)"]),
  ];
  if (pieces.length) lines.push("EMBEDDED PIECES:", ...pieces.map((p) => `- ${p.title}`));
  lines.push("CITATIONS:", ...(sources.length ? sources.slice(0, 10).map((s, i) => `[${i + 1}] ${s.title} — ${s.url}`) : ["(none)"]));
  lines.push("", "CONTENT:", Array.from(text).slice(0, 12000).join(""), "");
  lines.push('Answer with {"completeness": 0..1, "groundedness": 0..1, "reasoning": "…", "missing": ["…"]}.');
  return lines.join("\n");
}

export const stripFences = (text: string) =>
  text
    .trim()
    .replace(/^```[A-Za-z0-9_-]*\s*\n?/, "")
    .replace(/\n?```\s*$/, "")
    .trim();

export interface JudgeScores {
  completeness: number;
  groundedness: number;
  reasoning: string;
  missing: string[];
}

const clamp01 = (x: unknown) => (typeof x === "number" && Number.isFinite(x) ? Math.min(1, Math.max(0, x)) : null);

export function parseJudgeAnswer(answer: string): JudgeScores {
  try {
    const v = JSON.parse(stripFences(answer)) as Record<string, unknown>;
    const c = clamp01(v.completeness);
    const g = clamp01(v.groundedness);
    if (c === null || g === null) throw new Error("no scores");
    const missing = Array.isArray(v.missing) ? v.missing.filter((m): m is string => typeof m === "string") : [];
    return { completeness: c, groundedness: g, reasoning: typeof v.reasoning === "string" ? v.reasoning : "", missing };
  } catch {
    return { completeness: 0.5, groundedness: 0.5, reasoning: "", missing: [UNPARSEABLE] };
  }
}

/** "ready" when both scores reach the thresholds and the deterministic checks hold, else "drafted". */
export function verdict(scores: JudgeScores, thresholds: { completeness: number; groundedness: number }, det: DeterministicResult): "ready" | "drafted" {
  return det.passes && scores.completeness >= thresholds.completeness && scores.groundedness >= thresholds.groundedness ? "ready" : "drafted";
}
