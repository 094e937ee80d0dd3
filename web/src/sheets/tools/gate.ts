// The overwrite gate: a write over cells that hold data is asked about first,
// unless auto mode is on; a run with no one to ask is declined. The question
// is held by the intent router's prompt lane, so a "yes" or "no" typed into
// the prompt bar answers it, and shown as a notice with its Overwrite action.

import { toast } from "../../core/toast";
import { autoModeOn } from "../../agent/tools/consent";
import { needsConfirmation, type DeclaredEffect } from "../../agent/tools/acts";
import { CANCELLED, holdQuestion } from "../../router";
import { formatRef, parseRef } from "../../workbook";
import { testSeams } from "../../core/testSeams";

/** A write's effect under the sheet-write policy: replacing cells that hold data cannot be taken back by the run. */
export function sheetWriteEffect(occupied: number): DeclaredEffect & { scope: "sheet:cells" } {
  return { kind: "write", scope: "sheet:cells", reversibility: occupied > 0 ? "destructive" : "undo_within_s" };
}

/** The policy action sheet writes are judged by. */
export const SHEET_SET_DATA_POLICY = { id: "halm.sheet_set_data", surface: "sheet", description: "write cells on the active sheet", effect: sheetWriteEffect } as const;
/** The router action a staged overwrite is held under. */
export const OVERWRITE_ACTION_ID = "sheet.overwrite_cells";

/** Whether the policy wants the user asked before a write over `occupied` cells that hold data. */
export const writeNeedsAsking = (occupied: number) => needsConfirmation(SHEET_SET_DATA_POLICY.effect(occupied));

export interface Footprint {
  range: string;
  rows: number;
  cols: number;
  occupied: number;
  refs: string[];
}

/** The rectangle a write covers and how many of its cells show a value now. */
export function footprint(start: string, data: string[][], shownAt: (ref: string) => string): Footprint {
  const p = parseRef(start)!;
  const rows = data.length;
  const cols = Math.max(1, ...data.map((r) => r.length));
  const refs: string[] = [];
  let occupied = 0;
  for (let r = 0; r < rows; r++)
    for (let c = 0; c < cols; c++) {
      const ref = formatRef(p.col + c, p.row + r);
      refs.push(ref);
      if (shownAt(ref).trim() !== "") occupied++;
    }
  const end = formatRef(p.col + cols - 1, p.row + rows - 1);
  return { range: rows * cols === 1 ? start : `${start}:${end}`, rows, cols, occupied, refs };
}

/** A stable digest of the stored text in the footprint (FNV-1a over ref and raw text). */
export function preImageHash(refs: readonly string[], rawAt: (ref: string) => string): string {
  let h = 0x811c9dc5;
  for (const ref of refs) {
    const raw = rawAt(ref);
    if (!raw) continue;
    for (const ch of `${ref}\u0000${raw}\u0000`) {
      h ^= ch.codePointAt(0)!;
      h = Math.imul(h, 0x01000193) >>> 0;
    }
  }
  return h.toString(16).padStart(8, "0");
}

export interface StagedAct {
  kind: "sheet.set_data" | "sheet.clear";
  tool: string;
  runId: string;
  stagedAt: number;
  binding: { pageId: string; label: string };
  preImage: { hash: string; summary: string };
  detail: string;
  args: { start: string; data: string[][]; rows: number; cols: number };
  sheetIndex: number;
  fence: { seq: number; tab: number };
  /** Cells whose value would be gone afterwards. */
  removes: number;
  range: string;
  occupied: number;
  /**
   * Applies the act when the user confirms, against `fence` (its own unless
   * an earlier act of the same question moved the sheet on); answers the
   * sheet's revision after the write, or null when the write was refused.
   */
  apply: (fence: { seq: number; tab: number }) => number | null;
}

export type StageAnswer = { staged: number } | { closed: true } | { failed: true };

/** Where the question is held: the intent router when one is installed. */
export interface SheetStaging {
  autoMode(): boolean;
  /** A run with no one on screen to answer. */
  autonomous(runtime: { runId?: string; gate?: unknown }): boolean;
  stage(act: StagedAct): StageAnswer;
  /** A question of this run about this page is open. */
  openFor(runId: string, pageId: string): { label: string } | null;
}

export const QUESTION_LAPSE_MS = 120_000;

export function singleQuestion(range: string, occupied: number, wholeSheet = false): string {
  if (wholeSheet) return `Clear the whole sheet? ${occupied} cell(s) in ${range} hold data and would be emptied.`;
  return `This sheet already has data. Writing to ${range} would replace ${occupied === 1 ? "1 cell that already has data" : `${occupied} cells that already have data`}. Overwrite it? Cancel and I’ll leave the sheet alone so you can start on a new one.`;
}

