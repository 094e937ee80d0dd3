// The one reader of style values. Styles arrive from files, agents and paste;
// every value is checked here and rebuilt from its checked parts, so nothing
// but a colour, a family name or a plain border reaches the grid's CSS.

import type { CellBorders, CellFill, CellStyle, GradientStop, RunStyle } from "./types";

const CSS_COLOR_NAMES = new Set(
  (
    "aliceblue antiquewhite aqua aquamarine azure beige bisque black blanchedalmond blue blueviolet brown burlywood " +
    "cadetblue chartreuse chocolate coral cornflowerblue cornsilk crimson cyan darkblue darkcyan darkgoldenrod darkgray " +
    "darkgreen darkgrey darkkhaki darkmagenta darkolivegreen darkorange darkorchid darkred darksalmon darkseagreen " +
    "darkslateblue darkslategray darkslategrey darkturquoise darkviolet deeppink deepskyblue dimgray dimgrey dodgerblue " +
    "firebrick floralwhite forestgreen fuchsia gainsboro ghostwhite gold goldenrod gray green greenyellow grey honeydew " +
    "hotpink indianred indigo ivory khaki lavender lavenderblush lawngreen lemonchiffon lightblue lightcoral lightcyan " +
    "lightgoldenrodyellow lightgray lightgreen lightgrey lightpink lightsalmon lightseagreen lightskyblue lightslategray " +
    "lightslategrey lightsteelblue lightyellow lime limegreen linen magenta maroon mediumaquamarine mediumblue " +
    "mediumorchid mediumpurple mediumseagreen mediumslateblue mediumspringgreen mediumturquoise mediumvioletred " +
    "midnightblue mintcream mistyrose moccasin navajowhite navy oldlace olive olivedrab orange orangered orchid " +
    "palegoldenrod palegreen paleturquoise palevioletred papayawhip peachpuff peru pink plum powderblue purple " +
    "rebeccapurple red rosybrown royalblue saddlebrown salmon sandybrown seagreen seashell sienna silver skyblue " +
    "slateblue slategray slategrey snow springgreen steelblue tan teal thistle tomato turquoise violet wheat white " +
    "whitesmoke yellow yellowgreen transparent"
  ).split(" "),
);

const HEX = /^#(?:[0-9a-f]{3,4}|[0-9a-f]{6}|[0-9a-f]{8})$/i;
const NUM = String.raw`[+-]?(?:\d+(?:\.\d*)?|\.\d+)`;
const PCT = `${NUM}%?`;
const ANGLE = `${NUM}(?:deg)?`;
const RGB = new RegExp(String.raw`^rgba?\(\s*${PCT}\s*,\s*${PCT}\s*,\s*${PCT}\s*(?:,\s*${PCT}\s*)?\)$`, "i");
const RGB_SPACE = new RegExp(String.raw`^rgba?\(\s*${PCT}\s+${PCT}\s+${PCT}\s*(?:/\s*${PCT}\s*)?\)$`, "i");
const HSL = new RegExp(String.raw`^hsla?\(\s*${ANGLE}\s*,\s*${PCT}\s*,\s*${PCT}\s*(?:,\s*${PCT}\s*)?\)$`, "i");
const HSL_SPACE = new RegExp(String.raw`^hsla?\(\s*${ANGLE}\s+${PCT}\s+${PCT}\s*(?:/\s*${PCT}\s*)?\)$`, "i");

/** A CSS colour of the accepted forms, trimmed; null for anything else. */
export function readColor(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const text = value.trim();
  if (text.length === 0 || text.length > 64) return null;
  if (HEX.test(text) || RGB.test(text) || RGB_SPACE.test(text) || HSL.test(text) || HSL_SPACE.test(text)) return text;
  if (CSS_COLOR_NAMES.has(text.toLowerCase())) return text;
  return null;
}

