// Section states, the project roll-up, the brief file and the names derived
// from a project's name.

import type { ProjectStateJson, RollupJson, SectionStateJson, SectionStatus } from "../commands/projects";
import type { ResearchTemplate } from "./template";

export const STATUSES: readonly SectionStatus[] = ["pending", "researching", "drafted", "validating", "ready", "stale", "failed", "blocked"];

/** A section without saved state reads as pending, without anchor or sources. */
export function sectionState(state: ProjectStateJson, id: string): SectionStateJson {
  return state.sections[id] ?? { status: "pending", anchor: { presentInSource: false }, sources: [] };
}

export const isDisabled = (s: SectionStateJson) => s.userOverrides?.disabled === true;

export function rollup(template: ResearchTemplate, state: ProjectStateJson): RollupJson {
  const r: RollupJson = { ready: 0, partial: 0, pending: 0, blocked: 0, failed: 0, total: 0, overallStatus: "pending" };
  for (const sec of template.sections) {
    const s = sectionState(state, sec.id);
    if (isDisabled(s)) continue;
    r.total++;
    switch (s.status) {
      case "ready":
        r.ready++;
        break;
      case "drafted":
      case "stale":
      case "validating":
        r.partial++;
        break;
      case "pending":
      case "researching":
        r.pending++;
        break;
      case "blocked":
        r.blocked++;
        break;
      case "failed":
        r.failed++;
        break;
      default:
        break;
    }
  }
  const blockerNotReady = (template.doneState.blockers ?? []).some((id) => {
    const s = sectionState(state, id);
    return !isDisabled(s) && s.status !== "ready";
  });
  if (blockerNotReady) r.overallStatus = "blocked";
  else if (r.total > 0 && r.ready === r.total) r.overallStatus = "ready";
  else if (r.ready > 0 || r.partial > 0) r.overallStatus = "partial";
  else r.overallStatus = "pending";
  return r;
}

// ---- the brief (PROJECT.md)

export interface Brief {
  name: string;
  subject: string;
  templateBrief: string;
}

const NO_SUBJECT = "_(no subject yet)_";
const NO_TEMPLATE_BRIEF = "_(no template brief yet)_";

export function briefText(b: Brief): string {
  return [
    `# ${b.name}`,
    "",
    "_Halm research project — the two boxes below are read on every research run._",
    "",
    "## This run",
    "",
    b.subject.trim() || NO_SUBJECT,
    "",
    "## Template",
    "",
    b.templateBrief.trim() || NO_TEMPLATE_BRIEF,
    "",
  ].join("\n");
}

function boxes(text: string): Map<string, string[]> {
  const out = new Map<string, string[]>();
  let current: string[] | null = null;
  for (const line of text.split("\n")) {
    const h = /^##\s+(.+?)\s*$/.exec(line);
    if (h) {
      current = [];
      out.set(h[1].toLowerCase(), current);
    } else if (/^#\s/.test(line)) current = null;
    else if (current !== null) current.push(line);
  }
  return out;
}

/** A box's text: its lines without blank lines, rules and whole-line italic placeholders. */
const boxText = (lines: string[] | undefined) =>
  (lines ?? []).filter((l) => l.trim() !== "" && !/^\s*_[^_].*_\s*$|^\s*_\S_\s*$/.test(l) && !/^\s*([-*_])(\s*\1){2,}\s*$/.test(l)).join("\n");

export function generatedTemplateBrief(name: string, t: ResearchTemplate): string {
  const titles = [...t.sections].sort((a, b) => a.order - b.order).map((s) => s.title);
  const facts: string[] = [];
  const words = t.sections.map((s) => s.rubric?.minWords).filter((n): n is number => n !== undefined);
  if (words.length) facts.push(`at least ${Math.min(...words)} words`);
  if (t.sections.some((s) => s.rubric?.mustIncludeNumbers)) facts.push("specific numbers where asked");
  if (t.sections.some((s) => (s.rubric?.minCitations ?? 0) > 0)) facts.push("cited sources where asked");
  const description = t.description ? ` — ${t.description.replace(/\.$/, "")}` : "";
  return `${name}${description}. Sections: ${titles.join(" · ")}.` + (facts.length ? ` Each section: ${facts.join(", ")}.` : "");
}

export function readBrief(text: string, fallback: { name: string; template: ResearchTemplate }): Brief {
  const b = boxes(text);
  const title = /^#\s+(.+?)\s*$/m.exec(text)?.[1] ?? fallback.name;
  const subject = boxText(b.get("this run")) || boxText(b.get("brief"));
  let templateBrief = boxText(b.get("template"));
  if (!templateBrief) templateBrief = [boxText(b.get("instructions")), boxText(b.get("modules / outline ideas"))].filter((x) => x).join("\n");
  if (!templateBrief) templateBrief = generatedTemplateBrief(fallback.name, fallback.template);
  return { name: title, subject, templateBrief };
}

/** The first non-empty line of the subject, without a final ".", at most 200 characters. */
export function subjectGist(subject: string): string {
  const line = subject.split("\n").find((l) => l.trim() !== "")?.trim() ?? "";
  return Array.from(line.replace(/\.$/, "")).slice(0, 200).join("");
}

// ---- names

export function slugOf(name: string, max: number, fallback: string): string {
  const s = name
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, max)
    .replace(/-+$/, "");
  return s || fallback;
}

export function projectIdOf(name: string, random: () => string): string {
  const id = name
    .toLowerCase()
    .replace(/[^a-z0-9-]+/g, "-")
    .replace(/^-+|-+$/g, "")
    .slice(0, 64);
  return id || `project-${random()}`;
}

export const randomBase36 = (n: number) =>
  Array.from(crypto.getRandomValues(new Uint8Array(n)), (b) => (b % 36).toString(36)).join("");

/**
 * A project's folder name from what the user typed: kept readable (it is the
 * project's name), but never a path: separators and control characters become
 * "-", and leading dots go, so ".." or ".hidden" cannot name a folder.
 */
export function projectFolderName(name: string): string {
  const n = name
    .replace(/[\\/\u0000-\u001f\u007f]/g, "-")
    .trim()
    .replace(/^[.\s]+/, "")
    .replace(/[.\s]+$/, "");
  if (!n) throw new Error("a project needs a name");
  return Array.from(n).slice(0, 120).join("");
}
