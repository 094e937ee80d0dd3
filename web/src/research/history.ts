// Commit messages with trailers, and the timeline read back from the log.

import type { GitLogEntry, GitTagInfo } from "../commands/projects";

/**
 * Model or user text put into a commit message: CR and LF become blanks, so
 * nothing inside it can start a line of its own (a forged "halm-event:" trailer).
 */
export const oneLine = (text: string) => text.replace(/[\r\n]/g, " ");

export interface Trailers {
  event: string;
  sections: string[];
  checkpoint: "auto" | "minor" | "major";
}

function trailerBlock(t: Trailers): string {
  return [`halm-event: ${oneLine(t.event)}`, ...t.sections.map((s) => `halm-section: ${oneLine(s)}`), `halm-checkpoint: ${t.checkpoint}`].join("\n");
}

export function researchCommitMessage(a: { title: string; sectionId: string; wordsAdded: number; sourcesUsed: number; artifacts: string[]; durationMs: number }): string {
  const body = [`- Words added: ${a.wordsAdded}`, `- Sources used: ${a.sourcesUsed}`];
  if (a.artifacts.length) body.push(`- Artifacts: ${oneLine(a.artifacts.join(", "))}`);
  body.push(`- Duration: ${(a.durationMs / 1000).toFixed(1)}s`);
  return `Researched: ${oneLine(a.title)}\n\n${body.join("\n")}\n\n${trailerBlock({ event: "section.research.complete", sections: [a.sectionId], checkpoint: "auto" })}\n`;
}

export function editCommitMessage(a: { summary: string; origin: string; sections: string[] }): string {
  return `Edited: ${oneLine(a.summary)}\n\n${trailerBlock({ event: `edit.doc.${a.origin}`, sections: a.sections, checkpoint: "minor" })}\n`;
}

/** A commit without section trailers (brief, rename, re-plan). */
export function checkpointCommitMessage(subject: string, event: string, checkpoint: Trailers["checkpoint"]): string {
  return `${oneLine(subject)}\n\n${trailerBlock({ event, sections: [], checkpoint })}\n`;
}

export const minorCommitMessage = (subject: string, event: string) => checkpointCommitMessage(subject, event, "minor");

/** The trailers of a message's last paragraph, in order. */
export function parseTrailers(message: string): Array<[string, string]> {
  const paragraphs = message.replace(/\s+$/, "").split(/\n\s*\n/);
  if (paragraphs.length < 2) return [];
  const last = paragraphs[paragraphs.length - 1].split("\n");
  const out: Array<[string, string]> = [];
  for (const line of last) {
    const m = /^([A-Za-z0-9-]+):\s*(.*)$/.exec(line);
    if (!m) return [];
    out.push([m[1], m[2]]);
  }
  return out;
}

export interface RunEntry {
  runNumber: number;
  tag: string;
  oid: string;
  commits: number;
  changedSectionIds: string[];
  editsSince: number;
  tsSeconds: number;
}
export interface EditEntry {
  oid: string;
  summary: string;
  tsSeconds: number;
}
export type TimelineEntry = ({ kind: "run" } & RunEntry) | ({ kind: "edit" } & EditEntry);

const EDIT_PREFIX = /^(Edited: |Manual checkpoint: |Restored from: )/;

/**
 * Walks the log from HEAD (newest first): a commit carrying a run tag starts a
 * run entry; research commits count toward the run below them; other commits
 * are edits, counted as edits since that run.
 */
export function buildTimeline(log: GitLogEntry[], runTags: GitTagInfo[]): TimelineEntry[] {
  const tagAt = new Map<string, GitTagInfo>();
  for (const t of runTags) {
    const n = /^halm-run-(\d+)$/.exec(t.name);
    if (n && !tagAt.has(t.oid)) tagAt.set(t.oid, t);
  }
  const entries: TimelineEntry[] = [];
  let pendingEdits: TimelineEntry[] = [];
  let run: ({ kind: "run" } & RunEntry) | null = null;
  let editsAbove = 0;
  for (const c of log) {
    const tag = tagAt.get(c.oid);
    if (tag) {
      run = { kind: "run", runNumber: Number(tag.name.slice("halm-run-".length)), tag: tag.name, oid: c.oid, commits: 0, changedSectionIds: [], editsSince: editsAbove, tsSeconds: c.tsSeconds };
      entries.push(...pendingEdits, run);
      pendingEdits = [];
      editsAbove = 0;
    }
    const trailers = parseTrailers(c.message);
    const research = trailers.some(([k, v]) => k === "halm-event" && v === "section.research.complete");
    if (research && run !== null) {
      run.commits++;
      for (const [k, v] of trailers) if (k === "halm-section" && !run.changedSectionIds.includes(v)) run.changedSectionIds.push(v);
      continue;
    }
    const first = c.message.split("\n")[0].replace(EDIT_PREFIX, "");
    if (run !== null && tag) {
      run.commits++;
      continue;
    }
    // Research outside any tagged run (one section researched on its own) is listed, but is no edit.
    if (!research) editsAbove++;
    pendingEdits.push({ kind: "edit", oid: c.oid, summary: first, tsSeconds: c.tsSeconds });
  }
  entries.push(...pendingEdits);
  return entries;
}

export interface HistoryEvent {
  ts: number;
  event: string;
  [key: string]: unknown;
}

/** History lines as the core hands them back; a line that does not parse is kept as raw text. */
export function parseHistory(lines: string[]): Array<HistoryEvent | { raw: string; parseError: true }> {
  return lines.map((raw) => {
    try {
      const v = JSON.parse(raw) as unknown;
      if (v !== null && typeof v === "object" && typeof (v as HistoryEvent).event === "string") return v as HistoryEvent;
    } catch {
      // kept below
    }
    return { raw, parseError: true as const };
  });
}

export function costSummary(events: Array<HistoryEvent | { raw: string; parseError: true }>): { totalUsd: number; bySection: Record<string, number> } {
  let totalUsd = 0;
  const bySection: Record<string, number> = {};
  for (const e of events) {
    if ("parseError" in e || e.event !== "section.research.complete") continue;
    const cost = typeof e.costUsd === "number" && Number.isFinite(e.costUsd) ? e.costUsd : 0;
    totalUsd += cost;
    const id = typeof e.sectionId === "string" ? e.sectionId : "";
    if (id) bySection[id] = (bySection[id] ?? 0) + cost;
  }
  return { totalUsd, bySection };
}
