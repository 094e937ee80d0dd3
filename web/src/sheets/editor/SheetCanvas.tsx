// The sheet editor: a virtualised grid with frozen panes, headers, a formula
// bar, a toolbar, column menus, find and replace, conditional formats, tabs
// and the clipboard, over the editor state of model.ts. Cells, tab names and
// tooltips are text nodes; styles are set property by property.

import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useReducer, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { toPng } from "html-to-image";
import { openExternalOrReport } from "../../connections";
import { toast } from "../../core/toast";
import { registerEditorHistory } from "../../canvas/edits";
import { chartThis } from "../../canvas/chartThis";
import type { CanvasHandle, CanvasProps } from "../../canvas/registry";
import { useCanvasModel } from "../../canvas/useCanvasModel";
import {
  COLOR_PALETTE,
  COND_OP_SYMBOLS,
  COND_STYLE_PRESETS,
  CURRENCY_SYMBOLS,
  defaultDecimals,
  formatRef,
  formulaBarHint,
  indexToCol,
  listFunctions,
  newCondRuleId,
  parseRef,
  safeLinkHref,
  styleToCss,
  type Cell,
  type CondOp,
  type CondRule,
  type CurrencySymbol,
  type Workbook,
} from "../../workbook";
import { AxisLayout, COL_WIDTH, grownRows, HEADER_WIDTH, hiddenColsText, hiddenRowsText, mergeAt, MIN_COL_WIDTH, ROW_HEIGHT, rowWindow } from "./geometry";
import { columnEnd, dataEdge, landOn, page, rowEnd, step, type NavGrid, type Pos } from "./nav";
import { distinctValues, FILL_DOWN_NEEDS_ROWS, filterCountText, findCountText, findMatches, hasHeaderRow, highlightTint, isTotalLabel, PASTE_BLOCKED, PASTE_EMPTY, PASTE_NOTHING, replaceRaw, rowFilteredOut, skippedNotices } from "./ops";
import { activeOneAnswer } from "../../ai/textModel";
import { installSheetEvents, type SheetEventDeps } from "./events";
import { SheetModel, type Rect } from "./model";
import { importIntoActiveTab, pickAndImport } from "./importFile";
import { onScriptResults } from "../scripts";

export const READ_ONLY_NOTICE = "This workspace is read-only — edits are disabled.";
const HEADER_H = ROW_HEIGHT;

/** Where the editor reaches what lives outside it (the model, the import picker); the model is the AI providers' active one unless the sheet feature puts another. */
export const sheetEditorDeps: SheetEventDeps = { model: () => activeOneAnswer() };

const a1 = (r: number, c: number) => formatRef(c, r);
const inRect = (rect: Rect, r: number, c: number) => r >= rect.r0 && r <= rect.r1 && c >= rect.c0 && c <= rect.c1;

type Menu = { x: number; y: number; kind: "row" | "col" | "cell"; r: number; c: number } | null;

