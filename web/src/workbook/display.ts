// How a cell is shown: number formats, format codes, styles as CSS style
// objects, fills and borders, conditional rules and link targets.

import { renderFormatCode } from "./formatCode";
import { parseRef, rangeRect } from "./formula/refs";
import type { Cell, CellFill, CellFormat, CellStyle, CondOp, CondRule } from "./types";

export const COLOR_PALETTE = ["#f87171", "#fb923c", "#facc15", "#4ade80", "#22d3ee", "#818cf8", "#c084fc", "#f472b6"] as const;
export const CURRENCY_SYMBOLS = ["$", "₹", "€", "£"] as const;

/** The symbols of the rule operators, as the rules dialog shows them. */
export const COND_OP_SYMBOLS: Readonly<Record<CondOp, string>> = {
  gt: ">",
  gte: "≥",
  lt: "<",
  lte: "≤",
  eq: "=",
  neq: "≠",
  contains: "contains",
};

/** The style presets the rules dialog offers. */
export const COND_STYLE_PRESETS: readonly { label: string; style: CellStyle }[] = [
  { label: "Red text", style: { color: "#f87171" } },
  { label: "Green text", style: { color: "#4ade80" } },
  { label: "Amber text", style: { color: "#facc15" } },
  { label: "Red fill", style: { bg: "#f871714d" } },
  { label: "Green fill", style: { bg: "#4ade804d" } },
  { label: "Amber fill", style: { bg: "#facc154d" } },
  { label: "Bold", style: { bold: true } },
];

export function defaultDecimals(format: CellFormat): number {
  return format.kind === "currency" ? 2 : 0;
}

export function isCodeFormat(format: CellFormat | undefined): format is { kind: "date" | "code"; code: string } {
  return format !== undefined && (format.kind === "date" || format.kind === "code");
}

/** |x| to d decimals, half away from zero, without binary noise (1.005 → "1.01"). */
function toFixedHalfUp(x: number, d: number): string {
  const abs = Math.abs(x);
  const plain = String(abs);
  if (abs >= 1e15 || plain.includes("e")) return abs.toFixed(d);
  const scaled = Math.round(Number(`${plain}e${d}`));
  const digits = String(scaled).padStart(d + 1, "0");
  return d > 0 ? `${digits.slice(0, -d)}.${digits.slice(-d)}` : digits;
}

function groupThousands(fixed: string): string {
  const [int, dec] = fixed.split(".");
  const grouped = int!.replace(/\B(?=(\d{3})+(?!\d))/g, ",");
  return dec === undefined ? grouped : `${grouped}.${dec}`;
}

/** A text through a number, currency or percent format; other text as is. */
export function formatValue(text: string, format: CellFormat | undefined): string {
  if (format === undefined || !/^[-\d.]/.test(text)) return text;
  const v = Number(text);
  if (text.trim() === "" || !Number.isFinite(v)) return text;
  const d = clampDecimals("decimals" in format ? format.decimals : undefined, defaultDecimals(format));
  switch (format.kind) {
    case "percent":
      return `${v < 0 ? "-" : ""}${toFixedHalfUp(v * 100, d)}%`;
    case "number":
      return `${v < 0 ? "-" : ""}${groupThousands(toFixedHalfUp(v, d))}`;
    case "currency":
      return `${v < 0 ? "-" : ""}${format.currency ?? "$"}${groupThousands(toFixedHalfUp(v, d))}`;
    default: {
      const r = renderFormatCode(text, format.code);
      return r === null ? text : r.text;
    }
  }
}

function clampDecimals(d: unknown, fallback: number): number {
  return typeof d === "number" && Number.isFinite(d) ? Math.min(20, Math.max(0, Math.trunc(d))) : fallback;
}

/** The shown text and any colour a format code's section chose. */
export function displayWithColor(text: string, cell: Cell | undefined): { text: string; color?: string } {
  const format = cell?.format;
  if (isCodeFormat(format)) return renderFormatCode(text, format.code) ?? { text };
  return { text: formatValue(text, format) };
}

/** The text a cell shows for its evaluated text. */

/** The text the editor starts from: the formula, else the value (through a date format). */
export function editableText(cell: Cell | undefined): string {
  if (!cell) return "";
  if (cell.formula) return cell.formula;
  if (cell.format?.kind === "date") {
    const r = renderFormatCode(cell.value, cell.format.code);
    if (r !== null) return r.text;
  }
  return cell.value;
}

