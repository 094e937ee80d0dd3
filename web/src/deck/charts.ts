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

export function describeChart(block: Pick<Block, "content" | "meta" | "chartData">): string {
  const { kind, points } = chartPointsOf(block);
  if (!points.length) return `${kind} chart (no data)`;
  return `${kind} chart of ${points.length} point${points.length === 1 ? "" : "s"}: ${points
    .slice(0, 12)
    .map((p) => `${p.label} ${p.value}`)
    .join(", ")}${points.length > 12 ? ", …" : ""}`;
}

/** A chart given by an agent: points, or older "Label: value" rows; the kind defaults to bar. */
export function parseChartSpec(v: unknown): { kind: ChartKind; points: ChartPoint[] } | null {
  if (!v || typeof v !== "object") return null;
  const c = v as { points?: unknown; kind?: unknown; data?: unknown };
  const kind = isKind(c.kind) ? c.kind : "bar";
  if (Array.isArray(c.points)) {
    const points = c.points
      .filter((p): p is { label?: unknown; value?: unknown } => !!p && typeof p === "object")
      .map((p) => ({ label: String(p.label ?? ""), value: Number(p.value) }))
      .filter((p) => Number.isFinite(p.value))
      .slice(0, MAX_CHART_POINTS);
    if (points.length) return { kind, points };
  }
  const rows = Array.isArray(c.data) ? c.data.map(String).join("\n") : typeof c.data === "string" ? c.data : "";
  const points = chartPointsFromText(rows).slice(0, MAX_CHART_POINTS);
  return points.length ? { kind, points } : null;
}

// ---- tables

export const MAX_TABLE_COLS = 32;
export const MAX_TABLE_ROWS = 200;

export function parseTableSpec(v: unknown): TableData | null {
  if (!v || typeof v !== "object") return null;
  const t = v as { headers?: unknown; rows?: unknown };
  const cellText = (c: unknown) => (c === null || c === undefined ? "" : String(c));
  const headers = Array.isArray(t.headers) ? t.headers.slice(0, MAX_TABLE_COLS).map(cellText) : [];
  const rows = Array.isArray(t.rows)
    ? t.rows.slice(0, MAX_TABLE_ROWS).map((r) => (Array.isArray(r) ? r.slice(0, MAX_TABLE_COLS).map(cellText) : [cellText(r)]))
    : [];
  return headers.length || rows.length ? { headers, rows } : null;
}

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