export function SheetCanvas(props: CanvasProps) {
  const { page: pg, readOnly, handleRef, onChange, onSelectionPayload, onSelectionText } = props;
  const pageId = pg.id;
  const [model, redraw] = useCanvasModel(props, (id, content, changed: (wb: Workbook) => void) => new SheetModel(id, content, changed));
  const gridRef = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const editorInput = useRef<HTMLInputElement>(null);
  const formulaInput = useRef<HTMLInputElement>(null);
  const [scroll, setScroll] = useState({ top: 0, left: 0, height: 600, width: 900 });
  const [menu, setMenu] = useState<Menu>(null);
  const [colMenu, setColMenu] = useState<number | null>(null);
  const [find, setFind] = useState({ open: false, query: "", caseSensitive: false, showReplace: false, replacement: "", active: 0 });
  const [condOpen, setCondOpen] = useState(false);
  const [chart, setChart] = useState<{ label: string; svg: string } | null>(null);
  const [drag, setDrag] = useState<null | { kind: "select" } | { kind: "fill"; to: Pos } | { kind: "resize"; c: number; x0: number; w0: number; w: number }>(null);

  useEffect(() => model.subscribe(redraw), [model]);
  // Cells calling a script function show "…" until its result settles.
  const scripts = model.wb.functions;
  useEffect(() => onScriptResults({ functions: scripts }, () => model.scriptsSettled()), [model, scripts]);

  const refuseReadOnly = useCallback((): boolean => {
    if (!readOnly) return false;
    toast(READ_ONLY_NOTICE, 3000);
    return true;
  }, [readOnly]);

  // Page events.
  const readOnlyRef = useRef(readOnly);
  readOnlyRef.current = readOnly;
  const openImport = () => void pickAndImport(model, () => readOnlyRef.current, (t, ms) => toast(t, ms));
  useEffect(() => installSheetEvents(model, { openImport, ...sheetEditorDeps, notice: (t) => toast(t, 4000), reveal: (r) => revealRow(r) }), [model]); // eslint-disable-line

  // The page's history: the shell's undo asks the canvas first.
  useEffect(
    () =>
      registerEditorHistory(pageId, gridRef.current, {
        canUndo: () => !readOnly && model.canUndo(),
        canRedo: () => !readOnly && model.canRedo(),
        undo: () => !readOnly && model.undo(),
        redo: () => !readOnly && model.redo(),
      }),
    [pageId, model, readOnly],
  );

  // The selection goes to the shell on every change.
  const selKey = `${model.anchor.r},${model.anchor.c},${model.focus.r},${model.focus.c},${model.seq}`;
  useEffect(() => {
    onSelectionPayload?.(model.payload());
    onSelectionText?.(model.rectText(model.selection()));
  }, [selKey]); // eslint-disable-line

  const sheet = model.sheet;
  const rows = useMemo(() => new AxisLayout(sheet.rows, ROW_HEIGHT, hiddenRowsFiltered(model), sheet.rowHeights), [sheet, model.filters.size, filterVersion(model)]); // eslint-disable-line
  const cols = useMemo(() => new AxisLayout(sheet.cols, COL_WIDTH, sheet.hiddenCols, sheet.colWidths), [sheet]);
  const frozenR = Math.min(sheet.frozen?.rows ?? 0, sheet.rows);
  const frozenC = Math.min(sheet.frozen?.cols ?? 0, sheet.cols);
  const frozenH = rows.start(frozenR);
  const frozenW = cols.start(frozenC);

  const navGrid: NavGrid = useMemo(
    () => ({
      rows: sheet.rows,
      cols: sheet.cols,
      merges: sheet.merges,
      hiddenRows: rows.hidden,
      hiddenCols: cols.hidden,
      filled: (r, c) => model.shownText(r, c) !== "",
    }),
    [sheet, rows, cols, model],
  );

  const revealRow = (r: number) => {
    const el = scroller.current;
    if (!el) return;
    const y = rows.start(r) - frozenH;
    if (y < el.scrollTop || y > el.scrollTop + el.clientHeight - ROW_HEIGHT) el.scrollTop = Math.max(0, y - el.clientHeight / 3);
  };
  const reveal = (p: Pos) => {
    const el = scroller.current;
    if (!el) return;
    if (p.r >= frozenR) {
      const y = rows.start(p.r) - frozenH;
      if (y < el.scrollTop) el.scrollTop = y;
      else if (y + ROW_HEIGHT > el.scrollTop + el.clientHeight) el.scrollTop = y + ROW_HEIGHT - el.clientHeight;
    }
    if (p.c >= frozenC) {
      const x = cols.start(p.c) - frozenW;
      if (x < el.scrollLeft) el.scrollLeft = x;
      else if (x + cols.size(p.c) > el.scrollLeft + el.clientWidth) el.scrollLeft = x + cols.size(p.c) - el.clientWidth;
    }
  };

  const select = (p: Pos, extend = false) => {
    model.commitEdit();
    const t = landOn(navGrid, p);
    if (!extend) model.anchor = t;
    model.focus = t;
    model.notify();
    reveal(t);
  };

  // The handle the shell and the agent tools hold.
  useImperativeHandle(
    handleRef,
    (): CanvasHandle => ({
      getText: () => model.text(),
      getJson: () => model.wb,
      getSelection: () => model.rectText(model.selection()),
      hasSelection: () => true,
      setContent: (content, opts) => {
        if (opts?.external && JSON.stringify(content) === JSON.stringify(model.lastSaved)) return;
        model.setContent(content, opts);
      },
      insertData: (start: string, data: unknown[][]) => model.insertData(start, data),
      getFocusedCell: () => a1(model.focus.r, model.focus.c),
      setCellValueAt: (ref: string, text: string) => model.setCellValueAt(ref, text),
      getColumnContext: (ref: string, max?: number) => model.columnContext(ref, max),
      flushEditor: () => (model.commitEdit() ? model.wb : null),
      getFence: () => model.fence(),
      importFile: async (name: string, bytes: Uint8Array) => {
        if (readOnlyRef.current) return null;
        const out = await importIntoActiveTab(model, name, bytes);
        toast(out.text, out.ms);
        return out.text;
      },
      getSheetViewPng: async () => {
        const el = gridRef.current;
        if (!el) return null;
        const url = await toPng(el, { pixelRatio: 1 });
        const w = rowWindow(rows, frozenR, scroll.top, scroll.height, sheet.merges);
        return { png: url.replace(/^data:image\/png;base64,/, ""), firstRow: w.first + 1, lastRow: w.last + 1, totalRows: sheet.rows };
      },
    }),
    [model, rows, frozenR, scroll, sheet],
  );

  // The view's size and scrolling.
  useEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setScroll({ top: el.scrollTop, left: el.scrollLeft, height: el.clientHeight + frozenH, width: el.clientWidth + frozenW });
    measure();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, [frozenH, frozenW]);

  const win = rowWindow(rows, frozenR, scroll.top, scroll.height, sheet.merges);
  // Near the bottom the sheet grows by 40 rows (no undo step).
  useEffect(() => {
    const want = grownRows(sheet.rows, win.viewLast);
    if (want > sheet.rows && !readOnly) model.growRows(want);
  }, [win.viewLast, sheet.rows, model, readOnly]);

  const colFirst = Math.max(frozenC, cols.at(frozenW + scroll.left) - 2);
  const colLast = Math.min(sheet.cols - 1, cols.at(frozenW + scroll.left + Math.max(0, scroll.width - frozenW)) + 2);
  const scrollCols = range(colFirst, colLast).filter((c) => !cols.hidden.has(c));
  const frozenCols = range(0, frozenC - 1).filter((c) => !cols.hidden.has(c));
  const scrollRows = range(win.first, win.last).filter((r) => !rows.hidden.has(r));
  const frozenRows = range(0, frozenR - 1).filter((r) => !rows.hidden.has(r));

  const sel = model.selection();
  const totalRows = useMemo(() => {
    const out = new Set<number>();
    for (const ref of Object.keys(sheet.cells)) {
      const p = parseRef(ref);
      if (p && isTotalLabel(model.shownText(p.row, p.col))) out.add(p.row);
    }
    return out;
  }, [sheet, model]);

  // ---- editing

  const startEdit = (draft?: string) => {
    if (refuseReadOnly()) return;
    model.beginEdit(draft);
  };
  const finishEdit = (move?: "down" | "up" | "right" | "left") => {
    model.commitEdit();
    if (!move) return;
    moveAfterEntry(move);
    gridRef.current?.focus();
  };
  const moveAfterEntry = (move: "down" | "up" | "right" | "left") => {
    const f = model.focus;
    if (move === "right" || move === "left") {
      if (model.entryCol === null) model.entryCol = f.c;
      select(step(navGrid, f, 0, move === "right" ? 1 : -1));
      return;
    }
    const c = model.entryCol ?? f.c;
    model.entryCol = null;
    const next = step({ ...navGrid, rows: model.sheet.rows }, { r: f.r, c }, move === "down" ? 1 : -1, 0, move === "down");
    if (next.r >= model.sheet.rows) model.growRows(next.r + 1);
    select(next);
  };

  // ---- clipboard

  const copy = async (cut: boolean) => {
    const text = model.copy();
    try {
      await navigator.clipboard?.writeText(text);
    } catch {
      /* the copy event path below sets the data when the API is refused */
    }
    if (cut && !refuseReadOnly()) model.clearRect(model.selection());
  };
  const pasteText = (text: string | null) => {
    if (refuseReadOnly()) return;
    if (text === null) {
      toast(PASTE_BLOCKED, 4000);
      return;
    }
    if (text === "") {
      toast(PASTE_EMPTY, 3000);
      return;
    }
    const refused = model.paste(text);
    if (refused) toast(refused, 4000);
  };
  const pasteFromMenu = async () => {
    let text: string | null = null;
    try {
      text = (await navigator.clipboard?.readText?.()) ?? null;
    } catch {
      text = null;
    }
    if (text !== null && !text.trim() && text !== "") text = "";
    pasteText(text === null ? null : text);
  };

  useEffect(() => {
    const el = gridRef.current;
    if (!el) return;
    const onCopy = (e: ClipboardEvent) => {
      if (model.editing) return;
      e.preventDefault();
      e.clipboardData?.setData("text/plain", model.copy());
      if (e.type === "cut" && !refuseReadOnly()) model.clearRect(model.selection());
    };
    const onPaste = (e: ClipboardEvent) => {
      if (model.editing) return;
      e.preventDefault();
      const text = e.clipboardData?.getData("text/plain") ?? "";
      if (!text && !e.clipboardData?.types.length) toast(PASTE_NOTHING, 3000);
      else pasteText(text);
    };
    el.addEventListener("copy", onCopy);
    el.addEventListener("cut", onCopy);
    el.addEventListener("paste", onPaste);
    return () => {
      el.removeEventListener("copy", onCopy);
      el.removeEventListener("cut", onCopy);
      el.removeEventListener("paste", onPaste);
    };
  }, [model, refuseReadOnly]); // eslint-disable-line

  // ---- keyboard

  const onKeyDown = (e: React.KeyboardEvent) => {
    if (model.editing) return;
    const mod = e.ctrlKey || e.metaKey;
    const f = model.focus;
    const view = scroller.current?.clientHeight ?? 560;
    const key = e.key;
    const arrows: Record<string, [number, number]> = { ArrowUp: [-1, 0], ArrowDown: [1, 0], ArrowLeft: [0, -1], ArrowRight: [0, 1] };
    if (arrows[key]) {
      e.preventDefault();
      const [dr, dc] = arrows[key];
      model.entryCol = null;
      if (mod) return select(dataEdge(navGrid, f, dr, dc), e.shiftKey);
      const next = step(navGrid, f, dr, dc, !e.shiftKey && !readOnly);
      if (next.r >= sheet.rows) model.growRows(next.r + 1);
      return select(next, e.shiftKey);
    }
    if (mod && !e.altKey) {
      const k = key.toLowerCase();
      if (k === "a") return e.preventDefault(), selectAll();
      if (k === "b" || k === "i") return e.preventDefault(), toggleStyle(k === "b" ? "bold" : "italic");
      if (k === "d") {
        e.preventDefault();
        if (refuseReadOnly()) return;
        if (!model.fillDown()) toast(FILL_DOWN_NEEDS_ROWS, 3000);
        return;
      }
      if (k === "f") return e.preventDefault(), openFind(e.altKey);
      if (k === "z") return e.preventDefault(), void (readOnly || (e.shiftKey ? model.redo() : model.undo()));
      if (k === "y") return e.preventDefault(), void (readOnly || model.redo());
      if (key === "Home") return e.preventDefault(), select({ r: 0, c: 0 });
      if (key === "End") return e.preventDefault(), select(columnEnd(navGrid, f.c));
      return;
    }
    if (mod && e.altKey && key.toLowerCase() === "f") return e.preventDefault(), openFind(true);
    switch (key) {
      case "Enter":
        e.preventDefault();
        return startEdit();
      case "F2":
        e.preventDefault();
        return startEdit();
      case "Tab":
        e.preventDefault();
        return moveAfterEntry(e.shiftKey ? "left" : "right");
      case "Home":
        e.preventDefault();
        return select({ r: f.r, c: 0 }, e.shiftKey);
      case "End":
        e.preventDefault();
        return select(rowEnd(navGrid, f.r), e.shiftKey);
      case "PageDown":
      case "PageUp":
        e.preventDefault();
        return select(page(navGrid, f, view, key === "PageDown" ? 1 : -1), e.shiftKey);
      case "Delete":
      case "Backspace":
        e.preventDefault();
        if (!refuseReadOnly()) model.clearRect(model.selection());
        return;
      case "Escape":
        return;
    }
    if (key.length === 1 && !e.altKey) {
      e.preventDefault();
      startEdit(key);
    }
  };

  const selectAll = () => {
    const d = model.dataRect();
    model.anchor = { r: 0, c: 0 };
    model.focus = d ? { r: d.r1, c: d.c1 } : { r: sheet.rows - 1, c: sheet.cols - 1 };
    model.notify();
  };

  const toggleStyle = (key: "bold" | "italic") => {
    if (refuseReadOnly()) return;
    const rect = model.selection();
    model.setStyle(rect, key, model.allHave(rect, key) ? undefined : true);
  };

  // ---- pointer

  const cellAt = (clientX: number, clientY: number): Pos | null => {
    const el = gridRef.current;
    if (!el) return null;
    const box = el.getBoundingClientRect();
    const x = clientX - box.left - HEADER_WIDTH;
    const y = clientY - box.top - HEADER_H;
    if (x < 0 || y < 0) return null;
    const gx = x < frozenW ? x : x + scroll.left;
    const gy = y < frozenH ? y : y + scroll.top;
    return { r: rows.at(gy), c: cols.at(gx) };
  };

  useEffect(() => {
    if (!drag) return;
    const move = (e: MouseEvent) => {
      if (drag.kind === "resize") return setDrag({ ...drag, w: Math.max(MIN_COL_WIDTH, drag.w0 + e.clientX - drag.x0) });
      const p = cellAt(e.clientX, e.clientY);
      if (!p) return;
      if (drag.kind === "select") {
        model.focus = landOn(navGrid, p);
        model.notify();
      } else setDrag({ kind: "fill", to: p });
    };
    const up = () => {
      if (drag.kind === "fill" && !refuseReadOnly()) model.fill(model.selection(), drag.to);
      if (drag.kind === "resize" && !refuseReadOnly()) model.setColWidth(drag.c, drag.w);
      setDrag(null);
    };
    window.addEventListener("mousemove", move);
    window.addEventListener("mouseup", up);
    return () => {
      window.removeEventListener("mousemove", move);
      window.removeEventListener("mouseup", up);
    };
  }); // eslint-disable-line

  // A press outside the editor's cell commits it.
  useEffect(() => {
    const down = (e: MouseEvent) => {
      if (model.editing && e.target !== editorInput.current) model.commitEdit();
    };
    window.addEventListener("mousedown", down, true);
    return () => window.removeEventListener("mousedown", down, true);
  }, [model]);
  // Leaving the page commits the edit in progress.
  useEffect(() => () => void model.commitEdit(), [model]);

  const followLink = (cell: Cell | undefined) => {
    const href = safeLinkHref(cell?.link?.href);
    if (!href) return false;
    if (href.startsWith("#")) {
      const m = /^#(?:'([^']+)'|([^!]*?))!?(\$?[A-Za-z]+\$?\d+)$/.exec(href);
      const name = m ? (m[1] ?? m[2] ?? "") : href.slice(1);
      const target = m ? m[3].replace(/\$/g, "").toUpperCase() : "";
      if (name) {
        const i = model.tabNames().findIndex((n) => n.toLowerCase() === name.toLowerCase());
        if (i < 0) return true;
        model.switchTab(i);
      }
      const p = parseRef(target);
      if (p) select({ r: p.row, c: p.col });
      return true;
    }
    void openExternalOrReport(href);
    return true;
  };

  // ---- drawing

  const shownRect = (r: number, c: number) => {
    const m = mergeAt(sheet.merges, r, c);
    if (m && (m.r !== r || m.c !== c)) return null;
    const w = m ? cols.start(m.c + m.cols) - cols.start(c) : cols.size(c);
    const h = m ? rows.start(m.r + m.rows) - rows.start(r) : rows.size(r);
    return { w, h };
  };

  const drawCell = (r: number, c: number, x: number, y: number): ReactNode => {
    const size = shownRect(r, c);
    if (!size || size.w <= 0 || size.h <= 0) return null;
    const ref = a1(r, c);
    const cell = sheet.cells[ref];
    const shown = model.shown(r, c);
    const hl = model.highlights.get(ref);
    const style: CSSProperties = { left: x, top: y, width: size.w, height: size.h, ...(styleToCss(shown.style) as CSSProperties) };
    if (hl) style.background = highlightTint(hl.score);
    const numeric = /^[-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$/.test((model.evaluated()[ref] ?? "").trim());
    const cls = ["cell", numeric ? "num" : "", shown.error ? "error" : "", cell?.formula ? "formula" : "", totalRows.has(r) ? "total" : "", cell?.link ? "link" : "", mergeAt(sheet.merges, r, c) ? "merged" : ""]
      .filter(Boolean)
      .join(" ");
    return (
      <div
        key={ref}
        className={cls}
        style={style}
        data-ref={ref}
        title={hl?.why ?? cell?.link?.tip}
        onMouseDown={(e) => {
          if (e.button !== 0) return;
          if (cell?.link && (e.ctrlKey || e.metaKey || e.altKey) && followLink(cell)) return;
          select({ r, c }, e.shiftKey);
          if (!e.shiftKey) setDrag({ kind: "select" });
          gridRef.current?.focus();
        }}
        onClick={(e) => {
          if (cell?.link && e.detail < 2 && !e.shiftKey) followLink(cell);
        }}
        onDoubleClick={() => startEdit()}
        onContextMenu={(e) => {
          e.preventDefault();
          if (!inRect(model.selection(), r, c)) select({ r, c });
          setMenu({ x: e.clientX, y: e.clientY, kind: "cell", r, c });
        }}
      >
        {shown.text}
      </div>
    );
  };

  const pane = (rs: number[], cs: number[], dx: number, dy: number) => rs.flatMap((r) => cs.map((c) => drawCell(r, c, cols.start(c) - dx, rows.start(r) - dy)));
  // Merges anchored outside a pane's columns still draw when they reach into it.
  const withMergeAnchors = (rs: number[], cs: number[]) => {
    const extra = new Set<number>();
    for (const m of sheet.merges ?? []) if (cs.length && m.c < cs[0] && m.c + m.cols > cs[0]) extra.add(m.c);
    return [...extra, ...cs];
  };

  const selBox = (dx: number, dy: number) => {
    const m0 = mergeAt(sheet.merges, sel.r1, sel.c1);
    const r1 = m0 ? m0.r + m0.rows - 1 : sel.r1;
    const c1 = m0 ? m0.c + m0.cols - 1 : sel.c1;
    return { left: cols.start(sel.c0) - dx, top: rows.start(sel.r0) - dy, width: cols.start(c1 + 1) - cols.start(sel.c0), height: rows.start(r1 + 1) - rows.start(sel.r0) };
  };
  const fillBox = drag?.kind === "fill" ? fillTarget(sel, drag.to) : null;

  const filterSet = colMenu !== null ? model.filters.get(colMenu) : undefined;
  const matches = find.open && find.query ? findMatches(Object.keys(sheet.cells).map((ref) => [ref, shownOf(model, ref)]), find.query, find.caseSensitive, orderOf) : [];

  function openFind(replace: boolean) {
    setFind((f) => ({ ...f, open: true, showReplace: replace || f.showReplace, query: f.open ? f.query : prefill(model) }));
  }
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

  const editing = model.editing;
  // The cell editor takes the keyboard as soon as it shows, the caret after its text.
  const editingAt = editing ? a1(editing.r, editing.c) : null;
  useLayoutEffect(() => {
    const el = editorInput.current;
    if (!editingAt || !el || document.activeElement === el || document.activeElement === formulaInput.current) return;
    el.focus();
    el.setSelectionRange(el.value.length, el.value.length);
  }, [editingAt]);
  const editBox = editing ? selBoxFor(editing.r, editing.c) : null;
  function selBoxFor(r: number, c: number) {
    const size = shownRect(r, c) ?? { w: cols.size(c), h: rows.size(r) };
    const x = HEADER_WIDTH + (c < frozenC ? cols.start(c) : cols.start(c) - scroll.left);
    const y = HEADER_H + (r < frozenR ? rows.start(r) : rows.start(r) - scroll.top);
    return { left: x, top: y, width: size.w, height: size.h };
  }

  const tabs = model.wb.sheets;
  const [showHidden, setShowHidden] = useState(false);
  const [confirmDelete, setConfirmDelete] = useState<number | null>(null);
  const [renaming, setRenaming] = useState<number | null>(null);

  const focusRef = a1(model.focus.r, model.focus.c);
  // While a formula is edited, the custom names it calls are spelled out under the bar.
  const hint = editing && editing.draft.startsWith("=") ? formulaBarHint(editing.draft, listFunctions({ definedNames: model.wb.definedNames, functions: model.wb.functions })) : null;
  const barText = editing ? editing.draft : (() => {
    const t = model.target(model.focus.r, model.focus.c);
    const c = sheet.cells[a1(t.r, t.c)];
    return c ? (c.formula ?? c.value) : "";
  })();

  return (
    <div className="sheet-canvas" data-page-id={pageId}>
      <Toolbar model={model} readOnly={readOnly} refuse={refuseReadOnly} onImport={openImport} onFind={() => openFind(false)} onCond={() => setCondOpen(true)} onChart={() => {
        const p = model.payload();
        const r = chartThis("chart", p.kind === "grid" ? { grid: p.rows, firstRow: model.selection().r0 + 1 } : p.kind === "text" ? { text: p.text } : null);
        if (r.ok) setChart({ label: r.label, svg: r.svg });
        else toast(r.error, 4000);
      }} />
      <div className="formula-bar">
        <span className="ref" aria-label="Cell">{focusRef}</span>
        <input
          aria-label="Formula"
          ref={formulaInput}
          value={barText}
          readOnly={readOnly}
          onFocus={() => !editing && !readOnly && model.beginEdit()}
          onChange={(e) => {
            if (!model.editing) model.beginEdit();
            model.editing!.draft = e.target.value;
            model.notify();
          }}
          onKeyDown={(e) => {
            if (e.key === "Enter") {
              e.preventDefault();
              finishEdit("down");
            } else if (e.key === "Escape") {
              model.cancelEdit();
              gridRef.current?.focus();
            }
          }}
        />
      </div>
      {hint && (
        <div className="formula-hint" role="note">
          {hint}
        </div>
      )}
      {find.open && (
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
      )}
      <div
        className="sheet-grid"
        ref={gridRef}
        tabIndex={0}
        role="grid"
        aria-label="Spreadsheet"
        onKeyDown={onKeyDown}
        onWheel={(e) => {
          if (e.target instanceof Node && scroller.current?.contains(e.target)) return;
          scroller.current?.scrollBy(e.deltaX, e.deltaY);
        }}
      >
        {/* column headers */}
        <div className="col-headers" style={{ left: HEADER_WIDTH, height: HEADER_H }}>
          {[...frozenCols, ...scrollCols].map((c) => {
            const x = c < frozenC ? cols.start(c) : cols.start(c) - scroll.left;
            const width = drag?.kind === "resize" && drag.c === c ? drag.w : cols.size(c);
            const hiddenLeft = cols.hiddenBefore(c);
            const on = sel.c0 <= c && c <= sel.c1;
            return (
              <div
                key={c}
                className={`col-header${on ? " on" : ""}${model.filters.has(c) ? " filtered" : ""}`}
                style={{ left: x, width }}
                data-col={indexToCol(c)}
                onMouseDown={(e) => {
                  if (e.button !== 0) return;
                  model.commitEdit();
                  model.anchor = { r: 0, c: e.shiftKey ? model.anchor.c : c };
                  model.focus = { r: sheet.rows - 1, c };
                  model.notify();
                }}
                onContextMenu={(e) => {
                  e.preventDefault();
                  setMenu({ x: e.clientX, y: e.clientY, kind: "col", r: 0, c });
                }}
              >
                {hiddenLeft > 0 && <span className="hidden-marker" title={hiddenColsText(hiddenLeft)} aria-label={hiddenColsText(hiddenLeft)} />}
                {indexToCol(c)}
                <button type="button" className="col-menu-button" aria-label={`Column ${indexToCol(c)} menu`} onMouseDown={(e) => e.stopPropagation()} onClick={() => setColMenu(colMenu === c ? null : c)}>
                  ▾
                </button>
                <span
                  className="col-resize"
                  onMouseDown={(e) => {
                    e.stopPropagation();
                    if (refuseReadOnly()) return;
                    setDrag({ kind: "resize", c, x0: e.clientX, w0: cols.size(c), w: cols.size(c) });
                  }}
                />
              </div>
            );
          })}
        </div>
        {/* row headers */}
        <div className="row-headers" style={{ top: HEADER_H, width: HEADER_WIDTH }}>
          {[...frozenRows, ...scrollRows].map((r) => {
            const y = r < frozenR ? rows.start(r) : rows.start(r) - scroll.top;
            const hiddenAbove = rows.hiddenBefore(r);
            const on = sel.r0 <= r && r <= sel.r1;
            return (
              <div
                key={r}
                className={`row-header${on ? " on" : ""}${r < frozenR ? " frozen" : ""}`}
                style={{ top: y, height: rows.size(r) }}
                data-row={r + 1}
                onMouseDown={(e) => {
                  if (e.button !== 0) return;
                  model.commitEdit();
                  model.anchor = { r: e.shiftKey ? model.anchor.r : r, c: 0 };
                  model.focus = { r, c: sheet.cols - 1 };
                  model.notify();
                }}
                onContextMenu={(e) => {
                  e.preventDefault();
                  setMenu({ x: e.clientX, y: e.clientY, kind: "row", r, c: 0 });
                }}
              >
                {hiddenAbove > 0 && <span className="hidden-marker" title={hiddenRowsText(hiddenAbove)} aria-label={hiddenRowsText(hiddenAbove)} />}
                {r + 1}
              </div>
            );
          })}
        </div>
        {/* the scrolling body */}
        <div
          className="sheet-scroller"
          ref={scroller}
          style={{ top: HEADER_H + frozenH, left: HEADER_WIDTH + frozenW }}
          onScroll={(e) => {
            const el = e.currentTarget;
            setScroll((s) => ({ ...s, top: el.scrollTop, left: el.scrollLeft }));
          }}
        >
          <div className="sheet-spacer" style={{ width: cols.total - frozenW, height: rows.total - frozenH }}>
            {pane(scrollRows, withMergeAnchors(scrollRows, scrollCols), frozenW, frozenH)}
            <div className="selection" style={selBox(frozenW, frozenH)}>
              <span
                className="fill-handle"
                onMouseDown={(e) => {
                  e.stopPropagation();
                  e.preventDefault();
                  if (refuseReadOnly()) return;
                  setDrag({ kind: "fill", to: { r: sel.r1, c: sel.c1 } });
                }}
              />
            </div>
            {fillBox && <div className="fill-preview" style={{ left: cols.start(fillBox.c0) - frozenW, top: rows.start(fillBox.r0) - frozenH, width: cols.start(fillBox.c1 + 1) - cols.start(fillBox.c0), height: rows.start(fillBox.r1 + 1) - rows.start(fillBox.r0) }} />}
          </div>
        </div>
        {frozenR > 0 && (
          <div className="frozen-rows" style={{ top: HEADER_H, left: HEADER_WIDTH + frozenW, height: frozenH }}>
            <div style={{ transform: `translateX(${-scroll.left}px)` }}>{pane(frozenRows, scrollCols, frozenW, 0)}</div>
          </div>
        )}
        {frozenC > 0 && (
          <div className="frozen-cols" style={{ top: HEADER_H + frozenH, left: HEADER_WIDTH, width: frozenW }}>
            <div style={{ transform: `translateY(${-scroll.top}px)` }}>{pane(scrollRows, frozenCols, 0, frozenH)}</div>
          </div>
        )}
        {frozenR > 0 && frozenC > 0 && (
          <div className="frozen-corner" style={{ top: HEADER_H, left: HEADER_WIDTH, width: frozenW, height: frozenH }}>
            {pane(frozenRows, frozenCols, 0, 0)}
          </div>
        )}
        {editing && editBox && (
          <input
            className="cell-editor"
            ref={editorInput}
            aria-label={`Edit ${a1(editing.r, editing.c)}`}
            style={{ left: editBox.left, top: editBox.top, width: Math.max(editBox.width, 80), height: editBox.height }}
            value={editing.draft}
            onChange={(e) => {
              editing.draft = e.target.value;
              model.notify();
            }}
            onKeyDown={(e) => {
              e.stopPropagation();
              if (e.key === "Escape") {
                e.preventDefault();
                model.cancelEdit();
                gridRef.current?.focus();
              } else if (e.key === "Enter") {
                e.preventDefault();
                finishEdit(e.shiftKey ? "up" : "down");
              } else if (e.key === "Tab") {
                e.preventDefault();
                finishEdit(e.shiftKey ? "left" : "right");
              }
            }}
          />
        )}
      </div>
      {colMenu !== null && (
        <ColumnMenu
          key={colMenu}
          col={colMenu}
          model={model}
          current={filterSet}
          onClose={() => setColMenu(null)}
          onSort={(dir) => {
            if (refuseReadOnly()) return;
            const refused = model.sortBy(colMenu, dir);
            if (refused) toast(refused, 4000);
            setColMenu(null);
          }}
        />
      )}
      {menu && (
        <ContextMenu
          menu={menu}
          onClose={() => setMenu(null)}
          items={menuItems(menu, model, { copy: () => void copy(false), paste: () => void pasteFromMenu(), refuse: refuseReadOnly })}
        />
      )}
      {condOpen && <CondDialog model={model} onClose={() => setCondOpen(false)} refuse={refuseReadOnly} />}
      {chart && (
        <div className="overlay-backdrop" onMouseDown={(e) => e.target === e.currentTarget && setChart(null)}>
          <div className="overlay chart-view" role="dialog" aria-label={chart.label}>
            <header>
              <strong>{chart.label}</strong>
            </header>
            <img alt={chart.label} src={`data:image/svg+xml;charset=utf-8,${encodeURIComponent(chart.svg)}`} />
            <footer>
              <button type="button" onClick={() => setChart(null)}>
                Close
              </button>
            </footer>
          </div>
        </div>
      )}
      <div className="sheet-tabs" role="tablist">
        {tabs.map((t, i) => {
          if (t.visibility && !showHidden && i !== model.wb.active) return null;
          const tip = t.visibility ? `This tab is hidden in this workbook${t.visibility === "veryHidden" ? " (very hidden: only a macro can reveal it in Excel)" : ""}` : undefined;
          return (
            <span key={i} className={`sheet-tab${i === model.wb.active ? " on" : ""}${t.visibility ? " hidden-tab" : ""}`} role="tab" aria-selected={i === model.wb.active} title={tip}>
              {renaming === i ? (
                <input
                  aria-label="Sheet name"
                  autoFocus
                  defaultValue={t.name}
                  maxLength={64}
                  onBlur={(e) => {
                    if (!readOnly) model.renameTab(i, e.target.value);
                    setRenaming(null);
                  }}
                  onKeyDown={(e) => {
                    if (e.key === "Enter") (e.target as HTMLInputElement).blur();
                    if (e.key === "Escape") setRenaming(null);
                  }}
                />
              ) : (
                <button type="button" onClick={() => model.switchTab(i)} onDoubleClick={() => !refuseReadOnly() && setRenaming(i)}>
                  {t.name}
                </button>
              )}
              {tabs.length > 1 && !readOnly && (
                <button
                  type="button"
                  className="tab-delete"
                  aria-label={confirmDelete === i ? "sure?" : `Delete ${t.name}`}
                  onClick={() => {
                    if (confirmDelete === i) {
                      setConfirmDelete(null);
                      model.deleteTab(i);
                    } else {
                      setConfirmDelete(i);
                      setTimeout(() => setConfirmDelete((x) => (x === i ? null : x)), 2500);
                    }
                  }}
                >
                  {confirmDelete === i ? "sure?" : "×"}
                </button>
              )}
            </span>
          );
        })}
        {!readOnly && (
          <button type="button" className="add-sheet" onClick={() => model.addTab()}>
            Add sheet
          </button>
        )}
        {tabs.some((t) => t.visibility) && (
          <button type="button" className="hidden-toggle" aria-pressed={showHidden} onClick={() => setShowHidden(!showHidden)}>
            {tabs.filter((t) => t.visibility).length} hidden
          </button>
        )}
      </div>
    </div>
  );
}

