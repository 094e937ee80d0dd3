// The sheet editor: a virtualised grid with frozen panes, headers, a formula
// bar and the clipboard, over the editor state of model.ts, with the toolbar,
// menus, find bar, tab strip and grid keys of the files beside it. Cells, tab
// names and tooltips are text nodes; styles are set property by property.

import { useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState, type CSSProperties, type ReactNode } from "react";
import { toPng } from "html-to-image";
import { openExternalOrReport } from "../../connections";
import { toast } from "../../core/toast";
import { registerEditorHistory } from "../../canvas/edits";
import { chartThis } from "../../canvas/chartThis";
import type { CanvasHandle, CanvasProps } from "../../canvas/registry";
import { useCanvasModel } from "../../canvas/useCanvasModel";
import { formatRef, formulaBarHint, indexToCol, listFunctions, parseRef, safeLinkHref, styleToCss, type Cell, type Workbook } from "../../workbook";
import { AxisLayout, COL_WIDTH, grownRows, HEADER_WIDTH, hiddenColsText, hiddenRowsText, mergeAt, MIN_COL_WIDTH, ROW_HEIGHT, rowWindow } from "./geometry";
import { landOn, step, type NavGrid, type Pos } from "./nav";
import { hasHeaderRow, highlightTint, isTotalLabel, PASTE_BLOCKED, PASTE_EMPTY, PASTE_NOTHING, rowFilteredOut } from "./ops";
import { activeOneAnswer } from "../../ai/textModel";
import { installSheetEvents, type SheetEventDeps } from "./events";
import { SheetModel, type Rect } from "./model";
import { importIntoActiveTab, pickAndImport } from "./importFile";
import { onScriptResults } from "../scripts";
import { ColumnMenu, ContextMenu, menuItems, type Menu } from "./SheetMenus";
import { CondDialog, Toolbar } from "./SheetToolbar";
import { CLOSED_FIND, FindBar, prefill, type FindState } from "./SheetFind";
import { SheetTabs } from "./SheetTabs";
import { gridKeyDown } from "./keys";

export const READ_ONLY_NOTICE = "This workspace is read-only — edits are disabled.";
const HEADER_H = ROW_HEIGHT;

/** Where the editor reaches what lives outside it (the model, the import picker); the model is the AI providers' active one unless the sheet feature puts another. */
export const sheetEditorDeps: SheetEventDeps = { model: () => activeOneAnswer() };

const a1 = (r: number, c: number) => formatRef(c, r);
const inRect = (rect: Rect, r: number, c: number) => r >= rect.r0 && r <= rect.r1 && c >= rect.c0 && c <= rect.c1;

export function SheetCanvas(props: CanvasProps) {
  const { page: pg, readOnly, handleRef, onSelectionPayload, onSelectionText } = props;
  const pageId = pg.id;
  const [model, redraw] = useCanvasModel(props, (id, content, changed: (wb: Workbook) => void) => new SheetModel(id, content, changed));
  const gridRef = useRef<HTMLDivElement>(null);
  const scroller = useRef<HTMLDivElement>(null);
  const editorInput = useRef<HTMLInputElement>(null);
  const formulaInput = useRef<HTMLInputElement>(null);
  const [scroll, setScroll] = useState({ top: 0, left: 0, height: 600, width: 900 });
  const [menu, setMenu] = useState<Menu>(null);
  const [colMenu, setColMenu] = useState<number | null>(null);
  const [find, setFind] = useState<FindState>(CLOSED_FIND);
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

  const onKeyDown = (e: React.KeyboardEvent<HTMLElement>) =>
    gridKeyDown(e, { model, navGrid, readOnly, viewHeight: scroller.current?.clientHeight ?? 560, select, selectAll, toggleStyle, refuse: refuseReadOnly, openFind, startEdit, moveAfterEntry });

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
  function openFind(replace: boolean) {
    setFind((f) => ({ ...f, open: true, showReplace: replace || f.showReplace, query: f.open ? f.query : prefill(model) }));
  }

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
      {find.open && <FindBar model={model} find={find} setFind={setFind} select={(p) => select(p)} refuse={refuseReadOnly} />}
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
      <SheetTabs model={model} readOnly={readOnly} refuse={refuseReadOnly} />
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
