// The chart renderer shared by slides, exports and "Chart this": points in,
// one self-contained SVG text out. Every text and attribute is escaped and
// points whose value is not a finite number are dropped, so a label from a
// cell or a model cannot put markup into the page.

export type ChartKind = "bar" | "line" | "pie";
export interface ChartPoint {
  label: string;
  value: number;
}

export const CHART_W = 580;
export const CHART_H = 320;
const M = { top: 24, right: 24, bottom: 48, left: 24 };
const PLOT_W = CHART_W - M.left - M.right; // 532
const PLOT_H = CHART_H - M.top - M.bottom; // 248
export const PALETTE = ["#22d3ee", "#c084fc", "#ec4899", "#a5f3fc", "#f0abfc", "#22c55e", "#facc15", "#fb7185", "#818cf8", "#34d399"];
const TEXT = "#e0e7ff";
const VALUE = "#22d3ee";
const SIN40 = Math.sin((40 * Math.PI) / 180);
const COS40 = Math.cos((40 * Math.PI) / 180);

export function escapeXml(s: string): string {
  return s.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}

/** Numbers as attribute text: short, and never "NaN" (callers only pass finite values). */
const n = (v: number): string => String(Math.round(v * 100) / 100);
const chars = (s: string) => Array.from(s);
const cut = (s: string, k: number) => chars(s).slice(0, k).join("");

function cleanPoints(points: readonly ChartPoint[]): ChartPoint[] {
  return points
    .filter((p) => p && typeof p.value === "number" && Number.isFinite(p.value))
    .map((p) => ({ label: String(p.label ?? ""), value: p.value }));
}

function valueText(v: number): string {
  return Number.isInteger(v) ? String(v) : String(Math.round(v * 100) / 100);
}

interface Axis {
  svg: string;
  growBottom: number;
  growLeft: number;
}

/** Labels under each point: centred when the longest fits its slot, else turned −40°. */
function axisLabels(points: ChartPoint[], xs: number[], slot: number): Axis {
  const longest = Math.max(0, ...points.map((p) => chars(p.label).length));
  const y = M.top + PLOT_H + 16;
  if (longest * 6 <= slot - 2) {
    const svg = points
      .map((p, i) => `<text x="${n(xs[i])}" y="${y}" font-size="11" text-anchor="middle" fill="${TEXT}">${escapeXml(cut(p.label, 14))}</text>`)
      .join("");
    return { svg, growBottom: 0, growLeft: 0 };
  }
  const svg = points
    .map((p, i) => {
      const label = chars(p.label).length > 18 ? cut(p.label, 17) + "…" : p.label;
      return `<text x="${n(xs[i])}" y="${y}" font-size="10" text-anchor="end" fill="${TEXT}" transform="rotate(-40 ${n(xs[i])} ${y})">${escapeXml(label)}</text>`;
    })
    .join("");
  const growBottom = Math.min(84, Math.ceil(longest * 6 * SIN40));
  const growLeft = Math.min(96, Math.max(0, Math.ceil(longest * 6 * COS40) - (xs[0] ?? 0) + 4));
  return { svg, growBottom, growLeft };
}

function bars(points: ChartPoint[]): { body: string; axis: Axis } {
  const max = Math.max(...points.map((p) => p.value), 1);
  const slot = PLOT_W / points.length;
  const gap = Math.min(8, slot * 0.15);
  const w = slot - gap;
  const xs: number[] = [];
  const body = points
    .map((p, i) => {
      const x = M.left + i * slot + gap / 2;
      const h = (Math.max(0, p.value) / max) * PLOT_H;
      const y = M.top + PLOT_H - h;
      xs.push(x + w / 2);
      return (
        `<rect x="${n(x)}" y="${n(y)}" width="${n(w)}" height="${n(h)}" rx="3" fill="${PALETTE[i % PALETTE.length]}"/>` +
        `<text x="${n(x + w / 2)}" y="${n(y - 5)}" font-size="10" text-anchor="middle" fill="${VALUE}">${escapeXml(valueText(p.value))}</text>`
      );
    })
    .join("");
  return { body, axis: axisLabels(points, xs, slot) };
}

function line(points: ChartPoint[]): { body: string; axis: Axis } {
  const max = Math.max(...points.map((p) => p.value), 1);
  const min = Math.min(...points.map((p) => p.value), 0);
  const range = max - min || 1;
  const step = PLOT_W / Math.max(1, points.length - 1);
  const xs = points.map((_, i) => M.left + i * step);
  const ys = points.map((p) => M.top + PLOT_H - ((p.value - min) / range) * PLOT_H);
  const d = xs.map((x, i) => `${i ? "L" : "M"}${n(x)} ${n(ys[i])}`).join(" ");
  const dots = xs.map((x, i) => `<circle cx="${n(x)}" cy="${n(ys[i])}" r="3" fill="${PALETTE[i % PALETTE.length]}"/>`).join("");
  return { body: `<path d="${d}" fill="none" stroke="${PALETTE[0]}" stroke-width="2"/>${dots}`, axis: axisLabels(points, xs, step) };
}

