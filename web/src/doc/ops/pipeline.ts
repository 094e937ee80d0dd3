// The one path every store-side document write takes: the run's staged-change
// gate, mark repair and the schema check, the repeated-replacement and
// content-loss guards, id carry-over, the commit with the read it was based
// on, the mirror into an open editor, and the landing record.

import { commitPack, generationOf, type Verdict } from "../../store/workspaceStore";
import { isDocument, type DocJson } from "../format";
import { repairAndCheck } from "../schema";
import { carryNodeIds, withFreshIds } from "./carry";
import { contentLoss } from "./loss";
import type { DocShape, RunContext } from "../../agent/runContext";
import type { Outcome } from "../../core/actionBus";
import { testSeams } from "../../core/testSeams";

export interface WriteOptions {
  tool: string;
  op: string;
  runId?: string;
  surface?: "doc";
  /** False for partial writes (inserts, section edits). */
  whole: boolean;
  created?: boolean;
  addressed?: "explicit" | "deictic";
  detail?: string;
  /** The generation the caller read (outside a run). */
  parent?: number;
  /** Frame of an agent write: the pages it declared. */
  frame?: { packIds: string[] };
  /** Mirrors the stored content into the open editor; its error undoes the write. */
  reflect?: (stored: DocJson) => Outcome;
}

export type WriteResult = { landed: true; pageId: string; note: string; content: DocJson } | { landed: false; refusal: string };

export interface DocTarget {
  id: string;
  title: string;
  content: unknown;
}

// ---- insistence

interface Remembered { pageId: string; fingerprint: string; act: number }
const insistence = new Map<string, Remembered>();

function fnv1a(s: string): number {
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return h >>> 0;
}
function djb2(s: string): number {
  let h = 5381;
  for (let i = 0; i < s.length; i++) h = (Math.imul(h, 33) + s.charCodeAt(i)) >>> 0;
  return h >>> 0;
}

/** Length, FNV-1a and djb2 of the content's JSON text, joined by ".". */
export function contentFingerprint(content: unknown): string {
  const text = JSON.stringify(content);
  return `${text.length}.${fnv1a(text).toString(36)}.${djb2(text).toString(36)}`;
}

function insisted(run: RunContext, pageId: string, fp: string): boolean {
  const r = insistence.get(run.runId);
  if (!r) return false;
  if (run.acts() - r.act > 2) {
    insistence.delete(run.runId);
    return false;
  }
  return r.pageId === pageId && r.fingerprint === fp;
}
function remember(run: RunContext, pageId: string, fp: string): void {
  insistence.set(run.runId, { pageId, fingerprint: fp, act: run.acts() });
}
const _forgetInsistence = () => insistence.clear();

// ---- texts

export const refusalText = {
  rejected: (error: string) =>
    `(REJECTED: the editor refused this content before it was written — ${error}. Nothing was written and the document is unchanged. Do not claim the write happened. Rewrite the content without the construct the editor named and try once more, or tell the user.)`,
  mirrorRejected: (error: string) =>
    `(REJECTED: the editor refused this content — ${error}. Nothing was written: the document was restored to what it was before this call. Do not claim the write happened. Rewrite the content without the construct the editor named and try once more, or tell the user.)`,
  repeated: (title: string, id: string) =>
    `(REFUSED: this run has ALREADY replaced the whole of document "${title}" (${id}). Replacing it again would destroy what is in it now — including anything you wrote earlier this run. Edit the parts that need changing instead; if a second whole replacement is really intended, send exactly the same content again.)`,
  loss: (loss: string) =>
    `(REFUSED: your replacement contains none of this document's ${loss}. NOTHING HAS BEEN WRITTEN — the document is exactly as it was. To keep them, carry their lines through from your last read unchanged: a "![…](image-ref:…)" line restores a picture and a "⟦halm:…⟧" line restores a block. If dropping them is really intended, send exactly the same content again.)`,
  lossNote: (loss: string, verb: string) =>
    ` — NOTE: ${loss} that this document held ${verb} not in the replacement and no longer in the document. This is not recoverable from here — the handles in any earlier read now address nothing; the user's undo restores the previous version.`,
};

export function verdictText(v: Verdict, pageId: string, extra: { declared?: string[]; touched?: string[]; reason?: string } = {}): string {
  switch (v) {
    case "stale-parent":
      return "The page changed since you read it (a newer write landed). Read it again (get_document / the outline / the range you need), then re-apply your edit to the CURRENT content — do not resend the previous version.";
    case "frame-violation":
      return `This edit touches locations outside what it declared. Declared: ${(extra.declared ?? []).join(", ")}. Also touched: ${(extra.touched ?? []).slice(0, 6).join(", ")}. Either re-issue the edit changing ONLY the declared target, or — if rewriting more really is intended — use the whole-content form so the receipt says so.`;
    case "unparented":
      return "Read the page before writing it: call the surface's read tool first so your edit is derived from what is actually there. (Writes must state the read they were based on — verifiable-honesty M1.)";
    case "unhydrated":
      return `Page ${pageId} could not be read from the store — its stored record is not a readable page, so nothing was written and nothing was saved. Tell the user; do not retry the same write.`;
    case "blocked":
      return `This workspace is read-only — ${extra.reason ?? "it cannot be changed now"}. Nothing was written and nothing was saved. Tell the user; do not retry the same write.`;
    case "missing":
      return `Page ${pageId} is not in this workspace, so nothing was written. Read the workspace again and address a page that exists.`;
    default:
      return "";
  }
}

