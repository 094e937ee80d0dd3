// A SpreadsheetML package's style sheet, theme colours and conditional
// formats onto the grid's cell styles, and the guarded parse every part of the
// package goes through.

import { ZipPackage, parseXml, elements, child, attr, textContent, descendants, type XmlElement } from "../../ooxml";
import { parseRef, rangeRect } from "../../workbook/formula/refs";
import { readStyle } from "../../workbook/styleReader";
import type { CellStyle, CondRule } from "../../workbook/types";
import { pushLoss, type LossEntry } from "../../doc/export/book";
import { WorkbookImportError } from "./container";
import { BUILTIN_NUMFMTS } from "./numFmt";
import { formatCount as n } from "./cellScan";
import { testSeams } from "../../core/testSeams";

/** Refuses XML that declares a DTD: entities beyond the five predefined ones never expand. */
export function parsePart(text: string, skip?: ReadonlySet<string>): XmlElement {
  if (/<!DOCTYPE/i.test(text)) throw new WorkbookImportError("not a workbook: a package part declares a DOCTYPE, which a workbook never needs");
  try {
    return parseXml(text, skip ? { ...XML_LIMITS, skip } : XML_LIMITS);
  } catch (e) {
    throw new WorkbookImportError(`not a workbook: a package part could not be read safely (${e instanceof Error ? e.message : String(e)})`);
  }
}

const XML_LIMITS = { depth: 256, attributes: 64, attributeLength: 65_536, noDoctype: true };

export interface Styles {
  xfs: { numFmt?: string; style?: CellStyle }[];
  unheldWrap: boolean;
  unheldPattern: boolean;
}

const THEME_ORDER = ["lt1", "dk1", "lt2", "dk2", "accent1", "accent2", "accent3", "accent4", "accent5", "accent6", "hlink", "folHlink"];

export function parseThemePalette(xml: string | null): string[] {
  if (!xml) return [];
  const root = parsePart(xml);
  const scheme = descendants(root, "a:clrScheme")[0];
  if (!scheme) return [];
  const byName = new Map<string, string>();
  for (const el of elements(scheme)) {
    const local = el.name.replace(/^a:/, "");
    const srgb = child(el, "a:srgbClr");
    const sys = child(el, "a:sysClr");
    const hex = srgb ? attr(srgb, "val") : sys ? attr(sys, "lastClr") : undefined;
    if (hex && /^[0-9A-Fa-f]{6}$/.test(hex)) byName.set(local, `#${hex.toLowerCase()}`);
  }
  return THEME_ORDER.map((k) => byName.get(k) ?? "");
}

/** Tint in HSL lightness: negative darkens towards black, positive lightens towards white. */
function applyTint(hex: string, tint: number): string {
  if (!tint) return hex;
  const r = parseInt(hex.slice(1, 3), 16) / 255;
  const g = parseInt(hex.slice(3, 5), 16) / 255;
  const b = parseInt(hex.slice(5, 7), 16) / 255;
  const max = Math.max(r, g, b);
  const min = Math.min(r, g, b);
  let h = 0;
  let s = 0;
  let l = (max + min) / 2;
  if (max !== min) {
    const d = max - min;
    s = l > 0.5 ? d / (2 - max - min) : d / (max + min);
    h = max === r ? (g - b) / d + (g < b ? 6 : 0) : max === g ? (b - r) / d + 2 : (r - g) / d + 4;
    h /= 6;
  }
  l = tint < 0 ? l * (1 + tint) : l * (1 - tint) + tint;
  const hue = (p: number, q: number, t: number): number => {
    if (t < 0) t += 1;
    if (t > 1) t -= 1;
    if (t < 1 / 6) return p + (q - p) * 6 * t;
    if (t < 1 / 2) return q;
    if (t < 2 / 3) return p + (q - p) * (2 / 3 - t) * 6;
    return p;
  };
  let rr = l;
  let gg = l;
  let bb = l;
  if (s !== 0) {
    const q = l < 0.5 ? l * (1 + s) : l + s - l * s;
    const p = 2 * l - q;
    rr = hue(p, q, h + 1 / 3);
    gg = hue(p, q, h);
    bb = hue(p, q, h - 1 / 3);
  }
  const to = (x: number) => Math.round(Math.min(1, Math.max(0, x)) * 255).toString(16).padStart(2, "0");
  return `#${to(rr)}${to(gg)}${to(bb)}`;
}