// ---------------------------------------------------------------- conditional rules

const LEADING_NUMBER = /^-?(?:\d+(?:\.\d*)?|\.\d+)/;

function leadingNumber(text: string): number | null {
  const m = LEADING_NUMBER.exec(text);
  return m ? Number(m[0]) : null;
}

/** Whether a rule's range holds the cell at 0-based column and row. */
export function ruleRangeHolds(range: string, col: number, row: number): boolean {
  const text = range.trim().toUpperCase();
  if (/^[A-Z]+$/.test(text)) {
    const whole = parseRef(`${text}1`);
    return whole !== null && whole.col === col;
  }
  const rect = rangeRect(text);
  return rect !== null && row >= rect.r0 && row <= rect.r1 && col >= rect.c0 && col <= rect.c1;
}

/** Whether a rule's test holds for an evaluated text (the range aside). */
export function ruleTestHolds(rule: Pick<CondRule, "op" | "operand">, text: string): boolean {
  if (text === "") return false;
  const operand = String(rule.operand ?? "").trim();
  if (rule.op === "contains") return text.toLowerCase().includes(operand.toLowerCase());
  const a = leadingNumber(text);
  const b = leadingNumber(operand);
  if (a !== null && b !== null) {
    switch (rule.op) {
      case "gt":
        return a > b;
      case "gte":
        return a >= b;
      case "lt":
        return a < b;
      case "lte":
        return a <= b;
      case "eq":
        return a === b;
      case "neq":
        return a !== b;
    }
  }
  if (rule.op === "eq") return text.toLowerCase() === operand.toLowerCase();
  if (rule.op === "neq") return text.toLowerCase() !== operand.toLowerCase();
  return false;
}

/** The first rule, in list order, that matches the cell; null when none does. */
export function matchingRule(rules: readonly CondRule[] | undefined, text: string, col: number, row: number): CondRule | null {
  for (const rule of rules ?? []) {
    if (ruleRangeHolds(rule.range, col, row) && ruleTestHolds(rule, text)) return rule;
  }
  return null;
}

export interface ShownCell {
  text: string;
  style: CellStyle | undefined;
  /** The evaluated text is an error ("#..."): drawn in the error style. */
  error: boolean;
}

/** A cell as drawn: its shown text and the style from its rule, its own style and its format's colour. */
export function shownCell(evaluated: string, cell: Cell | undefined, rules: readonly CondRule[] | undefined, col: number, row: number): ShownCell {
  const { text, color } = displayWithColor(evaluated, cell);
  const rule = matchingRule(rules, evaluated, col, row);
  let style: CellStyle | undefined = rule || cell?.style || color ? { ...rule?.style, ...cell?.style } : undefined;
  if (color !== undefined) style = { ...style, color };
  return { text, style, error: evaluated.startsWith("#") };
}

// ---------------------------------------------------------------- CSS

export type CssStyle = Record<string, string | number>;

interface PatternLook {
  angles: number[];
  duty: number;
}

const PATTERNS: Readonly<Record<string, PatternLook>> = {
  darkHorizontal: { angles: [0], duty: 0.5 },
  lightHorizontal: { angles: [0], duty: 0.25 },
  darkVertical: { angles: [90], duty: 0.5 },
  lightVertical: { angles: [90], duty: 0.25 },
  darkDown: { angles: [135], duty: 0.5 },
  lightDown: { angles: [135], duty: 0.25 },
  darkUp: { angles: [45], duty: 0.5 },
  lightUp: { angles: [45], duty: 0.25 },
  darkGrid: { angles: [0, 90], duty: 0.5 },
  lightGrid: { angles: [0, 90], duty: 0.25 },
  darkTrellis: { angles: [45, 135], duty: 0.5 },
  lightTrellis: { angles: [45, 135], duty: 0.25 },
  mediumGray: { angles: [45], duty: 0.5 },
  darkGray: { angles: [45], duty: 0.75 },
  lightGray: { angles: [45], duty: 0.25 },
  gray125: { angles: [45], duty: 0.125 },
  gray0625: { angles: [45], duty: 0.0625 },
};

const PATTERN_TILE = 6;