/** The slices of a pie as fractions of the whole (negative values count as nothing). */
export function pieFractions(points: readonly ChartPoint[]): number[] {
  const total = points.reduce((a, p) => a + Math.max(0, p.value), 0) || 1;
  return points.map((p) => Math.max(0, p.value) / total);
}

function pie(points: ChartPoint[]): string {
  const cx = 290;
  const cy = (CHART_H - M.bottom + M.top) / 2 + 8;
  const r = Math.min(124, cx - 80);
  const fractions = pieFractions(points);
  let start = 0;
  const slices = fractions
    .map((f, i) => {
      const colour = PALETTE[i % PALETTE.length];
      if (f <= 0) return "";
      if (f >= 0.999999) return `<circle cx="${cx}" cy="${n(cy)}" r="${r}" fill="${colour}" stroke="#020308" stroke-width="1"/>`;
      const a0 = start * 2 * Math.PI;
      const a1 = (start + f) * 2 * Math.PI;
      start += f;
      const p0 = [cx + r * Math.sin(a0), cy - r * Math.cos(a0)];
      const p1 = [cx + r * Math.sin(a1), cy - r * Math.cos(a1)];
      const large = f > 0.5 ? 1 : 0;
      return `<path d="M${cx} ${n(cy)} L${n(p0[0])} ${n(p0[1])} A${r} ${r} 0 ${large} 1 ${n(p1[0])} ${n(p1[1])} Z" fill="${colour}" stroke="#020308" stroke-width="1"/>`;
    })
    .join("");
  const legend = points
    .map((p, i) => {
      const y = 32 + i * 18;
      return (
        `<rect x="440" y="${y}" width="10" height="10" fill="${PALETTE[i % PALETTE.length]}"/>` +
        `<text x="456" y="${y + 9}" font-size="11" fill="${TEXT}">${escapeXml(cut(p.label, 14))} ${Math.round(fractions[i] * 100)}%</text>`
      );
    })
    .join("");
  return slices + legend;
}

/** The chart as SVG text: 100 % wide, aspect kept, labelled "KIND chart". */
export function chartToSvg(input: readonly ChartPoint[], kind: ChartKind, title?: string): string {
  const points = cleanPoints(input);
  let body = "";
  let grow = { growBottom: 0, growLeft: 0 };
  if (points.length) {
    if (kind === "pie") body = pie(points);
    else {
      const drawn = kind === "line" ? line(points) : bars(points);
      body = drawn.body + drawn.axis.svg;
      grow = drawn.axis;
    }
  }
  const heading = title ? `<text x="${CHART_W / 2}" y="14" font-size="13" font-weight="600" text-anchor="middle" fill="${TEXT}">${escapeXml(title)}</text>` : "";
  const vb = `${-grow.growLeft} 0 ${CHART_W + grow.growLeft} ${CHART_H + grow.growBottom}`;
  const safeKind = kind === "pie" || kind === "line" ? kind : "bar";
  return `<svg xmlns="http://www.w3.org/2000/svg" viewBox="${vb}" width="100%" preserveAspectRatio="xMidYMid meet" role="img" aria-label="${safeKind} chart">${heading}${body}</svg>`;
}

/** The view box of a chart's SVG text: [x, y, width, height]. */
export function viewBoxOf(svg: string): number[] {
  const m = /viewBox="([^"]+)"/.exec(svg);
  return m ? m[1].split(" ").map(Number) : [];
}

// ---- the chart function of the function registry

export interface ChartFunctionInput {
  data: ChartPoint[];
  type: ChartKind;
  title?: string;
}
export interface ChartFunctionOutput {
  svg: string;
  count: number;
  total: number;
  max: number;
}

export const NO_CHART_POINTS = 'No data points to chart. Select some "label: value" rows in your doc or sheet.';

export const renderChartFunction = {
  id: "chart.render",
  label: "Render chart",
  sideEffects: "reads_only" as const,
  previewThreshold: 0,
  run(input: ChartFunctionInput): { ok: true; output: ChartFunctionOutput; summary: string } | { ok: false; error: string } {
    const points = cleanPoints(Array.isArray(input?.data) ? input.data : []);
    if (!points.length) return { ok: false, error: NO_CHART_POINTS };
    const type: ChartKind = input.type === "pie" || input.type === "line" ? input.type : "bar";
    const total = points.reduce((a, p) => a + p.value, 0);
    const max = Math.max(...points.map((p) => p.value));
    const svg = chartToSvg(points, type, input.title);
    return { ok: true, output: { svg, count: points.length, total, max }, summary: `${type} chart of ${points.length} points (total ${Math.round(total)})` };
  },
};