/** A colour element's #rrggbb, or undefined for automatic or unreadable colours. */
function resolveColor(el: XmlElement | undefined, palette: readonly string[]): string | undefined {
  if (!el || el.attrs.auto === "1") return undefined;
  let hex: string | undefined;
  const rgb = el.attrs.rgb;
  if (rgb && /^([0-9A-Fa-f]{2})?[0-9A-Fa-f]{6}$/.test(rgb)) hex = `#${rgb.slice(-6).toLowerCase()}`;
  else if (el.attrs.theme !== undefined) {
    const i = Number(el.attrs.theme);
    // The palette is already in index order (lt1, dk1, lt2, dk2, …): the file lists dk1 before lt1.
    const slot = Number.isInteger(i) && i >= 0 && i < palette.length ? palette[i] : undefined;
    if (slot) hex = slot;
  }
  if (!hex) return undefined;
  const tint = Number(el.attrs.tint ?? 0);
  return Number.isFinite(tint) && tint !== 0 ? applyTint(hex, Math.max(-1, Math.min(1, tint))) : hex;
}

const PAINTABLE = new Set(["solid", "darkGray", "mediumGray", "lightGray", "gray125", "gray0625", "darkHorizontal", "darkVertical", "darkDown", "darkUp", "darkGrid", "darkTrellis", "lightHorizontal", "lightVertical", "lightDown", "lightUp", "lightGrid", "lightTrellis"]);
const BORDER_CSS: Record<string, string> = {
  thin: "1px solid",
  hair: "1px solid",
  medium: "2px solid",
  thick: "3px solid",
  double: "3px double",
  dotted: "1px dotted",
  dashed: "1px dashed",
  dashDot: "1px dashed",
  dashDotDot: "1px dashed",
  slantDashDot: "1px dashed",
  mediumDashed: "2px dashed",
  mediumDashDot: "2px dashed",
  mediumDashDotDot: "2px dashed",
};

export function fontStyleOf(font: XmlElement | undefined, palette: readonly string[]): CellStyle {
  const s: CellStyle = {};
  if (!font) return s;
  const on = (name: string) => {
    const el = child(font, name);
    return !!el && el.attrs.val !== "0" && el.attrs.val !== "false";
  };
  if (on("x:b")) s.bold = true;
  if (on("x:i")) s.italic = true;
  if (on("x:strike")) s.strike = true;
  const color = resolveColor(child(font, "x:color"), palette);
  if (color && color !== "#000000") s.color = color;
  const sz = Number(attr(child(font, "x:sz"), "val"));
  if (Number.isFinite(sz) && sz > 0 && sz !== 11) s.fontSize = Math.round((sz * 96) / 72);
  const family = attr(child(font, "x:name"), "val");
  if (family && family !== "Calibri") s.fontFamily = family;
  const u = child(font, "x:u");
  if (u) {
    const v = u.attrs.val ?? "single";
    if (v === "single" || v === "singleAccounting") s.underline = "single";
    else if (v === "double" || v === "doubleAccounting") s.underline = "double";
  }
  return s;
}

