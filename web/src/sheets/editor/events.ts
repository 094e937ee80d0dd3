// The page events a mounted sheet editor answers: writes and operations from
// the agent tools (fenced by tab and revision), tabs, formats, highlights,
// find, semantic selection, import and undo/redo. Every handler turns bad
// input into an outcome and leaves the sheet unchanged.

import { acted, dispatchDomAction, fail, noop, nothingToDo, onDomAction, tell, type Outcome } from "../../core/actionBus";
import { colToIndex, expandRange, formatRef, parseRef, readColor, readStyle, type Cell, type CellFormat } from "../../workbook";
import { defineFunction, type DefineRequest } from "../../workbook/customFunctions";
import { MAX_COL, MAX_ROW, findTab, opFenceRefusal, writeFenceRefusal } from "./ops";
import { parseRange, type SheetModel } from "./model";
import { semanticSelect, type SemanticModel } from "./semantic";

export interface SheetEventDeps {
  /** Opens the workbook import file picker. */
  openImport?: () => void;
  /** The language model for semantic selection (null when none is configured). */
  model?: () => SemanticModel | null;
  notice?: (text: string) => void;
  /** Scrolls a cell into view (a third from the top). */
  reveal?: (r: number, c: number) => void;
}

const HIGHLIGHT_MS = 6000;
const notAColour = (v: unknown) => `“${String(v)}” is not a colour — use a name like red or a hex like #ff0000`;

