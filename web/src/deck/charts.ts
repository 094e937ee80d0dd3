// Charts and tables as data inside a block: read from the structured fields
// when they hold something, else from the block's text.

import { chartPointsFromText } from "../canvas/chartThis";
import type { ChartKind, ChartPoint } from "../canvas/chart";
import type { Block, TableCell, TableData } from "./deck";

export const CHART_KINDS: readonly ChartKind[] = ["bar", "pie", "line"];
export const MAX_CHART_POINTS = 200;

const isKind = (v: unknown): v is ChartKind => typeof v === "string" && (CHART_KINDS as readonly string[]).includes(v);

export function chartPointsOf(block: Pick<Block, "content" | "meta" | "chartData">): { kind: ChartKind; points: ChartPoint[] } {
  const cd = block.chartData;
  if (cd && cd.points.length) {
    const kind = isKind(cd.kind) ? cd.kind : isKind(block.meta) ? block.meta : "bar";
    return { kind, points: cd.points.slice(0, MAX_CHART_POINTS) };
  }
  return { kind: isKind(block.meta) ? block.meta : "bar", points: chartPointsFromText(block.content ?? "").slice(0, MAX_CHART_POINTS) };
}

export const chartToContent = (points: readonly ChartPoint[]): string => points.map((p) => `${p.label}: ${p.value}`).join("\n");

// ---- tables


export function tableOf(block: Pick<Block, "content" | "tableData">): TableData {
  const td = block.tableData;
  if (td && (td.headers.length || td.rows.length)) return td;
  const lines = (block.content ?? "").split(/\r?\n/).filter((l) => l.trim());
  if (!lines.length) return { headers: [], rows: [] };
  return { headers: lines[0]!.split("\t"), rows: lines.slice(1).map((l) => l.split("\t")) };
}

export const tableToContent = (t: TableData): string => [t.headers, ...t.rows].filter((r) => r.length).map((r) => r.join("\t")).join("\n");

export interface GridCell {
  text: string;
  row: number;
  col: number;
  rowSpan: number;
  colSpan: number;
  header: boolean;
  covered: boolean;
  fill?: string;
  bold?: boolean;
  italic?: boolean;
}

/**
 * The table as a grid: the header row (when there are headers) is row 0;
 * spans are clamped to at least 1, to the grid and to 200, and a position an
 * earlier span covers is marked covered.
 */
export function tableGrid(t: TableData): { cells: GridCell[][]; cols: number; colWidths?: number[] } {
  const all = t.headers.length ? [t.headers, ...t.rows] : t.rows;
  const cols = Math.max(0, ...all.map((r) => r.length));
  const rows = all.length;
  const covered = new Set<string>();
  const cells: GridCell[][] = [];
  for (let r = 0; r < rows; r++) {
    const line: GridCell[] = [];
    for (let c = 0; c < cols; c++) {
      const given: TableCell = t.cells?.[`${r},${c}`] ?? {};
      const span = (n: unknown, room: number) => Math.max(1, Math.min(typeof n === "number" && Number.isFinite(n) ? Math.floor(n) : 1, room, 200));
      const isCovered = covered.has(`${r},${c}`);
      const rowSpan = isCovered ? 1 : span(given.rowSpan, rows - r);
      const colSpan = isCovered ? 1 : span(given.colSpan, cols - c);
      if (!isCovered) {
        for (let rr = r; rr < r + rowSpan; rr++) for (let cc = c; cc < c + colSpan; cc++) if (rr !== r || cc !== c) covered.add(`${rr},${cc}`);
      }
      const cell: GridCell = { text: all[r]![c] ?? "", row: r, col: c, rowSpan, colSpan, header: t.headers.length > 0 && r === 0, covered: isCovered };
      if (given.fill) cell.fill = given.fill;
      if (given.bold !== undefined) cell.bold = given.bold;
      if (given.italic !== undefined) cell.italic = given.italic;
      line.push(cell);
    }
    cells.push(line);
  }
  const widths = t.colWidths && t.colWidths.length === cols && t.colWidths.every((w) => typeof w === "number" && w > 0) ? t.colWidths : undefined;
  return widths ? { cells, cols, colWidths: widths } : { cells, cols };
}
