// A workbook onto the printed-grid profile of the PDF document IR: every
// visible tab one grid, hidden rows and columns left out, merges shrunk until
// they cover no earlier cell, so every grid position is covered exactly once.

import { formatRef, indexToCol, parseRef, type Workbook } from "../../workbook";
import { pushLoss, type LossEntry } from "../../doc/export/book";
import { renderPdfBytes, reportPdfLoss, type PdfIr } from "../../doc/export/pdf";
import { shownText, shownValuesOf } from "./grid";
import { exportRegistry } from "../scripts";

export interface SheetPdfCell {
  text?: string;
  colspan?: number;
  rowspan?: number;
  align?: "center" | "end";
  color?: string;
  fill?: string;
  bold?: boolean;
}
export interface SheetPdfGrid {
  name: string;
  columns: string[];
  widths?: number[];
  rows: { label: string; cells: SheetPdfCell[] }[];
}
export interface SheetPdfIr {
  version: 1;
  profile: "sheet";
  page: { width: string; height: string; margins: { top: string; right: string; bottom: string; left: string }; numbering: string };
  meta: { title: string };
  sheets: SheetPdfGrid[];
}

const KIND_TEXT: Record<string, string> = {
  italic: "italic (no embedded face carries an ital/slnt axis)",
  fontSize: "a per-cell font size",
  fontFamily: "a per-cell font family",
  underline: "an underline",
  strike: "a strike-through",
  valign: "a vertical alignment",
  border: "a cell border",
  fill: "a hatch fill (§18.8.32)",
  diagonal: "a diagonal rule",
  link: "a cell hyperlink",
  runs: "per-run formatting inside the cell text (§18.4.4)",
  frozen: "a frozen pane (a printed grid repeats the column band instead)",
  colour: "a colour this engine cannot read (it draws in #rrggbb)",
};

/** #rgb expanded, #rrggbbaa cut to six digits; null for anything else. */
export function pdfColour(c: string | undefined): string | null {
  if (!c) return null;
  const t = c.trim().toLowerCase();
  let m = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/.exec(t);
  if (m) return `#${m[1]}${m[1]}${m[2]}${m[2]}${m[3]}${m[3]}`;
  m = /^#([0-9a-f]{6})(?:[0-9a-f]{2})?$/.exec(t);
  return m ? `#${m[1]}` : null;
}