export function parseStyleSheet(xml: string | null, palette: readonly string[]): Styles {
  const out: Styles = { xfs: [], unheldWrap: false, unheldPattern: false };
  if (!xml) return out;
  const root = parsePart(xml);
  const numFmts = new Map<number, string>(BUILTIN_NUMFMTS);
  for (const f of elements(child(root, "x:numFmts"), "x:numFmt")) numFmts.set(Number(f.attrs.numFmtId), f.attrs.formatCode ?? "");
  const fonts = elements(child(root, "x:fonts"), "x:font");
  const fills = elements(child(root, "x:fills"), "x:fill");
  const borders = elements(child(root, "x:borders"), "x:border");
  for (const xf of elements(child(root, "x:cellXfs"), "x:xf")) {
    const style: CellStyle = {};
    const applies = (flag: string) => xf.attrs[flag] !== "0";
    const fontId = Number(xf.attrs.fontId ?? 0);
    if (applies("applyFont")) Object.assign(style, fontStyleOf(fonts[fontId], palette));
    const fill = fills[Number(xf.attrs.fillId ?? 0)];
    if (fill && applies("applyFill")) {
      const pattern = child(fill, "x:patternFill");
      const gradient = child(fill, "x:gradientFill");
      if (pattern) {
        const kind = pattern.attrs.patternType ?? "none";
        const fg = resolveColor(child(pattern, "x:fgColor"), palette);
        const bg = resolveColor(child(pattern, "x:bgColor"), palette);
        if (kind === "solid") {
          if (fg) style.bg = fg;
        } else if (kind !== "none" && kind !== "gray125" && PAINTABLE.has(kind)) {
          style.fill = { kind: "pattern", pattern: kind, ...(fg ? { fg } : {}), ...(bg ? { bg } : {}) };
        } else if (kind !== "none" && kind !== "gray125") out.unheldPattern = true;
      } else if (gradient) {
        const stops = elements(gradient, "x:stop")
          .map((st) => ({ pos: Number(st.attrs.position ?? 0), color: resolveColor(child(st, "x:color"), palette) ?? "" }))
          .filter((st) => st.color !== "" && Number.isFinite(st.pos));
        if (stops.length >= 2) {
          const degree = Number(gradient.attrs.degree ?? 0);
          style.fill = gradient.attrs.type === "path" ? { kind: "gradient", stops, path: true } : { kind: "gradient", stops, degree: Number.isFinite(degree) ? degree : 0 };
        }
      }
    }
    const border = borders[Number(xf.attrs.borderId ?? 0)];
    if (border && applies("applyBorder")) {
      const side = (name: string): string | undefined => {
        const el = child(border, name);
        const css = el ? BORDER_CSS[el.attrs.style ?? ""] : undefined;
        if (!css) return undefined;
        return `${css} ${resolveColor(child(el, "x:color"), palette) ?? "#000000"}`;
      };
      const b: NonNullable<CellStyle["borders"]> = {};
      for (const [k, name] of [["left", "x:left"], ["right", "x:right"], ["top", "x:top"], ["bottom", "x:bottom"]] as const) {
        const v = side(name);
        if (v) b[k] = v;
      }
      const diag = side("x:diagonal");
      if (diag) {
        const up = border.attrs.diagonalUp === "1";
        const down = border.attrs.diagonalDown === "1";
        if (down || !up) b.diagonalDown = diag;
        if (up) b.diagonalUp = diag;
      }
      if (Object.keys(b).length) style.borders = b;
    }
    const al = child(xf, "x:alignment");
    if (al && applies("applyAlignment")) {
      const h = al.attrs.horizontal;
      if (h === "left" || h === "center" || h === "right") style.align = h;
      const v = al.attrs.vertical;
      if (v === "top" || v === "bottom") style.valign = v;
      else if (v === "center") style.valign = "middle";
      if (al.attrs.wrapText === "1" || v === "justify" || v === "distributed") out.unheldWrap = true;
    }
    const fmtId = Number(xf.attrs.numFmtId ?? 0);
    const clean = readStyle(style);
    out.xfs.push({ numFmt: applies("applyNumberFormat") || fmtId ? numFmts.get(fmtId) : undefined, style: clean && Object.keys(clean).length ? clean : undefined });
  }
  return out;
}

let dxfCache: { pkg: ZipPackage; dxfs: CellStyle[] } | null = null;

