// The deck value of a slides page: slides and their blocks, layouts, themes,
// text styles and runs, anchoring and backgrounds. Every reader here accepts
// whatever a stored page, an import or a model answer holds and answers a
// well-formed value; nothing reaches a style without passing a check.

import { hexOfRgb, readColour, rgbOfHex } from "./colour";

export type Layout = "cover" | "idea" | "comparison";
export const LAYOUTS: readonly Layout[] = ["cover", "idea", "comparison"];

export const SLIDE_BLOCK_TYPES = ["text", "bullets", "image", "quote", "code", "stat", "chart", "table", "shape", "artifact"] as const;
export type BlockType = (typeof SLIDE_BLOCK_TYPES)[number];
/** Blocks whose content is text the user edits in place. */
export const TEXT_BLOCK_TYPES: readonly BlockType[] = ["text", "bullets", "quote", "stat", "code"];

export interface TextStyle {
  fontFamily?: string;
  fontSize?: number;
  color?: string;
  bold?: boolean;
  italic?: boolean;
  underline?: boolean;
  link?: string;
}
export const TEXT_STYLE_FIELDS = ["fontFamily", "fontSize", "color", "bold", "italic", "underline"] as const;
export const TEXT_STYLE_CARRIED_FIELDS = ["link"] as const;
export const TEXT_STYLE_ALL_FIELDS = [...TEXT_STYLE_FIELDS, ...TEXT_STYLE_CARRIED_FIELDS] as const;

export interface Run {
  start: number;
  end: number;
  style: TextStyle;
}

export interface Frame {
  x: number;
  y: number;
  width: number;
  height: number;
}

export interface ChartData {
  kind: string;
  points: { label: string; value: number }[];
}
export interface TableCell {
  rowSpan?: number;
  colSpan?: number;
  fill?: string;
  bold?: boolean;
  italic?: boolean;
}
export interface TableData {
  headers: string[];
  rows: string[][];
  cells?: Record<string, TableCell>;
  colWidths?: number[];
}
export interface Shape {
  kind: "ellipse" | "rect" | "roundRect" | "triangle" | "line";
  fill?: string;
  opacity?: number;
  lineColor?: string;
  lineWidth?: number;
}

export interface Block {
  type: BlockType;
  content: string;
  meta?: string;
  metaStyle?: TextStyle;
  style?: TextStyle;
  runs?: Run[];
  frame?: Frame;
  z?: number;
  widthPct?: number;
  chartData?: ChartData;
  tableData?: TableData;
  shape?: Shape;
}

export interface BgFill {
  color?: string;
  imageDataUrl?: string;
}

export interface Slide {
  id: string;
  layout: Layout;
  heading: string;
  subheading?: string;
  headingRuns?: Run[];
  subheadingRuns?: Run[];
  headingStyle?: TextStyle;
  subheadingStyle?: TextStyle;
  blocks: Block[];
  notes?: string;
  background?: string;
  bgFill?: BgFill;
  accent?: string;
}

export type StyleRole = "heading" | "subheading" | "body";
export const DECK_STYLE_ROLES: readonly StyleRole[] = ["heading", "subheading", "body"];

export interface Theme {
  name: string;
  shell: "midnight" | "clean";
  accentH: number;
  bgColor: string;
  textColor: string;
  accentColor: string;
  fontHeading: string;
  fontBody: string;
  styles?: Partial<Record<StyleRole, TextStyle>>;
}

export interface Dims {
  w: number;
  h: number;
}

export interface Deck {
  slides: Slide[];
  theme: Theme;
  dims?: Dims;
}

// ---- sizes

export const DEFAULT_DIMS: Dims = { w: 1280, h: 720 };
/** The size of a deck that names none (older decks and .pptx imports). */
export const FALLBACK_DIMS: Dims = { w: 960, h: 540 };