/** A fill as CSS background properties (a style object, never CSS text); null when it cannot be painted. */
export function fillToCss(fill: CellFill | undefined): CssStyle | null {
  if (!fill) return null;
  if (fill.kind === "gradient") {
    const stops = [...fill.stops].sort((a, b) => a.pos - b.pos).map((s) => `${s.color} ${round4(s.pos * 100)}%`);
    if (stops.length === 0) return null;
    const image = fill.path ? `radial-gradient(ellipse at center, ${stops.join(", ")})` : `linear-gradient(${round4((fill.degree ?? 0) + 90)}deg, ${stops.join(", ")})`;
    return { backgroundImage: image };
  }
  // The name comes from a workbook file: only the table's own names count, never Object's ("toString").
  const look = Object.prototype.hasOwnProperty.call(PATTERNS, fill.pattern) ? PATTERNS[fill.pattern] : undefined;
  if (!look) return null;
  const fg = fill.fg ?? "#000000";
  const bg = fill.bg ?? "transparent";
  const line = round4(PATTERN_TILE * look.duty);
  const images = look.angles.map((a) => `repeating-linear-gradient(${a}deg, ${fg} 0px, ${fg} ${line}px, transparent ${line}px, transparent ${PATTERN_TILE}px)`);
  return { backgroundImage: images.join(", "), backgroundColor: bg };
}

const round4 = (n: number) => Math.round(n * 10000) / 10000;

/** A diagonal border ("1px solid #333") as a thin line image across the cell. */
function diagonalImage(border: string, down: boolean): string | null {
  const parts = border.trim().split(/\s+(?![^(]*\))/);
  const width = Number.parseFloat(parts[0] ?? "");
  if (!Number.isFinite(width) || width <= 0) return null;
  const color = parts[2] ?? "#000000";
  const half = Math.min(1.6, Math.max(0.4, width / 2));
  const dir = down ? "to top right" : "to bottom right";
  return `linear-gradient(${dir}, transparent calc(50% - ${half}%), ${color} calc(50% - ${half}%), ${color} calc(50% + ${half}%), transparent calc(50% + ${half}%))`;
}

/** A cell style as a CSS style object. */
export function styleToCss(style: CellStyle | undefined): CssStyle {
  const css: CssStyle = {};
  if (!style) return css;
  if (style.bold) css.fontWeight = 700;
  if (style.italic) css.fontStyle = "italic";
  if (style.color) css.color = style.color;
  if (style.bg) css.backgroundColor = style.bg;
  if (style.align) css.textAlign = style.align;
  if (style.fontSize) css.fontSize = `${style.fontSize}px`;
  if (style.fontFamily) css.fontFamily = style.fontFamily;
  const lines: string[] = [];
  if (style.underline) lines.push("underline");
  if (style.strike) lines.push("line-through");
  if (lines.length > 0) {
    css.textDecorationLine = lines.join(" ");
    if (style.underline === "double") css.textDecorationStyle = "double";
  }
  if (style.valign) css.verticalAlign = style.valign;
  const b = style.borders;
  if (b?.top) css.borderTop = b.top;
  if (b?.right) css.borderRight = b.right;
  if (b?.bottom) css.borderBottom = b.bottom;
  if (b?.left) css.borderLeft = b.left;
  const images: string[] = [];
  if (b?.diagonalDown) {
    const img = diagonalImage(b.diagonalDown, true);
    if (img) images.push(img);
  }
  if (b?.diagonalUp) {
    const img = diagonalImage(b.diagonalUp, false);
    if (img) images.push(img);
  }
  const fill = fillToCss(style.fill);
  if (fill?.backgroundImage) images.push(String(fill.backgroundImage));
  if (fill?.backgroundColor && fill.backgroundColor !== "transparent" && !css.backgroundColor) css.backgroundColor = fill.backgroundColor;
  if (images.length > 0) css.backgroundImage = images.join(", ");
  return css;
}

// ---------------------------------------------------------------- links

/** The href a link may follow: an in-workbook "#..." target or an http, https, mailto or tel URL; null otherwise. */
export function safeLinkHref(href: string | undefined): string | null {
  if (typeof href !== "string") return null;
  // Control characters and spaces around the text would hide the scheme from the check.
  // eslint-disable-next-line no-control-regex
  const text = href.replace(/[\u0000-\u001f\u007f]/g, "").trim();
  if (text.startsWith("#")) return text.length > 1 ? text : null;
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return null;
  }
  const scheme = url.protocol.toLowerCase();
  return scheme === "http:" || scheme === "https:" || scheme === "mailto:" || scheme === "tel:" ? text : null;
}
