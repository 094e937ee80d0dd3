// The research round's search query and prompt. Search results are outside
// text: they go in as numbered data, never as instructions.

import type { TemplateSection } from "./template";

export interface SearchHit {
  url: string;
  title: string;
  snippet: string;
}

export const PROFILES = {
  deep: { searchLimit: 6, maxRounds: 4, maxToolCalls: 2, pieceTool: true, rubric: true },
  shallow: { searchLimit: 4, maxRounds: 2, maxToolCalls: 0, pieceTool: false, rubric: false, modelCallTimeoutMs: 120_000, watchdogMs: 180_000 },
} as const;
export type DepthProfile = keyof typeof PROFILES;

export function searchQuery(a: { projectName: string; section: TemplateSection; subjectGist: string; extra?: string }): string {
  const cover = (a.section.mustCover ?? []).slice(0, 3).join(", ");
  return [a.projectName, a.section.title, cover, a.subjectGist, a.extra ?? ""].filter((x) => x.trim() !== "").join(" ");
}

export function citationRule(results: number): string {
  if (results === 0)
    return "There are NO sources for this section. Do not use citation markers of any kind — no ([1]), no footnotes, no reference list. Where a claim needs evidence you do not have, say so in the prose instead.";
  return `Cite sources inline as ([1], [2]). The numbers are the SEARCH RESULTS above and only those — there are ${results}. Never cite a number outside that range.`;
}

export function researchSystem(results: number, pieceInstruction = ""): string {
  const base = `You are a research assistant filling one section of a structured deliverable. Match the firm's style from the provided context. ${citationRule(results)} Output markdown only — no preamble, no closing remarks. Do NOT include the section heading; the caller already has it.`;
  return pieceInstruction ? `${base} ${pieceInstruction}` : base;
}

export function researchPrompt(a: {
  section: TemplateSection;
  templateName: string;
  projectName: string;
  subject: string;
  context: string;
  extra?: string;
  results: SearchHit[];
}): string {
  const lines = [
    `You are filling the "${a.section.title}" section of a "${a.templateName}" deliverable.`,
    `Project: "${a.projectName}".`,
    a.subject ? `Subject: ${a.subject}` : "Subject: (none given)",
    "",
    "SECTION DESCRIPTION:",
    a.section.description ?? a.section.title,
    "",
    "MUST COVER:",
    ...(a.section.mustCover?.length ? a.section.mustCover.map((m) => `- ${m}`) : ["(none specified — use your judgment)"]),
    "",
    "PROJECT CONTEXT (the firm's standards / criteria — match this style):",
    a.context || "(none)",
    "",
    "ADDITIONAL DIRECTION FROM USER:",
    a.extra?.trim() || "(none)",
    "",
    "SEARCH RESULTS:",
  ];
  if (a.results.length === 0) lines.push("(no live search results — answer from training knowledge but be explicit about uncertainty)");
  else a.results.forEach((r, i) => lines.push(`[${i + 1}] ${r.title.replace(/[\r\n]+/g, " ")}`, `    ${r.snippet.replace(/[\r\n]+/g, " ")}`, `    ${r.url}`));
  lines.push("", `Write the section as Markdown without the "## ${a.section.title}" heading, as a direct draft.`, citationRule(a.results.length));
  return lines.join("\n");
}

/** The project context: the brief and the context files, each cut and headed. */
export function contextBlock(brief: string, files: Array<{ name: string; text: string }>): string {
  const cut = (t: string, n: number) => Array.from(t).slice(0, n).join("");
  const parts = [`### PROJECT.md (the project brief)\n${cut(brief, 8000)}`];
  for (const f of files) parts.push(`### ${f.name}\n${cut(f.text, 4000)}`);
  return parts.join("\n\n");
}

/** The sources file: [{url, title, fetchedAt, snippet}] with a two-space indent. */
export function sourcesJson(results: SearchHit[], fetchedAt: string): string {
  return JSON.stringify(results.map((r) => ({ url: r.url, title: r.title, fetchedAt, snippet: r.snippet })), null, 2);
}