export default SheetCanvas;

// ---- helpers

function range(a: number, b: number): number[] {
  const out: number[] = [];
  for (let i = a; i <= b; i++) out.push(i);
  return out;
}
const orderOf = (ref: string): [number, number] => {
  const p = parseRef(ref);
  return p ? [p.row, p.col] : [0, 0];
};
function shownOf(m: SheetModel, ref: string): string {
  const p = parseRef(ref);
  return p ? m.shownText(p.row, p.col) : "";
}
function prefill(m: SheetModel): string {
  const v = m.shownText(m.focus.r, m.focus.c);
  return v.length < 80 ? v : "";
}
function fillTarget(sel: Rect, to: Pos): Rect | null {
  const dRows = to.r - sel.r1;
  const dCols = to.c - sel.c1;
  if (dRows <= 0 && dCols <= 0) return null;
  return dCols > dRows ? { r0: sel.r0, c0: sel.c1 + 1, r1: sel.r1, c1: to.c } : { r0: sel.r1 + 1, c0: sel.c0, r1: to.r, c1: sel.c1 };
}

/** The rows hidden from view: stored hidden rows and rows a column filter leaves out. */
function hiddenRowsFiltered(m: SheetModel): number[] {
  const base = m.sheet.hiddenRows ?? [];
  if (!m.filters.size) return base;
  const data = m.dataRect();
  if (!data) return base;
  const first = Array.from({ length: data.c1 + 1 }, (_, c) => m.shownText(0, c));
  const start = hasHeaderRow(first) ? 1 : 0;
  const out = new Set(base);
  for (let r = start; r <= data.r1; r++) if (rowFilteredOut(m.filters, (c) => m.shownText(r, c))) out.add(r);
  return [...out].sort((a, b) => a - b);
}
function filterVersion(m: SheetModel): string {
  return [...m.filters].map(([c, s]) => `${c}:${[...s].join("\u0001")}`).join("|");
}

