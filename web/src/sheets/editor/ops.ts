// The editor's operations on cell values that do not need the page: fill
// series, sort order, column filters, find and replace on raw text, parsing
// pasted text, tab names, and the fence every agent write passes. Formula
// shifting comes in as a function so these stay independent of the engine.

export interface CellLike {
  value: string;
  formula?: string;
  format?: unknown;
  style?: unknown;
}
export type Shift = (formula: string, dc: number, dr: number) => string;

const PLAIN_NUMBER = /^[-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$/;
export const isPlainNumber = (s: string) => PLAIN_NUMBER.test(s.trim());

// ---- fill

/**
 * The cells a fill writes from its seeds (one column filling down, or one row
 * filling right), `count` targets long. Two or more plain-number seeds in an
 * arithmetic progression continue it; anything else repeats the seeds, with
 * formulas shifted by whole multiples of the seed count. A missing seed
 * clears its target (undefined).
 */
export function fillFromSeeds(seeds: readonly (CellLike | undefined)[], count: number, shift: Shift, axis: "down" | "right"): (CellLike | undefined)[] {
  const n = seeds.length;
  if (!n) return [];
  const nums = seeds.map((s) => (s && !s.formula && isPlainNumber(s.value) ? Number(s.value) : null));
  if (n >= 2 && nums.every((v) => v !== null)) {
    const d = nums[1]! - nums[0]!;
    if (nums.every((v, i) => i === 0 || Math.abs(v! - nums[i - 1]! - d) <= 1e-9)) {
      const last = seeds[n - 1]!;
      return Array.from({ length: count }, (_, i) => {
        const v = Math.round((nums[n - 1]! + d * (i + 1)) * 1e10) / 1e10;
        return { value: String(v), ...(last.format ? { format: last.format } : {}), ...(last.style ? { style: last.style } : {}) };
      });
    }
  }
  return Array.from({ length: count }, (_, i) => {
    const seed = seeds[i % n];
    if (!seed) return undefined;
    const offset = n * (Math.floor(i / n) + 1);
    const out: CellLike = { ...seed };
    if (seed.formula) {
      out.formula = axis === "down" ? shift(seed.formula, 0, offset) : shift(seed.formula, offset, 0);
      out.value = "";
    }
    return out;
  });
}


export const FILL_DOWN_NEEDS_ROWS = "Select the seed row plus the rows to fill, then Ctrl+D.";

// ---- sort

/** Case and accents folded away, so "Élan", "elan" and "ELAN" compare equal. */
const fold = (s: string) => s.normalize("NFD").replace(/\p{M}/gu, "").toLowerCase();

/**
 * Numeric-aware comparison of folded texts: runs of digits compare by value.
 * Written out rather than left to Intl.Collator, whose order depends on the
 * locale data the web view happens to carry.
 */
export function naturalCompare(a: string, b: string): number {
  const x = fold(a).match(/\d+|\D+/g) ?? [];
  const y = fold(b).match(/\d+|\D+/g) ?? [];
  for (let i = 0; i < Math.min(x.length, y.length); i++) {
    const p = x[i];
    const q = y[i];
    if (p === q) continue;
    const dp = /^\d/.test(p);
    const dq = /^\d/.test(q);
    if (dp && dq) {
      const d = Number(p) - Number(q);
      if (d) return d;
      continue;
    }
    return p < q ? -1 : 1;
  }
  return x.length - y.length;
}

/** Row 1 is a header when any of its shown values is non-empty and not a number. */
export const hasHeaderRow = (firstRow: readonly string[]) => firstRow.some((v) => v.trim() !== "" && !isPlainNumber(v));

/**
 * The order of rows by their shown value in the sort column: empty last,
 * numbers by value, text by numeric-aware, accent- and case-insensitive
 * collation; descending reverses the non-empty comparisons; ties keep order.
 */
export function sortOrder(values: readonly string[], dir: "asc" | "desc"): number[] {
  const idx = values.map((_, i) => i);
  const cmp = (a: string, b: string): number => {
    const na = isPlainNumber(a);
    const nb = isPlainNumber(b);
    if (na && nb) return Number(a) - Number(b);
    return naturalCompare(a, b);
  };
  return idx.sort((i, j) => {
    const a = values[i].trim();
    const b = values[j].trim();
    if (!a || !b) return (a ? 0 : 1) - (b ? 0 : 1);
    const c = cmp(a, b);
    return dir === "asc" ? c : -c;
  });
}

export const SORT_MERGES_REFUSAL = "Can't sort a sheet with merged cells — unmerge them first (Excel refuses this too).";

// ---- filter

/** The distinct non-empty values of a column, in first-seen order. */
export function distinctValues(values: readonly string[]): string[] {
  return [...new Set(values.map((v) => v.trim()).filter(Boolean))];
}

export function filterCountText(checked: number, total: number): string {
  return checked === total ? `All ${total}` : `${checked} of ${total}`;
}

/** Whether a row is hidden by the column filters (column → allowed shown values). */
export function rowFilteredOut(filters: ReadonlyMap<number, ReadonlySet<string>>, shown: (c: number) => string): boolean {
  for (const [c, allowed] of filters) if (!allowed.has(shown(c).trim())) return true;
  return false;
}

// ---- find and replace

export function findMatches(cells: Iterable<[string, string]>, query: string, caseSensitive: boolean, order: (ref: string) => [number, number]): string[] {
  if (!query) return [];
  const q = caseSensitive ? query : query.toLowerCase();
  const hits: string[] = [];
  for (const [ref, shown] of cells) {
    if (!shown) continue;
    if ((caseSensitive ? shown : shown.toLowerCase()).includes(q)) hits.push(ref);
  }
  return hits.sort((a, b) => {
    const [ra, ca] = order(a);
    const [rb, cb] = order(b);
    return ra - rb || ca - cb;
  });
}

export function findCountText(active: number, total: number): string {
  return total ? `${active + 1} of ${total}` : "No matches";
}

const escapeRe = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

/** The raw text with the query replaced: plain substitution when case-sensitive, else ignoring case. */
export function replaceRaw(raw: string, query: string, replacement: string, caseSensitive: boolean): string {
  if (!query) return raw;
  if (caseSensitive) return raw.split(query).join(replacement);
  return raw.replace(new RegExp(escapeRe(query), "gi"), () => replacement);
}

export function skippedNotices(formulas: number, formatted: number): string[] {
  const cell = (n: number) => (n === 1 ? "cell" : "cells");
  const out: string[] = [];
  if (formulas) out.push(`Skipped ${formulas} formula ${cell(formulas)} — Find & Replace won't overwrite a formula with its result. Edit the formula to change it.`);
  if (formatted) out.push(`Skipped ${formatted} formatted ${cell(formatted)} — the match is in the displayed format, not the underlying value. Change the cell value directly.`);
  return out;
}

// ---- paste

/** Delimited text as rows: tab when the first line has more tabs than commas, else comma; double quotes as in CSV. */
export function parseDelimited(text: string): string[][] {
  const body = text.replace(/\r\n?/g, "\n").replace(/\n$/, "");
  const first = body.split("\n", 1)[0] ?? "";
  const sep = (first.match(/\t/g)?.length ?? 0) > (first.match(/,/g)?.length ?? 0) ? "\t" : ",";
  const rows: string[][] = [];
  let row: string[] = [];
  let cell = "";
  let quoted = false;
  for (let i = 0; i < body.length; i++) {
    const ch = body[i];
    if (quoted) {
      if (ch === '"' && body[i + 1] === '"') {
        cell += '"';
        i++;
      } else if (ch === '"') quoted = false;
      else cell += ch;
    } else if (ch === '"' && cell === "") quoted = true;
    else if (ch === sep) {
      row.push(cell);
      cell = "";
    } else if (ch === "\n") {
      row.push(cell);
      rows.push(row);
      row = [];
      cell = "";
    } else cell += ch;
  }
  row.push(cell);
  rows.push(row);
  return rows;
}

export const PASTE_BLOCKED = "Couldn't read the clipboard (access blocked) — allow clipboard access and try again.";
export const PASTE_EMPTY = "Clipboard is empty — nothing to paste.";
export const PASTE_NOTHING = "Nothing pasteable on the clipboard.";
export { MAX_ROWS as MAX_ROW, MAX_COLS as MAX_COL } from "../../workbook";

// ---- tabs

export const MAX_TAB_NAME = 32;

export function nextSheetName(names: readonly string[]): string {
  const taken = new Set(names);
  let k = names.length + 1;
  while (taken.has(`Sheet${k}`)) k++;
  return `Sheet${k}`;
}

/** A typed tab name: trimmed and cut to 32 characters; null when empty. */
export function cleanTabName(raw: string): string | null {
  const t = Array.from(raw.trim()).slice(0, MAX_TAB_NAME).join("");
  return t ? t : null;
}

/** A tab by exact name, then ignoring case, then by its 1-based number. */
export function findTab(names: readonly string[], query: string): number {
  let i = names.indexOf(query);
  if (i >= 0) return i;
  const q = query.toLowerCase();
  i = names.findIndex((n) => n.toLowerCase() === q);
  if (i >= 0) return i;
  if (/^\d+$/.test(query.trim())) {
    const k = Number(query.trim());
    if (k >= 1 && k <= names.length) return k - 1;
  }
  return -1;
}

// ---- how rows and cells are drawn

export const isTotalLabel = (shown: string) => /^(grand )?(sub-?)?totals?:?$/i.test(shown.trim());

/** The highlight tint of a score (clamped to 0..1). */
export function highlightTint(score: number): string {
  const s = Math.max(0, Math.min(1, Number.isFinite(score) ? score : 1));
  const a = Math.round((0.14 + 0.34 * s) * 1000) / 1000;
  return `rgba(99, 102, 241, ${a})`;
}

// ---- fences

export function writeFenceRefusal(fence: { tab: number; seq: number }, asked: { tab?: unknown; baseSeq?: unknown }): string | null {
  if (asked.tab !== undefined && asked.tab !== null && asked.tab !== fence.tab)
    return `Refused: the write targeted sheet tab ${String(asked.tab)} but tab ${fence.tab} is now active — writing would land on the wrong sheet. Re-read the current tab and retry.`;
  if (asked.baseSeq !== undefined && asked.baseSeq !== null && asked.baseSeq !== fence.seq)
    return `Refused: the sheet changed since this write was prepared (was rev ${String(asked.baseSeq)}, now rev ${fence.seq}) — the target cells may have moved (rows/cols shifted, a sort reordered, or the user edited). Re-read and retry.`;
  return null;
}

export function opFenceRefusal(op: string, fence: { tab: number; seq: number }, asked: { tab?: unknown; baseSeq?: unknown }): string | null {
  if (asked.tab !== undefined && asked.tab !== null && asked.tab !== fence.tab)
    return `Refused: the op targeted sheet tab ${String(asked.tab)} but tab ${fence.tab} is now active — re-read the current tab and retry.`;
  if (asked.baseSeq !== undefined && asked.baseSeq !== null && asked.baseSeq !== fence.seq)
    return `Refused: the sheet changed since this ${op} was prepared (was rev ${String(asked.baseSeq)}, now rev ${fence.seq}) — the target rows/cols may have moved. Re-read and retry.`;
  return null;
}