export const CANVAS_PRESETS = [
  { id: "16x9", label: "16:9", w: 1280, h: 720, blurb: "Widescreen — matches the PowerPoint export target" },
  { id: "4x3", label: "4:3", w: 1280, h: 960, blurb: "Same width, 240px more height — the escape valve for a dense slide" },
  { id: "vertical", label: "Vertical", w: 1080, h: 1920, blurb: "Portrait — a genuinely different composition" },
] as const;

export const sizeLabel = (d: Dims): string => `${d.w}×${d.h}`;

export function readDims(v: unknown): Dims {
  if (v && typeof v === "object") {
    const { w, h } = v as { w?: unknown; h?: unknown };
    if (typeof w === "number" && typeof h === "number" && Number.isFinite(w) && Number.isFinite(h)) {
      const rw = Math.round(w);
      const rh = Math.round(h);
      if (rw >= 240 && rw <= 8192 && rh >= 240 && rh <= 8192) return { w: rw, h: rh };
    }
  }
  return { ...FALLBACK_DIMS };
}

// ---- ids

export function newSlideId(): string {
  const uuid =
    typeof crypto !== "undefined" && typeof crypto.randomUUID === "function"
      ? crypto.randomUUID()
      : `${Math.random().toString(16).slice(2)}00000000`;
  return `slide-${uuid.replace(/-/g, "").slice(0, 8)}`;
}

// ---- layouts

const LAYOUT_NAMES: Readonly<Record<string, Layout>> = {
  cover: "cover",
  idea: "idea",
  comparison: "comparison",
  title: "cover",
  section: "cover",
  content: "idea",
  bullets: "idea",
  quote: "idea",
  stats: "idea",
  "image-full": "idea",
  blank: "idea",
  "two-column": "comparison",
  "image-left": "comparison",
  "image-right": "comparison",
};

export const migrateLayout = (v: unknown): Layout => (typeof v === "string" && Object.hasOwn(LAYOUT_NAMES, v) ? LAYOUT_NAMES[v]! : "idea");

// ---- fonts and text styles

export const SLIDE_FONTS: readonly { label: string; value: string | undefined }[] = [
  { label: "Theme", value: undefined },
  { label: "Inter Tight", value: "'Inter Tight', 'Inter', system-ui, sans-serif" },
  { label: "Serif", value: "Georgia, 'Times New Roman', serif" },
  { label: "Mono", value: "'SF Mono', ui-monospace, 'Courier New', monospace" },
  { label: "Rounded", value: "'Quicksand', 'Trebuchet MS', sans-serif" },
];