function menuItems(menu: NonNullable<Menu>, m: SheetModel, act: { copy(): void; paste(): void; refuse(): boolean }): { label: string; run: () => void }[] {
  const row = `Delete row ${menu.r + 1}`;
  const col = `Delete column ${indexToCol(menu.c)}`;
  const guard = (f: () => void) => () => {
    if (!act.refuse()) f();
  };
  const insRow = (below: boolean) => guard(() => m.structural("insert", "row", menu.r + (below ? 1 : 0)));
  const insCol = (right: boolean) => guard(() => m.structural("insert", "col", menu.c + (right ? 1 : 0)));
  const delRow = guard(() => m.structural("delete", "row", menu.r));
  const delCol = guard(() => m.structural("delete", "col", menu.c));
  if (menu.kind === "row")
    return [
      { label: "Insert row above", run: insRow(false) },
      { label: "Insert row below", run: insRow(true) },
      { label: row, run: delRow },
    ];
  if (menu.kind === "col")
    return [
      { label: "Insert column left", run: insCol(false) },
      { label: "Insert column right", run: insCol(true) },
      { label: col, run: delCol },
    ];
  return [
    { label: "Copy", run: act.copy },
    { label: "Paste", run: act.paste },
    { label: "Insert row above", run: insRow(false) },
    { label: "Insert column left", run: insCol(false) },
    { label: row, run: delRow },
    { label: col, run: delCol },
    { label: "Clear contents", run: guard(() => m.clearRect(m.selection())) },
  ];
}

