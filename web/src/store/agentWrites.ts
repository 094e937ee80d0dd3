// What an agent's write changed, kept for the receipt of the run that made
// it: the content's SHA-256 before and after and how many of its parts came
// and went.

import { sha256 } from "@noble/hashes/sha2";
import { bytesToHex } from "@noble/hashes/utils";

export interface WriteDelta {
  /** What the parts of the page are ("blocks" of a document, "slides", "sheets"); null when it has no list of parts. */
  unit: "blocks" | "slides" | "sheets" | null;
  added: number;
  removed: number;
  /** The stored JSON's growth in UTF-8 bytes (negative when it shrank). */
  bytes: number;
}

export interface AgentWrite {
  runId: string;
  wsId: string | null;
  pageId: string;
  title: string;
  canvasType: string;
  /** SHA-256 (lower-case hex) of the page content's JSON before and after the write. */
  before: string;
  after: string;
  delta: WriteDelta;
  /** The run recorded this write's landing on its ledger (else a synthetic one is filed for it). */
  recorded: boolean;
  at: number;
}

const encoder = new TextEncoder();
const PARTS = [
  ["content", "blocks"],
  ["slides", "slides"],
  ["sheets", "sheets"],
] as const;

function partsOf(v: unknown): { unit: WriteDelta["unit"]; items: string[] } | null {
  if (!v || typeof v !== "object") return null;
  for (const [key, unit] of PARTS) {
    const list = (v as Record<string, unknown>)[key];
    if (Array.isArray(list)) return { unit, items: list.map((x) => JSON.stringify(x ?? null)) };
  }
  return null;
}

/** The hashes and delta of one write from `before` to `after`. */
export function describeWrite(before: unknown, after: unknown): { before: string; after: string; delta: WriteDelta } {
  const a = encoder.encode(JSON.stringify(before ?? null));
  const b = encoder.encode(JSON.stringify(after ?? null));
  const delta: WriteDelta = { unit: null, added: 0, removed: 0, bytes: b.length - a.length };
  const now = partsOf(after);
  // A page that became another kind (a new deck over the blank body every page starts with) had none of the new parts.
  const was = ((p) => (p && now && p.unit !== now.unit ? null : p))(partsOf(before));
  const unit = now?.unit ?? was?.unit ?? null;
  if (unit) {
    // Parts are compared as a multiset: a part moved or kept is neither added nor removed.
    const left = new Map<string, number>();
    for (const s of was?.items ?? []) left.set(s, (left.get(s) ?? 0) + 1);
    for (const s of now?.items ?? []) {
      const n = left.get(s) ?? 0;
      if (n > 0) left.set(s, n - 1);
      else delta.added += 1;
    }
    for (const n of left.values()) delta.removed += n;
    delta.unit = unit;
  }
  return { before: bytesToHex(sha256(a)), after: bytesToHex(sha256(b)), delta };
}

const SINGULAR: Record<NonNullable<WriteDelta["unit"]>, string> = { blocks: "block", slides: "slide", sheets: "sheet" };

/** The delta as a receipt reads it: "2 blocks added, 1 removed", "content changed (+40 bytes)". */
export function deltaText(d: WriteDelta): string {
  const bytes = `${d.bytes >= 0 ? "+" : "−"}${Math.abs(d.bytes)} bytes`;
  if (!d.unit || (!d.added && !d.removed)) return `content changed (${bytes})`;
  const name = (n: number) => `${n} ${n === 1 ? SINGULAR[d.unit!] : d.unit}`;
  const parts = [d.added ? `${name(d.added)} added` : "", d.removed ? `${d.added ? d.removed : name(d.removed)} removed` : ""].filter(Boolean);
  return `${parts.join(", ")} (${bytes})`;
}

/** The short form of a hash pair a receipt line shows. */
export const hashesText = (w: Pick<AgentWrite, "before" | "after">) => `sha256 ${w.before.slice(0, 12)} → ${w.after.slice(0, 12)}`;

/** Runs whose writes are kept; the oldest run's are let go first. */
const KEPT_RUNS = 64;
/** Writes kept per run (the newest). */
const KEPT_WRITES = 200;

/** The writes of recent runs, newest run last. */
export class AgentWriteBook {
  private readonly runs = new Map<string, AgentWrite[]>();

  keep(w: AgentWrite): void {
    const list = this.runs.get(w.runId) ?? [];
    this.runs.delete(w.runId);
    list.push(w);
    if (list.length > KEPT_WRITES) list.splice(0, list.length - KEPT_WRITES);
    this.runs.set(w.runId, list);
    while (this.runs.size > KEPT_RUNS) this.runs.delete(this.runs.keys().next().value as string);
  }

  /** Marks the run's newest write to the page not yet recorded as recorded. */
  recorded(runId: string, pageId: string): void {
    const list = this.runs.get(runId) ?? [];
    for (let i = list.length - 1; i >= 0; i--) {
      if (list[i]!.pageId !== pageId || list[i]!.recorded) continue;
      list[i]!.recorded = true;
      return;
    }
  }

  of(runId: string): AgentWrite[] {
    return [...(this.runs.get(runId) ?? [])];
  }
}