export async function dxfsOf(pkg: ZipPackage, palette: readonly string[]): Promise<CellStyle[]> {
  if (dxfCache?.pkg === pkg) return dxfCache.dxfs;
  const xml = await pkg.text("xl/styles.xml");
  const dxfs = xml ? parseDxfs(parsePart(xml), palette) : [];
  dxfCache = { pkg, dxfs };
  return dxfs;
}

function parseDxfs(root: XmlElement, palette: readonly string[]): CellStyle[] {
  return elements(child(root, "x:dxfs"), "x:dxf").map((dxf) => {
    const s: CellStyle = {};
    const font = child(dxf, "x:font");
    if (font) {
      const f = fontStyleOf(font, palette);
      if (f.bold) s.bold = true;
      if (f.italic) s.italic = true;
      if (f.color) s.color = f.color;
    }
    const pf = child(child(dxf, "x:fill"), "x:patternFill");
    const bg = resolveColor(child(pf, "x:bgColor"), palette) ?? resolveColor(child(pf, "x:fgColor"), palette);
    if (bg) s.bg = bg;
    return s;
  });
}

const CELLIS: Record<string, CondRule["op"]> = { greaterThan: "gt", greaterThanOrEqual: "gte", lessThan: "lt", lessThanOrEqual: "lte", equal: "eq", notEqual: "neq" };

function plainOperand(text: string): string | null {
  let t = text.trim();
  if (/^".*"$/s.test(t)) t = t.slice(1, -1).replace(/""/g, '"');
  else if (t.startsWith("=") || /[()!]/.test(t) || parseRef(t.replaceAll("$", ""))) return null;
  return t;
}

export function readCondRules(root: XmlElement, dxfs: CellStyle[], name: string, loss: LossEntry[]): CondRule[] {
  const found: { priority: number; rule: Omit<CondRule, "id"> }[] = [];
  const notHeld: string[] = [];
  for (const cf of elements(root, "x:conditionalFormatting")) {
    const ranges = (cf.attrs.sqref ?? "").split(/\s+/).filter(Boolean);
    for (const rule of elements(cf, "x:cfRule")) {
      const type = rule.attrs.type ?? "";
      const style = rule.attrs.dxfId !== undefined ? dxfs[Number(rule.attrs.dxfId)] : undefined;
      let op: CondRule["op"] | undefined;
      let operand: string | null = null;
      if (type === "cellIs") {
        op = CELLIS[rule.attrs.operator ?? ""];
        const f = child(rule, "x:formula");
        operand = f ? plainOperand(textContent(f)) : null;
        if (!op) notHeld.push(`cellIs ${rule.attrs.operator ?? ""}`);
      } else if (type === "containsText") {
        op = "contains";
        operand = rule.attrs.text ?? null;
      } else notHeld.push(type);
      if (!op || operand === null) continue;
      if (!style || Object.keys(style).length === 0) {
        notHeld.push(`${type} with no format`);
        continue;
      }
      const priority = Number(rule.attrs.priority);
      for (const range of ranges) {
        if (!rangeRect(range)) continue;
        found.push({ priority: Number.isFinite(priority) ? priority : Infinity, rule: { range, op, operand, style } });
      }
    }
  }
  if (notHeld.length) {
    const kinds = [...new Set(notHeld)].slice(0, 3).join(", ");
    pushLoss(loss, { featureId: "xlsx.import.style.conditional-formatting", action: "dropped", detail: `${name}: ${n(notHeld.length)} conditional-format rule(s) the grid has no operator for (${kinds})` });
  }
  return found
    .map((f, i) => ({ ...f, i }))
    .sort((a, b) => a.priority - b.priority || a.i - b.i)
    .map((f, i) => ({ id: `xlsx-cf-${i + 1}`, ...f.rule }));
}

// What tests take from here; they import it from ./xlsxStyles.test-support.
declare global {
  interface HalmTestSeams {
    "sheets/io/xlsxStyles": { resolveColor: typeof resolveColor };
  }
}
testSeams("sheets/io/xlsxStyles", { resolveColor });