function ContextMenu({ menu, items, onClose }: { menu: NonNullable<Menu>; items: { label: string; run: () => void }[]; onClose: () => void }) {
  useEffect(() => {
    const close = (e: MouseEvent) => {
      if (!(e.target instanceof Element && e.target.closest(".sheet-menu"))) onClose();
    };
    const esc = (e: KeyboardEvent) => e.key === "Escape" && onClose();
    window.addEventListener("mousedown", close);
    window.addEventListener("keydown", esc);
    return () => {
      window.removeEventListener("mousedown", close);
      window.removeEventListener("keydown", esc);
    };
  }, [onClose]);
  return (
    <ul className="sheet-menu" role="menu" style={{ left: menu.x, top: menu.y }}>
      {items.map((it) => (
        <li key={it.label}>
          <button
            type="button"
            role="menuitem"
            onClick={() => {
              onClose();
              it.run();
            }}
          >
            {it.label}
          </button>
        </li>
      ))}
    </ul>
  );
}

function ColumnMenu({ col, model, current, onClose, onSort }: { col: number; model: SheetModel; current?: Set<string>; onClose: () => void; onSort: (dir: "asc" | "desc") => void }) {
  const values = useMemo(() => {
    const data = model.dataRect();
    if (!data) return [];
    const first = Array.from({ length: data.c1 + 1 }, (_, c) => model.shownText(0, c));
    const start = hasHeaderRow(first) ? 1 : 0;
    return distinctValues(Array.from({ length: data.r1 - start + 1 }, (_, i) => model.shownText(start + i, col)));
  }, [model, col]);
  const [checked, setChecked] = useState<Set<string>>(() => new Set(current ?? values));
  const [search, setSearch] = useState("");
  const shown = values.filter((v) => v.toLowerCase().includes(search.toLowerCase()));
  return (
    <div className="sheet-col-menu" role="dialog" aria-label={`Column ${indexToCol(col)}`}>
      <button type="button" onClick={() => onSort("asc")}>Sort A → Z</button>
      <button type="button" onClick={() => onSort("desc")}>Sort Z → A</button>
      <hr />
      <input aria-label="Search values" placeholder="Search" value={search} onChange={(e) => setSearch(e.target.value)} />
      <div className="filter-links">
        <button type="button" onClick={() => setChecked(new Set(values))}>All</button>
        <button type="button" onClick={() => setChecked(new Set())}>None</button>
        <span>{filterCountText(checked.size, values.length)}</span>
      </div>
      <ul className="filter-values">
        {shown.length === 0 && <li className="muted">No values match the search.</li>}
        {shown.map((v) => (
          <li key={v}>
            <label>
              <input
                type="checkbox"
                checked={checked.has(v)}
                onChange={(e) => {
                  const next = new Set(checked);
                  if (e.target.checked) next.add(v);
                  else next.delete(v);
                  setChecked(next);
                }}
              />
              {v}
            </label>
          </li>
        ))}
      </ul>
      <button
        type="button"
        className="primary"
        onClick={() => {
          if (checked.size === values.length) model.filters.delete(col);
          else model.filters.set(col, checked);
          model.notify();
          onClose();
        }}
      >
        Apply
      </button>
      {current && (
        <button
          type="button"
          onClick={() => {
            model.filters.delete(col);
            model.notify();
            onClose();
          }}
        >
          Clear filter on this column
        </button>
      )}
      <button type="button" onClick={onClose}>Close</button>
    </div>
  );
}