export function joinedQuestion(title: string, acts: readonly Pick<StagedAct, "range" | "removes">[]): string {
  const n = acts.length;
  const removes = acts.reduce((s, a) => s + a.removes, 0);
  const gone =
    removes === 0
      ? "Nothing would be removed — every value on the sheet now is still on it afterwards. "
      : removes === 1
        ? "1 value that is on the sheet now would be gone afterwards. "
        : `${removes} values that are on the sheet now would be gone afterwards. `;
  return `I have ${n} changes lined up for “${title}”, covering ${acts.map((a) => a.range).join(", ")}. ${gone}Apply all ${n} together? Cancel and I’ll leave the sheet exactly as it is.`;
}

interface Question {
  runId: string;
  pageId: string;
  title: string;
  acts: StagedAct[];
  closed: boolean;
  timer: ReturnType<typeof setTimeout>;
  /** Lets the prompt lane's hold on the question go. */
  release: () => void;
  /** How many of its acts landed once it was confirmed. */
  landed?: number;
}

const questions = new Map<string, Question>();
const keyOf = (runId: string, pageId: string) => `${runId}\u0000${pageId}`;

/** Answers the open question of a run about a page: yes applies every act in order. */
export function answerSheetQuestion(runId: string, pageId: string, yes: boolean): boolean {
  const q = questions.get(keyOf(runId, pageId));
  if (!q || q.closed) return false;
  q.closed = true;
  clearTimeout(q.timer);
  q.release();
  if (yes) q.landed = applyInOrder(q.acts);
  return true;
}

/**
 * The acts of one question were staged against the sheet as it was; each
 * write moves its revision on, so an act staged on the same revision as the
 * act before it is applied on the revision that act left. An act staged on
 * another revision (the user edited between the two) keeps its own fence,
 * and so does everything after a refused act: the editor refuses what no
 * longer fits.
 */
function applyInOrder(acts: readonly StagedAct[]): number {
  let prev: { staged: number; landed: number | null } | null = null;
  let landed = 0;
  for (const act of acts) {
    const fence: { seq: number; tab: number } = prev && prev.landed !== null && act.fence.seq === prev.staged ? { ...act.fence, seq: prev.landed } : act.fence;
    prev = { staged: act.fence.seq, landed: act.apply(fence) };
    if (prev.landed !== null) landed++;
  }
  return landed;
}

function show(q: Question): void {
  const text = q.acts.length === 1 ? singleQuestion(q.acts[0]!.range, q.acts[0]!.occupied, q.acts[0]!.kind === "sheet.clear") : joinedQuestion(q.title, q.acts);
  const clearing = q.acts.every((a) => a.kind === "sheet.clear");
  toast(text, QUESTION_LAPSE_MS, { important: true, action: { label: clearing ? "Clear" : "Overwrite", onClick: () => answerSheetQuestion(q.runId, q.pageId, true) } });
  q.release();
  q.release = holdQuestion(OVERWRITE_ACTION_ID, (yes) => {
    const ranges = q.acts.map((a) => a.range).join(", ");
    if (!answerSheetQuestion(q.runId, q.pageId, yes)) return null;
    if (!yes) return CANCELLED;
    if (q.landed === q.acts.length) return `${clearing ? "Cleared" : "Wrote"} ${ranges} on “${q.title}”.`;
    return `“${q.title}” changed while you were deciding — ${q.acts.length - (q.landed ?? 0)} of ${q.acts.length} change(s) were not written.`;
  });
}

/** The staging used until the intent router installs its own. */
export const localStaging: SheetStaging = {
  // The prompt bar's auto-mode switch, as the consent card reads it.
  autoMode: autoModeOn,
  autonomous: (rt) => !!rt.gate,
  stage(act) {
    const key = keyOf(act.runId, act.binding.pageId);
    let q = questions.get(key);
    if (q?.closed) return { closed: true };
    if (!q) {
      q = {
        runId: act.runId,
        pageId: act.binding.pageId,
        title: act.binding.label,
        acts: [],
        closed: false,
        timer: setTimeout(() => {
          if (!q) return;
          q.closed = true;
          q.release();
        }, QUESTION_LAPSE_MS),
        release: () => {},
      };
      questions.set(key, q);
    }
    q.acts.push(act);
    show(q);
    return { staged: q.acts.length };
  },
  openFor(runId, pageId) {
    const q = questions.get(keyOf(runId, pageId));
    return q && !q.closed ? { label: q.title } : null;
  },
};

let staging: SheetStaging = localStaging;
export const sheetStaging = () => staging;
export function setSheetStaging(s: SheetStaging): SheetStaging {
  const before = staging;
  staging = s;
  return before;
}

function _resetSheetQuestionsForTests(): void {
  for (const q of questions.values()) {
    clearTimeout(q.timer);
    q.release();
  }
  questions.clear();
}

// What tests may reset or replace here; they take it from ./gate.test-support.
declare global {
  interface HalmTestSeams {
    "sheets/tools/gate": { _resetSheetQuestionsForTests: typeof _resetSheetQuestionsForTests };
  }
}
testSeams("sheets/tools/gate", { _resetSheetQuestionsForTests });