export function docShape(content: DocJson): DocShape {
  const blocks = content.content ?? [];
  const count = (l: number) => blocks.filter((b) => b.type === "heading" && Number(b.attrs?.level ?? 1) === l).length;
  const chars = JSON.stringify(content).length;
  return { blocks: blocks.length, h1: count(1), h2: count(2), h3: count(3), chars };
}

export interface PipelineEnv {
  /** Whether the page is the one on screen. */
  isOnScreen(pageId: string): boolean;
  readOnlyReason?(): string | undefined;
}

/** Writes a document page through the pipeline. */
export function writeDocPage(target: DocTarget, next: DocJson, opts: WriteOptions, run?: RunContext, env?: PipelineEnv): WriteResult {
  const pageId = target.id;
  const old = isDocument(target.content) ? (target.content as DocJson) : undefined;
  // 1. staged change
  const staged = run?.stagedChange(pageId);
  if (staged) return { landed: false, refusal: staged };
  // 2. mark repair and schema check
  const checked = repairAndCheck(next, old);
  if (!checked.ok) return { landed: false, refusal: refusalText.rejected(checked.error) };
  let content = checked.doc;
  const fp = contentFingerprint(next);
  const whole = opts.whole && !opts.created;
  // 3. repeated whole replacement
  if (run && whole && run.replacedWhole.has(pageId)) {
    if (!insisted(run, pageId, fp)) {
      remember(run, pageId, fp);
      return { landed: false, refusal: refusalText.repeated(target.title, pageId) };
    }
  }
  // 4. content loss
  let lossNote = "";
  let lost: string | undefined;
  if (whole && old) {
    const loss = contentLoss(old, content);
    if (loss) {
      if (run && !insisted(run, pageId, fp)) {
        remember(run, pageId, fp);
        return { landed: false, refusal: refusalText.loss(loss.text) };
      }
      lost = loss.text;
      lossNote = refusalText.lossNote(loss.text, loss.verb);
    }
  }
  if (run && insisted(run, pageId, fp)) insistence.delete(run.runId);
  // 5. shaping
  if (old) content = { ...content, content: carryNodeIds(old.content ?? [], content.content ?? []) };
  content = { ...content, content: withFreshIds(content.content ?? []) };
  if (run?.stamp) content = run.stamp(content, old) as DocJson;
  // 6. commit
  let verdict: Verdict;
  if (run) {
    const read = run.lastRead(pageId);
    verdict = run.land(pageId, content, { parent: opts.created ? "none" : (read ?? "none"), created: opts.created, lease: run.lease, frame: opts.frame });
  } else {
    verdict = commitPack(pageId, content, "agent-write", {
      parent: opts.created ? "none" : (opts.parent ?? generationOf(pageId)),
      created: opts.created,
      runId: opts.runId,
      frame: opts.frame,
    });
  }
  if (verdict !== "landed" && verdict !== "noop") {
    return { landed: false, refusal: verdictText(verdict, pageId, { declared: opts.frame?.packIds, touched: [pageId], reason: env?.readOnlyReason?.() }) };
  }
  // 7. mirror
  if (opts.reflect && env?.isOnScreen(pageId) && !run?.stagedChange(pageId)) {
    const answer = opts.reflect(content);
    if (answer.kind === "error") {
      if (old) commitPack(pageId, old, "history-restore");
      return { landed: false, refusal: refusalText.mirrorRejected(answer.msg) };
    }
  }
  if (run && whole) run.replacedWhole.add(pageId);
  // 8. landing
  const base = opts.detail ?? `${opts.op} doc ${pageId}`;
  const note = base + lossNote;
  const shape = opts.created || opts.whole ? { ...docShape(content), ...(opts.created && run && docShape(content).h1 + docShape(content).h2 + docShape(content).h3 === 0 ? { unsectioned: true } : {}) } : undefined;
  run?.record({ pageId, tool: opts.tool, op: opts.op, detail: opts.detail, lost, shape, note });
  return { landed: true, pageId, note, content };
}

// What tests may reset or replace here; they take it from ./pipeline.test-support.
declare global {
  interface HalmTestSeams {
    "doc/ops/pipeline": { _forgetInsistence: typeof _forgetInsistence };
  }
}
testSeams("doc/ops/pipeline", { _forgetInsistence });
