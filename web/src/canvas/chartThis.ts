// "Chart this": points from what the user selected (a block of cells or some
// text), the kind from the words of the request, and the chart drawn.

import { chartToSvg, type ChartKind, type ChartPoint } from "./chart";

const MAX_POINTS = 200;
const PLAIN_NUMBER = /^[-+]?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$/;

export const isPlainNumber = (s: string): boolean => PLAIN_NUMBER.test(s.trim());

/**
 * Points written as text: lines of a label and a value; else one line of
 * comma- or semicolon-separated numbers or pairs; else "label: number" pairs
 * anywhere in the text. Fewer than two points is no chart.
 */
export function chartPointsFromText(text: string): ChartPoint[] {
  const lines = text.split(/\r?\n/).map((l) => l.trim()).filter(Boolean);
  const byLine: ChartPoint[] = [];
  for (const l of lines) {
    if (isPlainNumber(l)) {
      byLine.push({ label: l, value: Number(l) });
      continue;
    }
    const m = /^(.*?\S)\s*(?:[:,\t]|\s)\s*([-+]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][-+]?\d+)?)$/.exec(l);
    if (m) byLine.push({ label: m[1].replace(/[:,]\s*$/, "").trim(), value: Number(m[2]) });
  }
  if (byLine.length >= 2) return byLine.slice(0, MAX_POINTS);

  const items = text.split(/[,;]/).map((s) => s.trim()).filter(Boolean);
  if (items.length >= 2) {
    if (items.every(isPlainNumber)) return items.slice(0, MAX_POINTS).map((s, i) => ({ label: String(i + 1), value: Number(s) }));
    const pairs = items.map((s) => /^(.+?)\s*[:=]\s*([-+]?(?:\d+(?:\.\d*)?|\.\d+))$/.exec(s));
    if (pairs.every(Boolean)) return pairs.slice(0, MAX_POINTS).map((m) => ({ label: m![1].trim(), value: Number(m![2]) }));
  }

  const anywhere = [...text.matchAll(/([A-Za-z][A-Za-z0-9 _-]{0,32}?)\s*[:=]\s*([-+]?(?:\d+(?:\.\d*)?|\.\d+))/g)];
  if (anywhere.length >= 2) return anywhere.slice(0, MAX_POINTS).map((m) => ({ label: m[1].trim(), value: Number(m[2]) }));
  return [];
}

/**
 * Points of a block of cells (display texts, row by row): the label column is
 * the first where more than half of the filled cells are not plain numbers;
 * the value column the last other column holding any plain number.
 */
export function chartPointsFromGrid(rows: readonly (readonly string[])[], firstRowNumber = 1): ChartPoint[] {
  const width = Math.max(0, ...rows.map((r) => r.length));
  const col = (c: number) => rows.map((r) => (r[c] ?? "").trim());
  let labelCol = -1;
  for (let c = 0; c < width; c++) {
    const filled = col(c).filter(Boolean);
    if (filled.length && filled.filter((s) => !isPlainNumber(s)).length > filled.length / 2) {
      labelCol = c;
      break;
    }
  }
  let valueCol = -1;
  for (let c = width - 1; c >= 0; c--) {
    if (c !== labelCol && col(c).some(isPlainNumber)) {
      valueCol = c;
      break;
    }
  }
  if (valueCol < 0) return [];
  const points: ChartPoint[] = [];
  rows.forEach((r, i) => {
    const v = (r[valueCol] ?? "").trim();
    if (!isPlainNumber(v)) return;
    const label = labelCol >= 0 ? (r[labelCol] ?? "").trim() : "";
    points.push({ label: label || String(firstRowNumber + i), value: Number(v) });
  });
  return points.slice(0, MAX_POINTS);
}

export function chartKindOf(request: string): ChartKind {
  const r = request.toLowerCase();
  if (/\bpie\b/.test(r)) return "pie";
  if (/\b(line|trend)/.test(r)) return "line";
  return "bar";
}

export type ChartSelection = { grid: readonly (readonly string[])[]; firstRow?: number } | { text: string } | null;

export const NO_DATA_IN_SELECTION = 'No data in selection. Select some "label: value" rows or a grid first.';
export const NO_SELECTION = 'No selection. Use "chart this" with rows selected, or "chart 1,2,3" with inline numbers (coming soon).';

export type ChartThisResult = { ok: true; kind: ChartKind; points: ChartPoint[]; label: string; svg: string } | { ok: false; error: string };

export function chartThis(request: string, selection: ChartSelection, title?: string): ChartThisResult {
  if (!selection) return { ok: false, error: NO_SELECTION };
  const points = "grid" in selection ? chartPointsFromGrid(selection.grid, selection.firstRow ?? 1) : chartPointsFromText(selection.text);
  if (!points.length) return { ok: false, error: NO_DATA_IN_SELECTION };
  const kind = chartKindOf(request);
  const label = title ? `${kind} chart — ${title}` : `${kind} chart (${points.length} points)`;
  return { ok: true, kind, points, label, svg: chartToSvg(points, kind, title) };
}