const firstFamily = (value: string) => value.split(",")[0]!.trim().replace(/^['"]|['"]$/g, "").toLowerCase();

/** The stored value of a font named by label, full value or first family; undefined when not one of ours. */
export function readFont(v: unknown): string | undefined {
  if (typeof v !== "string") return undefined;
  const t = v.trim().toLowerCase();
  if (!t) return undefined;
  for (const f of SLIDE_FONTS) {
    if (!f.value) continue;
    if (f.label.toLowerCase() === t || f.value.toLowerCase() === t || firstFamily(f.value) === firstFamily(t)) return f.value;
  }
  return undefined;
}

export const fontLabelOf = (value: string | undefined): string => SLIDE_FONTS.find((f) => f.value === value)?.label ?? "Theme";

// Georgia and SF Mono are not on Linux; the faces bundled with the page stand in
// when drawn, while the stored value stays the deck's own.
const DRAWN_FALLBACK: Readonly<Record<string, string>> = {
  Serif: "'Lora'",
  Mono: "'JetBrains Mono'",
};

export function drawnFont(value: string): string {
  const label = fontLabelOf(value);
  const extra = DRAWN_FALLBACK[label];
  if (!extra) return value;
  const parts = value.split(",").map((s) => s.trim());
  parts.splice(parts.length - 1, 0, extra);
  return parts.join(", ");
}

export const clampSize = (n: number): number => Math.max(8, Math.min(200, Math.round(n)));

/** A text style with only valid fields; undefined when none is set. */
export function readTextStyle(v: unknown, opts: { link?: boolean } = {}): TextStyle | undefined {
  if (!v || typeof v !== "object" || Array.isArray(v)) return undefined;
  const s = v as Record<string, unknown>;
  const out: TextStyle = {};
  const font = readFont(s.fontFamily);
  if (font) out.fontFamily = font;
  if (typeof s.fontSize === "number" && Number.isFinite(s.fontSize)) out.fontSize = clampSize(s.fontSize);
  const color = readColour(s.color);
  if (color) out.color = color;
  for (const k of ["bold", "italic", "underline"] as const) if (typeof s[k] === "boolean") out[k] = s[k] as boolean;
  if (opts.link && typeof s.link === "string" && s.link.trim()) out.link = s.link.trim();
  return Object.keys(out).length ? out : undefined;
}


/** Field-by-field merge, later wins; an empty string or null in `over` removes the field. */
export function mergeStyles(base: TextStyle | undefined, over: Partial<Record<keyof TextStyle, unknown>> | undefined): TextStyle | undefined {
  const out: Record<string, unknown> = { ...(base ?? {}) };
  for (const [k, v] of Object.entries(over ?? {})) {
    if (v === undefined) continue;
    if (v === null || v === "") delete out[k];
    else out[k] = v;
  }
  return Object.keys(out).length ? (out as TextStyle) : undefined;
}

export function sameStyle(a: TextStyle | undefined, b: TextStyle | undefined): boolean {
  return TEXT_STYLE_ALL_FIELDS.every((k) => (a?.[k] ?? undefined) === (b?.[k] ?? undefined));
}

/** Style properties for a text node, set one by one by the renderer. */
export function textStyleToCss(s: TextStyle | undefined): Record<string, string> {
  const css: Record<string, string> = {};
  if (!s) return css;
  if (s.fontFamily && readFont(s.fontFamily)) css.fontFamily = drawnFont(readFont(s.fontFamily)!);
  if (s.fontSize !== undefined) css.fontSize = `${clampSize(s.fontSize)}px`;
  if (s.color && readColour(s.color)) css.color = readColour(s.color)!;
  if (s.bold !== undefined) css.fontWeight = s.bold ? "700" : "400";
  if (s.italic !== undefined) css.fontStyle = s.italic ? "italic" : "normal";
  if (s.underline !== undefined) css.textDecoration = s.underline ? "underline" : "none";
  return css;
}

/** The style a region draws with: its own fields, else the deck default of its role. */
export const effectiveStyle = (own: TextStyle | undefined, theme: Theme, role: StyleRole): TextStyle | undefined =>
  mergeStyles(theme.styles?.[role], own as Record<string, unknown> | undefined);

// ---- runs

/**
 * Normalised runs over a text of `length` characters: non-empty, inside the
 * text, not overlapping (overlaps merge field by field, later wins), no
 * unstyled range and no two adjacent ranges of equal style.
 */
export function normaliseRuns(runs: unknown, length: number): Run[] {
  if (!Array.isArray(runs)) return [];
  const valid: Run[] = [];
  for (const r of runs) {
    if (!r || typeof r !== "object") continue;
    const { start, end } = r as { start?: unknown; end?: unknown };
    if (typeof start !== "number" || typeof end !== "number" || !Number.isFinite(start) || !Number.isFinite(end)) continue;
    const s = Math.max(0, Math.min(length, Math.floor(start)));
    const e = Math.max(0, Math.min(length, Math.floor(end)));
    const style = readTextStyle((r as { style?: unknown }).style, { link: true });
    if (e > s && style) valid.push({ start: s, end: e, style });
  }
  if (!valid.length) return [];
  const cuts = [...new Set(valid.flatMap((r) => [r.start, r.end]))].sort((a, b) => a - b);
  const out: Run[] = [];
  for (let i = 0; i + 1 < cuts.length; i++) {
    const a = cuts[i]!;
    const b = cuts[i + 1]!;
    let style: TextStyle | undefined;
    for (const r of valid) if (r.start <= a && r.end >= b) style = mergeStyles(style, r.style as Record<string, unknown>);
    if (!style) continue;
    const last = out[out.length - 1];
    if (last && last.end === a && sameStyle(last.style, style)) last.end = b;
    else out.push({ start: a, end: b, style });
  }
  return out;
}

/**
 * Runs carried through a text edit: the changed middle is found from the
 * common prefix and suffix; runs wholly inside it go, the others move with the
 * text around them (a run reaching into the middle covers what replaced it).
 */
export function keepRunsThroughEdit(runs: readonly Run[] | undefined, before: string, after: string): Run[] {
  if (!runs?.length) return [];
  let p = 0;
  const max = Math.min(before.length, after.length);
  while (p < max && before[p] === after[p]) p++;
  let s = 0;
  while (s < max - p && before[before.length - 1 - s] === after[after.length - 1 - s]) s++;
  const oldEnd = before.length - s;
  const newEnd = after.length - s;
  const delta = after.length - before.length;
  const out: Run[] = [];
  for (const r of runs) {
    if (r.start >= p && r.end <= oldEnd && oldEnd > p) continue;
    const move = (pos: number, isEnd: boolean) => (pos <= p ? pos : pos >= oldEnd ? pos + delta : isEnd ? newEnd : p);
    out.push({ start: move(r.start, false), end: move(r.end, true), style: r.style });
  }
  return normaliseRuns(out, after.length);
}

/** Text split into pieces for drawing: each with the run style covering it (if any). */
export function piecesOf(text: string, runs: readonly Run[] | undefined): { text: string; style?: TextStyle }[] {
  const rs = normaliseRuns(runs, text.length);
  const out: { text: string; style?: TextStyle }[] = [];
  let at = 0;
  for (const r of rs) {
    if (r.start > at) out.push({ text: text.slice(at, r.start) });
    out.push({ text: text.slice(r.start, r.end), style: r.style });
    at = r.end;
  }
  if (at < text.length || !out.length) out.push({ text: text.slice(at) });
  return out;
}

// ---- themes

export function hslToHex(h: number, s: number, l: number): string {
  const a = s * Math.min(l, 1 - l);
  const f = (n: number) => {
    const k = (n + h / 30) % 12;
    return 255 * (l - a * Math.max(-1, Math.min(k - 3, 9 - k, 1)));
  };
  return hexOfRgb(f(0), f(8), f(4));
}

/** The hue (0..359) of a colour; 0 for greys and unreadable values. */
export function hueOfColor(c: string): number {
  const rgb = rgbOfHex(readColour(c) ?? "") ?? [0, 0, 0];
  const [r, g, b] = rgb.map((v) => v / 255) as [number, number, number];
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  const d = max - min;
  if (d === 0) return 0;
  let h: number;
  if (max === r) h = ((g - b) / d) % 6;
  else if (max === g) h = (b - r) / d + 2;
  else h = (r - g) / d + 4;
  return Math.round((h * 60 + 360) % 360) % 360;
}

function relativeLuminance(c: string): number {
  const rgb = rgbOfHex(c) ?? [0, 0, 0];
  const lin = rgb.map((v) => {
    const x = v / 255;
    return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
  });
  return 0.2126 * lin[0]! + 0.7152 * lin[1]! + 0.0722 * lin[2]!;
}

const THEME_FONT = "'Inter Tight', 'Inter', system-ui, -apple-system, sans-serif";

const normHue = (h: number) => ((Math.round(h) % 360) + 360) % 360;

export function deriveTheme(shell: "midnight" | "clean", hue: number, name?: string, styles?: Theme["styles"]): Theme {
  const h = normHue(hue);
  const t: Theme = {
    name: name ?? `${shell === "midnight" ? "Dark" : "Light"} · ${h}°`,
    shell,
    accentH: h,
    bgColor: shell === "midnight" ? "#0f0f1a" : "#ffffff",
    textColor: shell === "midnight" ? "#e8e8f0" : "#111827",
    accentColor: hslToHex(h, 0.7, 0.58),
    fontHeading: THEME_FONT,
    fontBody: THEME_FONT,
  };
  if (styles && Object.keys(styles).length) t.styles = styles;
  return t;
}

export const THEMES: Readonly<Record<string, Theme>> = {
  midnight: deriveTheme("midnight", 240, "Midnight"),
  glacier: deriveTheme("clean", 190, "Glacier"),
  ember: deriveTheme("midnight", 25, "Ember"),
  forest: deriveTheme("midnight", 140, "Forest"),
  clean: deriveTheme("clean", 220, "Clean"),
};

/** Deck text defaults: a text style per role, without links. */
export function normaliseDeckStyles(v: unknown): Theme["styles"] | undefined {
  if (!v || typeof v !== "object") return undefined;
  const out: NonNullable<Theme["styles"]> = {};
  for (const role of DECK_STYLE_ROLES) {
    const s = readTextStyle((v as Record<string, unknown>)[role]);
    if (s) out[role] = s;
  }
  return Object.keys(out).length ? out : undefined;
}

export function migrateTheme(v: unknown): Theme {
  if (!v || typeof v !== "object") return { ...THEMES.midnight! };
  const t = v as Record<string, unknown>;
  const styles = normaliseDeckStyles(t.styles);
  const name = typeof t.name === "string" && t.name ? t.name : undefined;
  if ((t.shell === "midnight" || t.shell === "clean") && typeof t.accentH === "number" && Number.isFinite(t.accentH)) {
    return deriveTheme(t.shell, t.accentH, name, styles);
  }
  const bg = readColour(t.bgColor) ?? "#0f0f1a";
  const accent = readColour(t.accentColor) ?? "#6366f1";
  const shell = rgbOfHex(bg) && relativeLuminance(bg) > 0.5 ? "clean" : "midnight";
  return deriveTheme(shell, hueOfColor(accent), name, styles);
}

// ---- backgrounds

export const MESH_BASE_COLOR: Readonly<Record<string, string>> = {
  dawn: "#1a0f1c",
  dusk: "#0c0a1f",
  arctic: "#f0f9ff",
  forest: "#0a1d12",
  noir: "#050507",
  coral: "#fff5ee",
};

export function slideBgColor(slide: Slide, theme: Theme): string {
  const fill = slide.bgFill;
  if (fill && (fill.color || fill.imageDataUrl)) return fill.color ?? theme.bgColor;
  if (slide.background && Object.hasOwn(MESH_BASE_COLOR, slide.background)) return MESH_BASE_COLOR[slide.background]!;
  return theme.bgColor;
}

/** Picture data a deck may hold inline: raster and SVG images only. */
export const isImageDataUrl = (v: unknown): v is string => typeof v === "string" && /^data:image\/(png|jpeg|gif|webp|bmp|svg\+xml)[;,]/i.test(v);

// ---- anchoring

const clamp = (n: number, lo: number, hi: number) => Math.max(lo, Math.min(hi, n));
const isNum = (n: unknown): n is number => typeof n === "number" && Number.isFinite(n);

export function readFrame(v: unknown): Frame | undefined {
  if (!v || typeof v !== "object") return undefined;
  const f = v as Record<string, unknown>;
  if (!isNum(f.x) || !isNum(f.y) || !isNum(f.width) || !isNum(f.height)) return undefined;
  return { x: clamp(f.x, 0, 100), y: clamp(f.y, 0, 100), width: clamp(f.width, 5, 100), height: clamp(f.height, 5, 100) };
}

export const readZ = (v: unknown): number | undefined => (isNum(v) ? clamp(Math.round(v), -999, 999) : undefined);
export const readWidthPct = (v: unknown): number | undefined => (isNum(v) ? clamp(v, 5, 100) : undefined);

/** On a cover slide the first flow image becomes the full-bleed backdrop behind the text. */
export function applyCoverBackdrop(slide: Slide): Slide {
  if (slide.layout !== "cover") return slide;
  const i = slide.blocks.findIndex((b) => b.type === "image" && !b.frame);
  if (i < 0) return slide;
  const blocks = slide.blocks.slice();
  blocks[i] = { ...blocks[i]!, frame: { x: 0, y: 0, width: 100, height: 100 }, z: -1 };
  return { ...slide, blocks };
}

// ---- reading blocks and slides

const str = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");

function readChartData(v: unknown): ChartData | undefined {
  if (!v || typeof v !== "object") return undefined;
  const c = v as { kind?: unknown; points?: unknown };
  if (!Array.isArray(c.points)) return undefined;
  const points = c.points
    .filter((p): p is { label: unknown; value: unknown } => !!p && typeof p === "object")
    .map((p) => ({ label: str(p.label), value: Number(p.value) }))
    .filter((p) => Number.isFinite(p.value))
    .slice(0, 200);
  return { kind: typeof c.kind === "string" ? c.kind : "bar", points };
}

function readTableData(v: unknown): TableData | undefined {
  if (!v || typeof v !== "object") return undefined;
  const t = v as Record<string, unknown>;
  const headers = Array.isArray(t.headers) ? t.headers.slice(0, 32).map(str) : [];
  const rows = Array.isArray(t.rows) ? t.rows.slice(0, 200).map((r) => (Array.isArray(r) ? r.slice(0, 32).map(str) : [str(r)])) : [];
  const out: TableData = { headers, rows };
  if (t.cells && typeof t.cells === "object") {
    const cells: Record<string, TableCell> = {};
    for (const [k, c] of Object.entries(t.cells as Record<string, unknown>)) {
      if (!/^\d+,\d+$/.test(k) || !c || typeof c !== "object") continue;
      const cc = c as Record<string, unknown>;
      const cell: TableCell = {};
      if (isNum(cc.rowSpan)) cell.rowSpan = cc.rowSpan;
      if (isNum(cc.colSpan)) cell.colSpan = cc.colSpan;
      const fill = readColour(cc.fill);
      if (fill) cell.fill = fill;
      if (typeof cc.bold === "boolean") cell.bold = cc.bold;
      if (typeof cc.italic === "boolean") cell.italic = cc.italic;
      cells[k] = cell;
    }
    if (Object.keys(cells).length) out.cells = cells;
  }
  if (Array.isArray(t.colWidths)) out.colWidths = t.colWidths.filter(isNum);
  return out;
}

const SHAPES = ["ellipse", "rect", "roundRect", "triangle", "line"] as const;

function readShape(v: unknown): Shape | undefined {
  if (!v || typeof v !== "object") return undefined;
  const s = v as Record<string, unknown>;
  const kind = SHAPES.find((k) => k === s.kind) ?? "rect";
  const out: Shape = { kind };
  const fill = readColour(s.fill);
  if (fill) out.fill = fill;
  if (isNum(s.opacity)) out.opacity = clamp(s.opacity, 0, 1);
  const line = readColour(s.lineColor);
  if (line) out.lineColor = line;
  if (isNum(s.lineWidth)) out.lineWidth = clamp(s.lineWidth, 0, 50);
  return out;
}

export function readBlock(v: unknown): Block | null {
  if (!v || typeof v !== "object") return null;
  const b = v as Record<string, unknown>;
  const type = (SLIDE_BLOCK_TYPES as readonly string[]).includes(b.type as string) ? (b.type as BlockType) : "text";
  const content = str(b.content);
  const out: Block = { type, content };
  if (typeof b.meta === "string") out.meta = b.meta;
  const metaStyle = readTextStyle(b.metaStyle);
  if (metaStyle) out.metaStyle = metaStyle;
  const style = readTextStyle(b.style);
  if (style) out.style = style;
  const runs = normaliseRuns(b.runs, content.length);
  if (runs.length) out.runs = runs;
  const frame = readFrame(b.frame);
  if (frame) {
    out.frame = frame;
    const z = readZ(b.z);
    if (z !== undefined) out.z = z;
  }
  const w = readWidthPct(b.widthPct);
  if (w !== undefined) out.widthPct = w;
  const chart = readChartData(b.chartData);
  if (chart) out.chartData = chart;
  const table = readTableData(b.tableData);
  if (table) out.tableData = table;
  const shape = readShape(b.shape);
  if (shape) out.shape = shape;
  return out;
}

export function readSlide(v: unknown, opts: { freshId?: boolean } = {}): Slide {
  const s = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const id = !opts.freshId && typeof s.id === "string" && s.id ? s.id : newSlideId();
  const heading = str(s.heading);
  const slide: Slide = { id, layout: migrateLayout(s.layout), heading, blocks: [] };
  if (typeof s.subheading === "string") slide.subheading = s.subheading;
  const hr = normaliseRuns(s.headingRuns, heading.length);
  if (hr.length) slide.headingRuns = hr;
  const sr = normaliseRuns(s.subheadingRuns, slide.subheading?.length ?? 0);
  if (sr.length) slide.subheadingRuns = sr;
  const hs = readTextStyle(s.headingStyle);
  if (hs) slide.headingStyle = hs;
  const ss = readTextStyle(s.subheadingStyle);
  if (ss) slide.subheadingStyle = ss;
  if (Array.isArray(s.blocks)) slide.blocks = s.blocks.map(readBlock).filter((b): b is Block => b !== null);
  if (typeof s.notes === "string") slide.notes = s.notes;
  if (typeof s.background === "string") slide.background = s.background;
  if (s.bgFill && typeof s.bgFill === "object") {
    const f = s.bgFill as Record<string, unknown>;
    const fill: BgFill = {};
    const c = readColour(f.color);
    if (c) fill.color = c;
    if (isImageDataUrl(f.imageDataUrl)) fill.imageDataUrl = f.imageDataUrl;
    if (fill.color || fill.imageDataUrl) slide.bgFill = fill;
  }
  const accent = readColour(s.accent);
  if (accent) slide.accent = accent;
  return slide;
}

export function createDefaultPresentation(): Deck {
  return {
    slides: [{ id: "slide-1", layout: "cover", heading: "Untitled Presentation", subheading: "Created with Halm", blocks: [] }],
    theme: { ...THEMES.midnight! },
    dims: { ...DEFAULT_DIMS },
  };
}

/** Whatever a page holds, read as a deck (dims as stored: absent stays absent). */
export function readDeck(v: unknown): Deck {
  const d = (v && typeof v === "object" ? v : {}) as Record<string, unknown>;
  const seen = new Set<string>();
  const slides = (Array.isArray(d.slides) ? d.slides : []).map((s) => {
    const slide = readSlide(s);
    // Ids must be unique for the strip, undo and the agent tools to address a slide.
    if (seen.has(slide.id)) slide.id = newSlideId();
    seen.add(slide.id);
    return slide;
  });
  const deck: Deck = { slides, theme: migrateTheme(d.theme) };
  if (d.dims !== undefined) deck.dims = readDims(d.dims);
  return deck;
}

export const dimsOf = (deck: Deck): Dims => readDims(deck.dims);

export const emptyIdeaSlide = (): Slide => ({ id: newSlideId(), layout: "idea", heading: "", blocks: [] });

/** The untouched new deck: one slide still headed "Untitled Presentation". */
export const isUntouchedDeck = (deck: Deck): boolean =>
  deck.slides.length === 1 && deck.slides[0]!.heading === "Untitled Presentation" && deck.slides[0]!.blocks.length === 0;