function Toolbar({ model, readOnly, refuse, onImport, onFind, onCond, onChart }: { model: SheetModel; readOnly: boolean; refuse: () => boolean; onImport: () => void; onFind: () => void; onCond: () => void; onChart: () => void }) {
  const [open, setOpen] = useState<null | "color" | "bg" | "currency">(null);
  const sel = model.selection();
  const style = (key: "bold" | "italic") => () => !refuse() && model.setStyle(sel, key, model.allHave(sel, key) ? undefined : true);
  const setFmt = (make: (c: Cell | undefined) => Cell | undefined) => !refuse() && model.setFormat(sel, make);
  const percent = () => {
    if (refuse()) return;
    let all = true;
    for (let r = sel.r0; r <= sel.r1; r++) for (let c = sel.c0; c <= sel.c1; c++) if (model.cell(r, c)?.format?.kind !== "percent") all = false;
    model.setFormat(sel, (cell) => {
      const num = cell && !cell.formula && /^[-+]?(\d+(\.\d*)?|\.\d+)$/.test(cell.value.trim()) ? Number(cell.value) : null;
      if (all) {
        if (!cell) return cell;
        const next: Cell = { ...cell };
        delete next.format;
        if (num !== null) next.value = String(Math.round(num * 100 * 1e10) / 1e10);
        return next;
      }
      const decimals = cell?.format && "decimals" in cell.format ? cell.format.decimals : undefined;
      const next: Cell = { ...(cell ?? { value: "" }), format: { kind: "percent", ...(decimals !== undefined ? { decimals } : {}) } };
      if (num !== null && Math.abs(num) > 1) next.value = String(num / 100);
      return next;
    });
  };
  const decimals = (d: number) =>
    setFmt((cell) => {
      const f = cell?.format ?? { kind: "number" as const };
      if (f.kind === "date" || f.kind === "code") return cell;
      const cur = f.decimals ?? defaultDecimals(f);
      return { ...(cell ?? { value: "" }), format: { ...f, decimals: Math.max(0, Math.min(8, cur + d)) } };
    });
  const palette = (key: "color" | "bg") => (
    <div className="palette" role="menu">
      {COLOR_PALETTE.map((c) => (
        <button key={c} type="button" aria-label={c} style={{ background: c }} onClick={() => (setOpen(null), !refuse() && model.setStyle(sel, key, key === "bg" ? `${c}4d` : c))} />
      ))}
      <button type="button" onClick={() => (setOpen(null), !refuse() && model.setStyle(sel, key, undefined))}>Clear</button>
    </div>
  );
  return (
    <div className="sheet-toolbar" role="toolbar" aria-label="Format">
      <button type="button" aria-label="Import" title="Import a CSV or Excel file into this tab" disabled={readOnly} onClick={onImport}>⇪</button>
      <button type="button" aria-label="Bold" disabled={readOnly} onClick={style("bold")}><b>B</b></button>
      <button type="button" aria-label="Italic" disabled={readOnly} onClick={style("italic")}><i>I</i></button>
      <span className="tool-pop">
        <button type="button" aria-label="Text color" disabled={readOnly} onClick={() => setOpen(open === "color" ? null : "color")}>A</button>
        {open === "color" && palette("color")}
      </span>
      <span className="tool-pop">
        <button type="button" aria-label="Fill color" disabled={readOnly} onClick={() => setOpen(open === "bg" ? null : "bg")}>▦</button>
        {open === "bg" && palette("bg")}
      </span>
      <span className="tool-pop">
        <button type="button" aria-label="Currency format" disabled={readOnly} onClick={() => setOpen(open === "currency" ? null : "currency")}>$</button>
        {open === "currency" && (
          <div className="palette" role="menu">
            {CURRENCY_SYMBOLS.map((s) => (
              <button key={s} type="button" onClick={() => (setOpen(null), setFmt((c) => ({ ...(c ?? { value: "" }), format: { kind: "currency", currency: s as CurrencySymbol, decimals: 2 } })))}>{s}</button>
            ))}
            <button type="button" onClick={() => (setOpen(null), setFmt((c) => { if (!c) return c; const n = { ...c }; delete n.format; return n; }))}>Clear number format</button>
          </div>
        )}
      </span>
      <button type="button" aria-label="Percent" disabled={readOnly} onClick={percent}>%</button>
      <button type="button" aria-label="More decimals" disabled={readOnly} onClick={() => decimals(1)}>.0+</button>
      <button type="button" aria-label="Fewer decimals" disabled={readOnly} onClick={() => decimals(-1)}>.0-</button>
      <button type="button" onClick={onCond}>Conditional formatting</button>
      <button type="button" onClick={onChart}>Chart</button>
      <button type="button" aria-label="Find" onClick={onFind}>⌕</button>
    </div>
  );
}