// Family lists as written in files ("Calibri, sans-serif") keep their commas:
// a comma cannot end a declaration inside a style object.
const FONT_FAMILY = /^[\p{L}\p{N} \-'",]+$/u;

export function readFontFamily(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const text = value.trim();
  if (text.length === 0 || text.length > 200 || !FONT_FAMILY.test(text)) return null;
  return text;
}

export const BORDER_LINE_STYLES = new Set(["none", "hidden", "dotted", "dashed", "solid", "double", "groove", "ridge", "inset", "outset"]);

/** A CSS border text rebuilt from a 0–10 px width, a line style and a checked colour; null when a part fails. */
export function readBorder(value: unknown): string | null {
  if (typeof value !== "string") return null;
  const parts = value.trim().split(/\s+(?![^(]*\))/);
  let width: number | null = null;
  let line: string | null = null;
  let color: string | null = null;
  for (const part of parts) {
    const px = /^(\d+(?:\.\d+)?|\.\d+)(px)?$/.exec(part);
    if (px && width === null) {
      width = Number(px[1]);
      continue;
    }
    if (BORDER_LINE_STYLES.has(part.toLowerCase()) && line === null) {
      line = part.toLowerCase();
      continue;
    }
    const c = readColor(part);
    if (c !== null && color === null) {
      color = c;
      continue;
    }
    return null;
  }
  if (width === null || !(width >= 0 && width <= 10) || line === null) return null;
  return `${width}px ${line} ${color ?? "#000000"}`;
}

const BORDER_SIDES = ["top", "right", "bottom", "left", "diagonalDown", "diagonalUp"] as const;

function readBorders(value: unknown): CellBorders | null {
  if (!isPlainObject(value)) return null;
  const out: CellBorders = {};
  for (const side of BORDER_SIDES) {
    const b = readBorder(value[side]);
    if (b !== null) out[side] = b;
  }
  return Object.keys(out).length > 0 ? out : null;
}

function readFill(value: unknown): CellFill | null {
  if (!isPlainObject(value)) return null;
  if (value.kind === "gradient") {
    if (!Array.isArray(value.stops)) return null;
    const stops: GradientStop[] = [];
    for (const s of value.stops) {
      if (!isPlainObject(s)) continue;
      const color = readColor(s.color);
      const pos = s.pos;
      if (color === null || typeof pos !== "number" || !(pos >= 0 && pos <= 1)) continue;
      stops.push({ pos, color });
    }
    if (stops.length === 0) return null;
    const fill: CellFill = { kind: "gradient", stops };
    if (typeof value.degree === "number" && Number.isFinite(value.degree)) fill.degree = value.degree;
    if (value.path === true) fill.path = true;
    return fill;
  }
  if (value.kind === "pattern") {
    if (typeof value.pattern !== "string" || !/^[A-Za-z0-9]{1,32}$/.test(value.pattern)) return null;
    const fill: CellFill = { kind: "pattern", pattern: value.pattern };
    const fg = readColor(value.fg);
    const bg = readColor(value.bg);
    if (fg !== null) fill.fg = fg;
    if (bg !== null) fill.bg = bg;
    return fill;
  }
  return null;
}

function readFontSize(value: unknown): number | null {
  return typeof value === "number" && Number.isFinite(value) && value > 0 && value <= 400 ? value : null;
}

function readUnderline(value: unknown): true | "single" | "double" | null {
  return value === true || value === "single" || value === "double" ? value : null;
}

/** The run style keys that pass the reader; null when none does. */
export function readRunStyle(value: unknown): RunStyle | null {
  if (!isPlainObject(value)) return null;
  const out: RunStyle = {};
  if (value.bold === true) out.bold = true;
  if (value.italic === true) out.italic = true;
  if (value.strike === true) out.strike = true;
  const color = readColor(value.color);
  if (color !== null) out.color = color;
  const size = readFontSize(value.fontSize);
  if (size !== null) out.fontSize = size;
  const family = readFontFamily(value.fontFamily);
  if (family !== null) out.fontFamily = family;
  const underline = readUnderline(value.underline);
  if (underline !== null) out.underline = underline;
  return Object.keys(out).length > 0 ? out : null;
}

/**
 * The style keys that pass the reader. Falsy keys are left out, so a style
 * whose every key is falsy reads as null and is removed from its cell.
 */
export function readStyle(value: unknown): CellStyle | null {
  if (!isPlainObject(value)) return null;
  const out: CellStyle = { ...readRunStyle(value) };
  const bg = readColor(value.bg);
  if (bg !== null) out.bg = bg;
  if (value.align === "left" || value.align === "center" || value.align === "right") out.align = value.align;
  if (value.valign === "top" || value.valign === "middle" || value.valign === "bottom") out.valign = value.valign;
  const borders = readBorders(value.borders);
  if (borders !== null) out.borders = borders;
  const fill = readFill(value.fill);
  if (fill !== null) out.fill = fill;
  return Object.keys(out).length > 0 ? out : null;
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}