export function installSheetEvents(m: SheetModel, deps: SheetEventDeps = {}): () => void {
  const offs: (() => void)[] = [];
  const on = <D>(name: string, h: (d: D) => Outcome) => offs.push(onDomAction<D>(name, (ev) => h((ev.detail ?? {}) as D)));
  let highlightTimer: ReturnType<typeof setTimeout> | null = null;

  const setHighlights = (hits: { ref: string; score?: unknown; why?: unknown }[]): number => {
    m.highlights.clear();
    for (const h of hits) {
      const ref = String(h.ref ?? "").toUpperCase().trim();
      if (!parseRef(ref)) continue;
      const score = typeof h.score === "number" && Number.isFinite(h.score) ? Math.max(0, Math.min(1, h.score)) : 1;
      m.highlights.set(ref, { score, ...(typeof h.why === "string" && h.why ? { why: h.why } : {}) });
    }
    if (highlightTimer) clearTimeout(highlightTimer);
    highlightTimer = setTimeout(() => {
      m.highlights.clear();
      m.notify();
    }, HIGHLIGHT_MS);
    const first = [...m.highlights.keys()][0];
    const p = first ? parseRef(first) : null;
    if (p) deps.reveal?.(p.row, p.col);
    m.notify();
    return m.highlights.size;
  };

  on<{ start?: unknown; data?: unknown; tab?: unknown; baseSeq?: unknown }>("halm:sheet-write", (d) => {
    if (typeof d?.start !== "string" || !Array.isArray(d.data)) return noop("sheet-write missing start/data");
    const p = parseRef(d.start.trim().toUpperCase());
    if (!p || p.col < 0 || p.col >= MAX_COL || p.row >= MAX_ROW) return fail(`Can't write to "${d.start}" — not a valid cell reference.`);
    const refused = writeFenceRefusal({ tab: m.wb.active, seq: m.seq }, d);
    if (refused) return fail(refused);
    m.commitEdit();
    const { report, rows } = m.writeBlock({ r: p.row, c: p.col }, d.data as unknown[][]);
    return acted(`wrote ${rows} row(s) at ${formatRef(p.col, p.row)}`, report);
  });

  on<Record<string, unknown>>("halm:sheet-op", (d) => {
    const op = d?.op;
    if (typeof op !== "string" || !op) return noop("sheet-op missing op");
    if (["clear", "clear-range", "delete-rows", "delete-cols"].includes(op)) {
      const refused = opFenceRefusal(op, { tab: m.wb.active, seq: m.seq }, d);
      if (refused) return fail(refused);
    }
    m.commitEdit();
    const sel = m.selection();
    switch (op) {
      case "clear":
        m.clearAll();
        return acted("cleared sheet");
      case "clear-range": {
        const range = String(d.range ?? "");
        const rect = parseRange(range, m.sheet.rows);
        if (!rect) return fail(`Can't clear "${range}" — not a valid range.`);
        m.clearRect(rect);
        return acted(`cleared ${range.trim().toUpperCase()}`);
      }
      case "delete-rows": {
        let at: number;
        let count: number;
        if (d.at === undefined || d.at === null) {
          at = sel.r0;
          count = typeof d.count === "number" ? d.count : sel.r1 - sel.r0 + 1;
        } else {
          const n = Number(d.at);
          if (!Number.isInteger(n) || n < 1 || n > MAX_ROW) return fail(`Can't delete row "${String(d.at)}" — not a valid row number.`);
          at = n - 1;
          count = typeof d.count === "number" ? d.count : 1;
        }
        count = Math.max(1, Math.floor(count));
        const report = m.deleteMany("row", at, count);
        return acted(`deleted ${count} row(s)`, report);
      }
      case "delete-cols": {
        let at: number;
        let count: number;
        if (d.at === undefined || d.at === null) {
          at = sel.c0;
          count = typeof d.count === "number" ? d.count : sel.c1 - sel.c0 + 1;
        } else {
          const i = typeof d.at === "string" ? colToIndex(d.at.trim()) : -1;
          if (i < 0 || i >= MAX_COL) return fail(`Can't delete column "${String(d.at)}" — not a valid column.`);
          at = i;
          count = typeof d.count === "number" ? d.count : 1;
        }
        count = Math.max(1, Math.floor(count));
        const report = m.deleteMany("col", at, count);
        return acted(`deleted ${count} column(s)`, report);
      }
      case "insert-row": {
        const at = d.position === "below" ? m.focus.r + 1 : m.focus.r;
        m.structural("insert", "row", at);
        return acted(`inserted a row at row ${at + 1}`);
      }
      case "insert-col": {
        const at = d.position === "after" ? m.focus.c + 1 : m.focus.c;
        m.structural("insert", "col", at);
        return acted(`inserted a column at column ${formatRef(at, 0).replace(/\d+$/, "")}`);
      }
      case "select-range": {
        const range = String(d.range ?? "");
        const rect = parseRange(range, m.sheet.rows);
        if (!rect) return fail(`Can't select "${range}" — not a valid range.`);
        m.anchor = { r: rect.r0, c: rect.c0 };
        m.focus = { r: rect.r1, c: rect.c1 };
        m.notify();
        return acted(`selected ${range.trim().toUpperCase()}`);
      }
      case "select-all": {
        const data = m.dataRect();
        m.anchor = { r: 0, c: 0 };
        m.focus = data ? { r: data.r1, c: data.c1 } : { r: m.sheet.rows - 1, c: m.sheet.cols - 1 };
        m.notify();
        return acted("selected all");
      }
      default:
        return noop(`unknown sheet-op ${op}`);
    }
  });

  on<{ kind?: unknown; name?: unknown }>("halm:sheet-tab-op", (d) => {
    const kind = d?.kind;
    const name = typeof d?.name === "string" ? d.name : undefined;
    switch (kind) {
      case "add":
        m.addTab();
        return acted("added sheet");
      case "rename": {
        if (!name || !name.trim()) return { kind: "ask", msg: "What should the sheet be named?" };
        const done = m.renameTab(m.wb.active, name);
        return done ? acted(`renamed sheet → ${done}`) : { kind: "ask", msg: "What should the sheet be named?" };
      }
      case "delete":
        if (m.wb.sheets.length <= 1) return tell("Can't delete the last sheet.");
        m.deleteTab(m.wb.active);
        return acted("deleted sheet");
      case "switch": {
        if (!name || !name.trim()) return { kind: "ask", msg: "Which sheet?" };
        const names = m.tabNames();
        const i = findTab(names, name);
        if (i < 0) return tell(`No sheet named “${name}”. This spreadsheet has: ${names.join(", ")}.`);
        if (i === m.wb.active) return acted(`already on ${names[i]}`);
        m.switchTab(i);
        return acted(`switched to ${names[i]}`);
      }
      default:
        return noop(`sheet-tab-op: unknown kind ${typeof kind === "string" && kind ? kind : "(none)"}`);
    }
  });

  on<{ command?: unknown; value?: unknown }>("halm:sheet-format", (d) => {
    if (d?.value === undefined || d.value === null || d.value === "") return noop("sheet-format missing value");
    if (d.command !== "color" && d.command !== "background") return noop(`unknown sheet-format command ${String(d.command)}`);
    const colour = readColor(d.value);
    if (!colour) return fail(notAColour(d.value));
    const sel = m.selection();
    if (!sel) return tell("Select a cell or range first, then set its colour.");
    m.setStyle(sel, d.command === "color" ? "color" : "bg", colour);
    return acted(d.command === "color" ? `text colour ${colour}` : `cell background ${colour}`);
  });

  on<{ range?: unknown; ranges?: unknown; style?: unknown; format?: unknown }>("halm:sheet-format-range", (d) => {
    const list = (Array.isArray(d?.ranges) ? d.ranges : [d?.range]).filter((x): x is string => typeof x === "string").map((x) => x.trim().toUpperCase()).filter(Boolean);
    if (!list.length) return noop("sheet-format-range missing range");
    const refs = list.flatMap((r) => expandRange(r));
    if (!refs.length || !refs.every((r) => parseRef(r))) return fail(`"${list.join(", ")}" is not a valid cell or range.`);
    const hasStyle = d.style && typeof d.style === "object" && Object.keys(d.style).length > 0;
    const hasFormat = d.format !== undefined;
    if (!hasStyle && !hasFormat) return noop("sheet-format-range: nothing to apply");
    let style: Record<string, unknown> | null = null;
    if (hasStyle) {
      for (const key of ["color", "bg"] as const) {
        const v = (d.style as Record<string, unknown>)[key];
        if (v !== undefined && !readColor(v)) return fail(notAColour(v));
      }
      style = readStyle(d.style) as Record<string, unknown> | null;
      if (!style || !Object.keys(style).length) return noop("sheet-format-range: nothing to apply");
    }
    const cells = { ...m.sheet.cells };
    for (const a1 of refs) {
      const old: Cell = cells[a1] ?? { value: "" };
      const next: Cell = { ...old };
      if (style) next.style = { ...(old.style ?? {}), ...style } as Cell["style"];
      if (hasFormat) {
        if (d.format === null) delete next.format;
        else next.format = d.format as CellFormat;
      }
      if (next.value === "" && !next.formula && !next.style && !next.format && !next.link) delete cells[a1];
      else cells[a1] = next;
    }
    m.apply({ ...m.sheet, cells });
    return acted(list.length === 1 ? `formatted ${list[0]}` : `formatted ${list.length} ranges`);
  });

  on<{ hits?: unknown; refs?: unknown }>("halm:sheet-highlight", (d) => {
    const hits = Array.isArray(d?.hits) ? (d.hits as { ref: string }[]) : Array.isArray(d?.refs) ? (d.refs as string[]).map((ref) => ({ ref })) : [];
    const n = hits.length ? setHighlights(hits) : 0;
    if (!n) return noop("no refs to highlight");
    return acted(`highlighted ${n} cell(s)`);
  });

  on<{ query?: unknown }>("halm:sheet-find", (d) => {
    const q = typeof d?.query === "string" ? d.query.trim() : "";
    if (!q) return noop("empty find query");
    const refs = Object.keys(m.sheet.cells)
      .filter((a1) => {
        const p = parseRef(a1);
        if (!p) return false;
        const t = m.shownText(p.row, p.col);
        return t !== "" && t.toLowerCase().includes(q.toLowerCase());
      })
      .sort((a, b) => {
        const pa = parseRef(a)!;
        const pb = parseRef(b)!;
        return pa.row - pb.row || pa.col - pb.col;
      });
    if (!refs.length) return tell("No matching cells found.");
    dispatchDomAction("halm:sheet-highlight", { refs });
    return acted(`found ${refs.length} cell(s)`);
  });

  on<{ instruction?: unknown }>("halm:sheet-semantic", (d) => {
    const instruction = typeof d?.instruction === "string" ? d.instruction.trim() : "";
    if (!instruction) return noop("empty semantic instruction");
    const notice = deps.notice ?? (() => undefined);
    void semanticSelect(m, instruction, deps.model?.() ?? null).then((r) => {
      if ("error" in r) notice(r.error);
      else if (!r.hits.length) notice("No matching cells found.");
      else dispatchDomAction("halm:sheet-highlight", { hits: r.hits });
    });
    return acted("resolving semantic selection");
  });

  on<DefineRequest>("halm:sheet-define-function", (d) => {
    const out = defineFunction({ definedNames: m.wb.definedNames, functions: m.wb.functions }, d ?? {});
    if (out.outcome === "error") return fail(out.message);
    m.setCustomFunctions(out.maps);
    return acted(out.note, out.receipt);
  });

  on<{ kind?: unknown }>("halm:sheet-action", (d) => {
    if (d?.kind !== "import") return noop("unknown sheet-action kind");
    deps.openImport?.();
    return acted("opened import file picker");
  });

  on<{ op?: unknown }>("halm:canvas-op", (d) => {
    if (d?.op === "undo") return m.undo() ? acted("undo") : nothingToDo("nothing left in the sheet undo stack");
    if (d?.op === "redo") return m.redo() ? acted("redo") : nothingToDo("nothing left in the sheet redo stack");
    return noop(`unknown canvas-op ${String(d?.op)}`);
  });

  return () => {
    if (highlightTimer) clearTimeout(highlightTimer);
    offs.forEach((f) => f());
  };
}
