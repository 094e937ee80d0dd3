// The sheet's find and replace bar: matches in reading order over the cells'
// shown text, stepping through them, and replacing in raw cell contents.

import { toast } from "../../core/toast";
import { parseRef } from "../../workbook";
import { type Pos } from "./nav";
import { findCountText, findMatches, replaceRaw, skippedNotices } from "./ops";
import { SheetModel } from "./model";

export interface FindState {
  open: boolean;
  query: string;
  caseSensitive: boolean;
  showReplace: boolean;
  replacement: string;
  active: number;
}

export const CLOSED_FIND: FindState = { open: false, query: "", caseSensitive: false, showReplace: false, replacement: "", active: 0 };

export function FindBar({ model, find, setFind, select, refuse: refuseReadOnly }: { model: SheetModel; find: FindState; setFind: (f: FindState | ((f: FindState) => FindState)) => void; select: (p: Pos) => void; refuse: () => boolean }) {
  const sheet = model.sheet;
  const matches = find.open && find.query ? findMatches(Object.keys(sheet.cells).map((ref) => [ref, shownOf(model, ref)]), find.query, find.caseSensitive, orderOf) : [];

  const gotoMatch = (i: number) => {
    if (!matches.length) return;
    const k = ((i % matches.length) + matches.length) % matches.length;
    setFind((f) => ({ ...f, active: k }));
    const p = parseRef(matches[k])!;
    select({ r: p.row, c: p.col });
  };
  const replace = (all: boolean) => {
    if (refuseReadOnly() || !find.query) return;
    const targets = all ? matches : matches.slice(find.active, find.active + 1);
    let formulas = 0;
    let formatted = 0;
    for (const ref of targets) {
      const cell = sheet.cells[ref];
      const raw = cell ? (cell.formula ?? cell.value) : "";
      const next = replaceRaw(raw, find.query, find.replacement, find.caseSensitive);
      if (next === raw) {
        if (cell?.formula) formulas++;
        else formatted++;
        continue;
      }
      const p = parseRef(ref)!;
      model.setCell(p.row, p.col, next);
    }
    for (const n of skippedNotices(formulas, formatted)) toast(n, 5000);
  };

  return (
      <div className="sheet-find" role="search">
        <input
          aria-label="Find"
          placeholder="Find"
          value={find.query}
          autoFocus
          onChange={(e) => setFind({ ...find, query: e.target.value, active: 0 })}
          onKeyDown={(e) => {
            if (e.key === "Enter") gotoMatch(find.active + (e.shiftKey ? -1 : 1));
            if (e.key === "Escape") setFind({ ...find, open: false });
          }}
        />
        <span className="count">{findCountText(find.active, matches.length)}</span>
        <label>
          <input type="checkbox" checked={find.caseSensitive} onChange={(e) => setFind({ ...find, caseSensitive: e.target.checked })} /> Case sensitive
        </label>
        <button type="button" aria-label="Previous match" onClick={() => gotoMatch(find.active - 1)}>↑</button>
        <button type="button" aria-label="Next match" onClick={() => gotoMatch(find.active + 1)}>↓</button>
        <button type="button" aria-label="Toggle replace" onClick={() => setFind({ ...find, showReplace: !find.showReplace })}>⇄</button>
        {find.showReplace && (
          <>
            <input aria-label="Replace with" placeholder="Replace with" value={find.replacement} onChange={(e) => setFind({ ...find, replacement: e.target.value })} />
            <button type="button" onClick={() => replace(false)}>Replace</button>
            <button type="button" onClick={() => replace(true)}>All</button>
          </>
        )}
        <button type="button" aria-label="Close find" onClick={() => setFind({ ...find, open: false })}>×</button>
      </div>
  );
}

const orderOf = (ref: string): [number, number] => {
  const p = parseRef(ref);
  return p ? [p.row, p.col] : [0, 0];
};
function shownOf(m: SheetModel, ref: string): string {
  const p = parseRef(ref);
  return p ? m.shownText(p.row, p.col) : "";
}
export function prefill(m: SheetModel): string {
  const v = m.shownText(m.focus.r, m.focus.c);
  return v.length < 80 ? v : "";
}