export function buildSheetPdfIr(wb: Workbook, title: string): { ir: SheetPdfIr; loss: LossEntry[] } {
  const loss: LossEntry[] = [];
  const counts = new Map<string, number>();
  const count = (k: string) => counts.set(k, (counts.get(k) ?? 0) + 1);
  const sheets: SheetPdfGrid[] = [];
  wb.sheets.forEach((sheet, si) => {
    if (sheet.visibility) return;
    const evaluated = shownValuesOf(wb, sheet);
    const shown = (ref: string) => {
      const cell = sheet.cells[ref];
      return cell ? shownText(cell.formula ? (evaluated[ref] ?? "") : cell.value, cell) : "";
    };
    let lastRow = -1;
    let lastCol = -1;
    for (const ref of Object.keys(sheet.cells)) {
      const p = parseRef(ref);
      if (!p || p.row >= sheet.rows || p.col >= sheet.cols || shown(ref) === "") continue;
      lastRow = Math.max(lastRow, p.row);
      lastCol = Math.max(lastCol, p.col);
    }
    for (const m of sheet.merges ?? []) {
      lastRow = Math.max(lastRow, Math.min(sheet.rows, m.r + m.rows) - 1);
      lastCol = Math.max(lastCol, Math.min(sheet.cols, m.c + m.cols) - 1);
    }
    if (sheet.frozen && (sheet.frozen.rows || sheet.frozen.cols)) count("frozen");
    const hiddenR = new Set(sheet.hiddenRows ?? []);
    const hiddenC = new Set(sheet.hiddenCols ?? []);
    const rowsIdx: number[] = [];
    for (let r = 0; r <= lastRow; r++) if (!hiddenR.has(r)) rowsIdx.push(r);
    const colsIdx: number[] = [];
    for (let c = 0; c <= Math.max(lastCol, 0); c++) if (!hiddenC.has(c)) colsIdx.push(c);
    const rowAt = new Map(rowsIdx.map((r, i) => [r, i]));
    const colAt = new Map(colsIdx.map((c, i) => [c, i]));
    // Which visible positions are taken; merges claim theirs in order.
    const taken: boolean[][] = rowsIdx.map(() => colsIdx.map(() => false));
    const spans = new Map<string, { rows: number; cols: number }>();
    for (const m of sheet.merges ?? []) {
      const vr: number[] = [];
      const vc: number[] = [];
      for (let r = m.r; r < m.r + m.rows; r++) if (rowAt.has(r)) vr.push(rowAt.get(r)!);
      for (let c = m.c; c < m.c + m.cols; c++) if (colAt.has(c)) vc.push(colAt.get(c)!);
      if (!vr.length || !vc.length) continue;
      const r0 = vr[0]!;
      const c0 = vc[0]!;
      if (taken[r0]![c0]) continue;
      let nr = vr.length;
      let nc = vc.length;
      const clear = (a: number, b: number) => {
        for (let i = r0; i < r0 + a; i++) for (let j = c0; j < c0 + b; j++) if (taken[i]![j]) return false;
        return true;
      };
      while (!clear(nr, nc)) {
        if (nc >= nr && nc > 1) nc--;
        else if (nr > 1) nr--;
        else nc--;
      }
      for (let i = r0; i < r0 + nr; i++) for (let j = c0; j < c0 + nc; j++) taken[i]![j] = true;
      if (nr > 1 || nc > 1) spans.set(`${r0},${c0}`, { rows: nr, cols: nc });
      else taken[r0]![c0] = false;
    }
    const rows = rowsIdx.map((r, ri) => {
      const cells: SheetPdfCell[] = [];
      colsIdx.forEach((c, ci) => {
        const span = spans.get(`${ri},${ci}`);
        if (!span && taken[ri]![ci]) return;
        const ref = formatRef(c, r);
        const cell = sheet.cells[ref];
        const out: SheetPdfCell = {};
        const text = shown(ref);
        if (text) out.text = text;
        if (span) {
          if (span.cols > 1) out.colspan = span.cols;
          if (span.rows > 1) out.rowspan = span.rows;
        }
        const s = cell?.style;
        if (s) {
          if (s.align === "center") out.align = "center";
          else if (s.align === "right") out.align = "end";
          if (s.bold) out.bold = true;
          const color = pdfColour(s.color);
          if (color) out.color = color;
          else if (s.color) count("colour");
          const fill = pdfColour(s.bg);
          if (fill) out.fill = fill;
          else if (s.bg) count("colour");
          if (s.italic) count("italic");
          if (s.fontSize) count("fontSize");
          if (s.fontFamily) count("fontFamily");
          if (s.underline) count("underline");
          if (s.strike) count("strike");
          if (s.valign) count("valign");
          if (s.fill) count("fill");
          if (s.borders?.diagonalDown || s.borders?.diagonalUp) count("diagonal");
          if (s.borders?.top || s.borders?.right || s.borders?.bottom || s.borders?.left) count("border");
        }
        if (cell?.link) count("link");
        if (cell?.runs?.some((r) => r.style)) count("runs");
        cells.push(out);
      });
      return { label: String(r + 1), cells };
    });
    const grid: SheetPdfGrid = { name: sheet.name || `Sheet${si + 1}`, columns: colsIdx.map(indexToCol), rows };
    const widths = sheet.colWidths ?? {};
    if (colsIdx.some((c) => widths[String(c)])) grid.widths = colsIdx.map((c) => widths[String(c)] ?? 100);
    sheets.push(grid);
  });
  for (const [kind, n] of counts)
    pushLoss(loss, { featureId: "pdf.export.profile.sheet", action: "dropped", detail: `${n} cell(s) carry ${KIND_TEXT[kind]}, which a printed grid does not draw` });
  const ir: SheetPdfIr = {
    version: 1,
    profile: "sheet",
    page: { width: "297mm", height: "210mm", margins: { top: "15mm", right: "15mm", bottom: "15mm", left: "15mm" }, numbering: "1" },
    meta: { title },
    sheets,
  };
  return { ir, loss };
}

/** The workbook as PDF bytes through the core's engine; its losses go to the activity log. */
export async function exportSheetPdfBytes(wb: Workbook, title: string): Promise<{ bytes: Uint8Array; loss: LossEntry[] }> {
  await exportRegistry(wb);
  const { ir, loss } = buildSheetPdfIr(wb, title);
  reportPdfLoss(title, loss);
  return { bytes: await renderPdfBytes(ir as unknown as PdfIr, []), loss };
}