function CondDialog({ model, onClose, refuse }: { model: SheetModel; onClose: () => void; refuse: () => boolean }) {
  const sel = model.selection();
  const wholeCol = sel.c0 === sel.c1 && sel.r0 === 0 && sel.r1 === model.sheet.rows - 1;
  const initial = wholeCol ? indexToCol(sel.c0) : sel.r0 === sel.r1 && sel.c0 === sel.c1 ? "A" : `${a1(sel.r0, sel.c0)}:${a1(sel.r1, sel.c1)}`;
  const [rangeText, setRange] = useState(initial);
  const [op, setOp] = useState<CondOp>("gt");
  const [operand, setOperand] = useState("");
  const [preset, setPreset] = useState(0);
  const rules = model.sheet.condRules ?? [];
  const setRules = (next: CondRule[]) => {
    if (refuse()) return;
    const s = { ...model.sheet };
    if (next.length) s.condRules = next;
    else delete s.condRules;
    model.apply(s);
  };
  return (
    <div className="overlay-backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="overlay cond-dialog" role="dialog" aria-label="Conditional formatting">
        <header>
          <strong>Conditional formatting</strong>
        </header>
        {rules.length === 0 ? (
          <p className="muted">No rules yet.</p>
        ) : (
          <ul className="cond-rules">
            {rules.map((r) => (
              <li key={r.id}>
                <span>{r.range}</span> <span>{COND_OP_SYMBOLS[r.op]}</span> <span>{r.operand}</span>{" "}
                <span className="sample" style={styleToCss(r.style) as CSSProperties}>Aa</span>
                <button type="button" onClick={() => setRules(rules.filter((x) => x.id !== r.id))}>Delete rule</button>
              </li>
            ))}
          </ul>
        )}
        <div className="cond-add">
          <input aria-label="Range" placeholder="B or B2:B50" value={rangeText} onChange={(e) => setRange(e.target.value)} />
          <select aria-label="Operator" value={op} onChange={(e) => setOp(e.target.value as CondOp)}>
            {(Object.keys(COND_OP_SYMBOLS) as CondOp[]).map((k) => (
              <option key={k} value={k}>{COND_OP_SYMBOLS[k]}</option>
            ))}
          </select>
          <input aria-label="Value" value={operand} onChange={(e) => setOperand(e.target.value)} />
          <select aria-label="Style" value={preset} onChange={(e) => setPreset(Number(e.target.value))}>
            {COND_STYLE_PRESETS.map((p, i) => (
              <option key={p.label} value={i}>{p.label}</option>
            ))}
          </select>
          <button
            type="button"
            disabled={!rangeText.trim() || !operand.trim()}
            onClick={() => {
              setRules([...rules, { id: newCondRuleId(), range: rangeText.trim().toUpperCase(), op, operand, style: COND_STYLE_PRESETS[preset].style }]);
              setOperand("");
            }}
          >
            Add
          </button>
        </div>
        <footer>
          <button type="button" onClick={onClose}>Close</button>
        </footer>
      </div>
    </div>
  );
}
