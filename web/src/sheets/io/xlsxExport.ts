// The SpreadsheetML writer: a workbook as an .xlsx package (DEFLATE), with the
// list of what another program will not see as it is here.

import {
  cellsUsingCustomFunctions,
  FUNCTION_NAMES,
  formatRef,
  indexToCol,
  listFunctions,
  parseRef,
  safeLinkHref,
  type Cell,
  type CellFormat,
  type CellStyle,
  type CondRule,
  type Sheet,
  type TextRun,
  type Workbook,
} from "../../workbook";
import { pushLoss, type LossEntry } from "../../doc/export/book";
import { shownValuesOf } from "./grid";
import { exportRegistry } from "../scripts";
import { ZipWriter } from "../../ooxml/zipWrite";
import { cellKey, parseCellKey } from "./cellKey";

export const XLSX_MIME = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
const DECL = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n';
const NS_MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const NS_R = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const NS_PKG_REL = "http://schemas.openxmlformats.org/package/2006/relationships";

/** XML text: control characters other than tab, LF and CR removed, entities escaped, "_xHHHH_" protected. */
// Anything xmlText would change; most cell texts hold none of it.
// eslint-disable-next-line no-control-regex
const NEEDS_ESCAPE = /[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff&<>"']|_x[0-9A-Fa-f]{4}_/;

export function xmlText(s: string): string {
  if (!NEEDS_ESCAPE.test(s)) return s;
  return (
    s
      // eslint-disable-next-line no-control-regex
      .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\ufffe\uffff]/g, "")
      .replace(/_x([0-9A-Fa-f]{4})_/g, "_x005F_x$1_")
      .replace(/&/g, "&amp;")
      .replace(/</g, "&lt;")
      .replace(/>/g, "&gt;")
      .replace(/"/g, "&quot;")
      .replace(/'/g, "&apos;")
  );
}
const space = (s: string): string => (s !== s.trim() ? ' xml:space="preserve"' : "");

/** Names Excel accepts: no []:*?/\, at most 31 characters, unique ignoring case. */
export function exportSheetNames(names: readonly string[]): string[] {
  const used = new Set<string>();
  return names.map((raw, i) => {
    let name = raw.replace(/[[\]:*?/\\]/g, " ").trim().slice(0, 31);
    if (!name) name = `Sheet${i + 1}`;
    if (used.has(name.toLowerCase())) {
      const stem = name.slice(0, 28);
      let k = 2;
      while (used.has(`${stem}_${k}`.toLowerCase())) k++;
      name = `${stem}_${k}`;
    }
    used.add(name.toLowerCase());
    return name;
  });
}

/** A colour as ARGB, or null when SpreadsheetML cannot express it. */
export function toArgb(color: string): { argb: string; translucent: boolean } | null {
  const c = color.trim().toLowerCase();
  let m = /^#([0-9a-f])([0-9a-f])([0-9a-f])$/.exec(c);
  if (m) return { argb: `FF${m[1]}${m[1]}${m[2]}${m[2]}${m[3]}${m[3]}`.toUpperCase(), translucent: false };
  m = /^#([0-9a-f]{6})$/.exec(c);
  if (m) return { argb: `FF${m[1]}`.toUpperCase(), translucent: false };
  m = /^#([0-9a-f]{6})([0-9a-f]{2})$/.exec(c);
  if (m) return { argb: `${m[2]}${m[1]}`.toUpperCase(), translucent: m[2] !== "ff" };
  return null;
}

const CANONICAL = (s: string): boolean => s !== "" && Number.isFinite(Number(s)) && String(Number(s)) === s;
const ECMA_ERRORS = new Map([
  ["#DIV/0", "#DIV/0!"],
  ["#DIV/0!", "#DIV/0!"],
  ["#NAME?", "#NAME?"],
  ["#VALUE!", "#VALUE!"],
  ["#N/A", "#N/A"],
  ["#REF!", "#REF!"],
  ["#NUM!", "#NUM!"],
  ["#NULL!", "#NULL!"],
]);
const KNOWN = new Set([...FUNCTION_NAMES.map((f) => f.toUpperCase()), "LET", "LAMBDA"]);

/** Whether a formula calls only functions Excel and this app both know. */
function callsOnlyBuiltins(formula: string): boolean {
  const body = formula.replace(/"(?:[^"]|"")*"/g, '""');
  for (const m of body.matchAll(/([A-Za-z_][A-Za-z0-9_.]*)\s*\(/g)) if (!KNOWN.has(m[1]!.toUpperCase())) return false;
  return true;
}

// Functions whose results differ between this app and Excel in some inputs.
const DIFFERS = /\b(?:ROUND|AND|OR|VLOOKUP|HLOOKUP|MATCH|FLOOR|CEILING|TODAY|NOW|DATE)\s*\(/i;

function numFmtCode(f: CellFormat): string {
  const d = "decimals" in f && typeof f.decimals === "number" ? Math.max(0, Math.min(20, Math.trunc(f.decimals))) : f.kind === "currency" ? 2 : 0;
  const dec = d > 0 ? `.${"0".repeat(d)}` : "";
  switch (f.kind) {
    case "percent":
      return `0${dec}%`;
    case "currency":
      return `"${f.currency ?? "$"}"#,##0${dec}`;
    case "number":
      return `#,##0${dec}`;
    default:
      return f.code;
  }
}

const BORDER_OUT: Record<string, string> = { "1 solid": "thin", "2 solid": "medium", "3 solid": "thick", "3 double": "double", "1 dotted": "dotted", "1 dashed": "dashed", "2 dashed": "mediumDashed" };

function borderXml(tag: string, css: string | undefined, lossColor: (c: string) => void): string {
  if (!css) return `<${tag}/>`;
  const m = /^(\d+)px\s+(\w+)(?:\s+(.+))?$/.exec(css.trim());
  if (!m) return `<${tag}/>`;
  const style = BORDER_OUT[`${m[1]} ${m[2]}`] ?? ({ "1": "thin", "2": "medium", "3": "thick" } as Record<string, string>)[m[1]!] ?? "thin";
  const argb = m[3] ? toArgb(m[3]) : { argb: "FF000000", translucent: false };
  if (m[3] && !argb) lossColor(m[3]);
  return `<${tag} style="${style}"><color rgb="${argb?.argb ?? "FF000000"}"/></${tag}>`;
}

const NONE = {};

class StyleTable {
  fonts = ['<font><sz val="11"/><name val="Calibri"/></font>'];
  fills = ['<fill><patternFill patternType="none"/></fill>', '<fill><patternFill patternType="gray125"/></fill>'];
  borders = ["<border><left/><right/><top/><bottom/><diagonal/></border>"];
  numFmts: string[] = [];
  xfs = ['<xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/>'];
  dxfs: string[] = [];
  private index(list: string[], xml: string): number {
    const i = list.indexOf(xml);
    if (i >= 0) return i;
    list.push(xml);
    return list.length - 1;
  }
  fontXml(s: Pick<CellStyle, "bold" | "italic" | "strike" | "underline" | "fontSize" | "color" | "fontFamily">, onColor: (c: string) => string | null, rich = false): string {
    const parts: string[] = [];
    if (s.bold) parts.push("<b/>");
    if (s.italic) parts.push("<i/>");
    if (s.strike) parts.push("<strike/>");
    if (s.underline) parts.push(s.underline === "double" ? '<u val="double"/>' : "<u/>");
    parts.push(`<sz val="${s.fontSize ? Math.round(s.fontSize * 0.75 * 100) / 100 : 11}"/>`);
    if (s.color) {
      const argb = onColor(s.color);
      if (argb) parts.push(`<color rgb="${argb}"/>`);
    }
    parts.push(`<${rich ? "rFont" : "name"} val="${xmlText(s.fontFamily ?? "Calibri")}"/>`);
    return parts.join("");
  }
  // Cells share style objects and formats; a style whose colours all write cleanly is looked up once.
  private xfCache = new Map<string, number>();
  // The same style and format objects, seen before: their id without spelling the key again.
  private xfSeen = new WeakMap<object, Map<object, number>>();
  xf(style: CellStyle | undefined, format: CellFormat | undefined, ctx: { sheet: string; ref: string; loss: LossEntry[] }): number {
    if (!style && !format) return 0;
    const byFormat = this.xfSeen.get(style ?? NONE);
    const seen = byFormat?.get(format ?? NONE);
    if (seen !== undefined) return seen;
    const key = JSON.stringify([style ?? null, format ?? null]);
    const hit = this.xfCache.get(key);
    if (hit !== undefined) {
      this.remember(style, format, hit);
      return hit;
    }
    const lossBefore = ctx.loss.length;
    const id = this.buildXf(style, format, ctx);
    // A style that reported loss is built again per cell, so each cell's reference is named.
    if (ctx.loss.length === lossBefore) {
      this.xfCache.set(key, id);
      this.remember(style, format, id);
    }
    return id;
  }
  private remember(style: CellStyle | undefined, format: CellFormat | undefined, id: number): void {
    const k = style ?? NONE;
    let byFormat = this.xfSeen.get(k);
    if (!byFormat) this.xfSeen.set(k, (byFormat = new Map()));
    byFormat.set(format ?? NONE, id);
  }
  private buildXf(style: CellStyle | undefined, format: CellFormat | undefined, ctx: { sheet: string; ref: string; loss: LossEntry[] }): number {
    const s = style ?? {};
    const colour = (what: string) => (c: string): string | null => {
      const a = toArgb(c);
      if (!a) {
        pushLoss(ctx.loss, { featureId: what === "text" ? "xlsx.export.style.font" : "xlsx.export.style.fill", action: "dropped", detail: `${ctx.sheet}!${ctx.ref}: ${what} colour "${c}" is not a colour SpreadsheetML can express` });
        return null;
      }
      if (a.translucent && what === "fill")
        pushLoss(ctx.loss, { featureId: "xlsx.export.style.fill", action: "degraded", detail: `${ctx.sheet}!${ctx.ref}: a translucent fill (${c}) is written opaque — Excel's patternFill has no alpha` });
      return what === "fill" ? `FF${a.argb.slice(2)}` : a.argb;
    };
    const fontId = this.index(this.fonts, `<font>${this.fontXml(s, colour("text"))}</font>`);
    let fillId = 0;
    if (s.bg) {
      const argb = colour("fill")(s.bg);
      if (argb) fillId = this.index(this.fills, `<fill><patternFill patternType="solid"><fgColor rgb="${argb}"/><bgColor indexed="64"/></patternFill></fill>`);
    } else if (s.fill?.kind === "pattern") {
      const fg = s.fill.fg ? toArgb(s.fill.fg) : null;
      const bg = s.fill.bg ? toArgb(s.fill.bg) : null;
      fillId = this.index(this.fills, `<fill><patternFill patternType="${xmlText(s.fill.pattern)}">${fg ? `<fgColor rgb="${fg.argb}"/>` : ""}${bg ? `<bgColor rgb="${bg.argb}"/>` : ""}</patternFill></fill>`);
    } else if (s.fill?.kind === "gradient") {
      const stops = s.fill.stops.map((st) => ({ pos: st.pos, a: toArgb(st.color) })).filter((st) => st.a);
      if (stops.length >= 2)
        fillId = this.index(
          this.fills,
          `<fill><gradientFill${s.fill.path ? ' type="path"' : ` degree="${s.fill.degree ?? 0}"`}>${stops.map((st) => `<stop position="${st.pos}"><color rgb="${st.a!.argb}"/></stop>`).join("")}</gradientFill></fill>`,
        );
    }
    let borderId = 0;
    if (s.borders) {
      const b = s.borders;
      const lc = (c: string) => pushLoss(ctx.loss, { featureId: "xlsx.export.style.font", action: "dropped", detail: `${ctx.sheet}!${ctx.ref}: border colour "${c}" is not a colour SpreadsheetML can express` });
      const diag = b.diagonalDown ?? b.diagonalUp;
      const flags = `${b.diagonalUp ? ' diagonalUp="1"' : ""}${b.diagonalDown ? ' diagonalDown="1"' : ""}`;
      borderId = this.index(this.borders, `<border${flags}>${borderXml("left", b.left, lc)}${borderXml("right", b.right, lc)}${borderXml("top", b.top, lc)}${borderXml("bottom", b.bottom, lc)}${borderXml("diagonal", diag, lc)}</border>`);
    }
    let numFmtId = 0;
    if (format) {
      const code = numFmtCode(format);
      let i = this.numFmts.indexOf(code);
      if (i < 0) {
        this.numFmts.push(code);
        i = this.numFmts.length - 1;
      }
      numFmtId = 164 + i;
    }
    const align = s.align || s.valign ? `<alignment${s.align ? ` horizontal="${s.align}"` : ""}${s.valign ? ` vertical="${s.valign === "middle" ? "center" : s.valign}"` : ""}/>` : "";
    const xml =
      `<xf numFmtId="${numFmtId}" fontId="${fontId}" fillId="${fillId}" borderId="${borderId}" xfId="0"` +
      `${numFmtId ? ' applyNumberFormat="1"' : ""}${fontId ? ' applyFont="1"' : ""}${fillId ? ' applyFill="1"' : ""}${borderId ? ' applyBorder="1"' : ""}${align ? ' applyAlignment="1">' + align + "</xf>" : "/>"}`;
    return this.index(this.xfs, xml);
  }
  dxf(style: CellStyle, ctx: { sheet: string; ref: string; loss: LossEntry[] }): number {
    const parts: string[] = [];
    const font: string[] = [];
    if (style.bold) font.push("<b/>");
    if (style.italic) font.push("<i/>");
    if (style.color) {
      const a = toArgb(style.color);
      if (a) font.push(`<color rgb="${a.argb}"/>`);
      else pushLoss(ctx.loss, { featureId: "xlsx.export.style.font", action: "dropped", detail: `${ctx.sheet}!${ctx.ref}: text colour "${style.color}" is not a colour SpreadsheetML can express` });
    }
    if (font.length) parts.push(`<font>${font.join("")}</font>`);
    if (style.bg) {
      const a = toArgb(style.bg);
      if (a) {
        if (a.translucent) pushLoss(ctx.loss, { featureId: "xlsx.export.style.fill", action: "degraded", detail: `${ctx.sheet}!${ctx.ref}: a translucent fill (${style.bg}) keeps its alpha byte, which other programs may ignore` });
        parts.push(`<fill><patternFill patternType="solid"><bgColor rgb="${a.argb}"/></patternFill></fill>`);
      } else pushLoss(ctx.loss, { featureId: "xlsx.export.style.fill", action: "dropped", detail: `${ctx.sheet}!${ctx.ref}: fill colour "${style.bg}" is not a colour SpreadsheetML can express` });
    }
    this.dxfs.push(`<dxf>${parts.join("")}</dxf>`);
    return this.dxfs.length - 1;
  }
  xml(): string {
    const nf = this.numFmts.length ? `<numFmts count="${this.numFmts.length}">${this.numFmts.map((c, i) => `<numFmt numFmtId="${164 + i}" formatCode="${xmlText(c)}"/>`).join("")}</numFmts>` : "";
    return (
      DECL +
      `<styleSheet xmlns="${NS_MAIN}">${nf}<fonts count="${this.fonts.length}">${this.fonts.join("")}</fonts><fills count="${this.fills.length}">${this.fills.join("")}</fills>` +
      `<borders count="${this.borders.length}">${this.borders.join("")}</borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>` +
      `<cellXfs count="${this.xfs.length}">${this.xfs.join("")}</cellXfs><cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>` +
      `<dxfs count="${this.dxfs.length}">${this.dxfs.join("")}</dxfs></styleSheet>`
    );
  }
}

class SharedStrings {
  list: string[] = [];
  private byKey = new Map<string, number>();
  uses = 0;
  private plain = new Map<string, number>();
  add(text: string, runs: TextRun[] | undefined, styles: StyleTable): number {
    this.uses++;
    if (runs === undefined) {
      const hit = this.plain.get(text);
      if (hit !== undefined) return hit;
      this.list.push(`<si><t${space(text)}>${xmlText(text)}</t></si>`);
      this.plain.set(text, this.list.length - 1);
      return this.list.length - 1;
    }
    const key = JSON.stringify([text, runs]);
    const hit = this.byKey.get(key);
    if (hit !== undefined) return hit;
    const xml = runs?.length
      ? `<si>${runs.map((r) => `<r>${r.style ? `<rPr>${styles.fontXml(r.style, (c) => toArgb(c)?.argb ?? null, true)}</rPr>` : ""}<t${space(r.text)}>${xmlText(r.text)}</t></r>`).join("")}</si>`
      : `<si><t${space(text)}>${xmlText(text)}</t></si>`;
    this.list.push(xml);
    this.byKey.set(key, this.list.length - 1);
    return this.list.length - 1;
  }
  *xml(): Generator<string> {
    yield DECL + `<sst xmlns="${NS_MAIN}" count="${this.uses}" uniqueCount="${this.list.length}">`;
    yield* joinedChunks(this.list);
    yield "</sst>";
  }
}

export interface XlsxExport {
  blob: Blob;
  bytes: Uint8Array;
  loss: LossEntry[];
}

/** Rewrites a quoted or bare sheet name in formulas when the written name differs. */
function renameInFormula(formula: string, renames: Map<string, string>): string {
  if (renames.size === 0) return formula;
  return formula.replace(/'((?:[^']|'')+)'!|([A-Za-z_][A-Za-z0-9_.]*)!/g, (whole, quoted: string | undefined, bare: string | undefined) => {
    const name = quoted !== undefined ? quoted.replace(/''/g, "'") : bare!;
    const to = renames.get(name.toLowerCase());
    return to === undefined ? whole : `'${to.replace(/'/g, "''")}'!`;
  });
}

/** The workbook as an .xlsx package and its loss list. Custom functions are baked to their shown values. */
export async function sheetToXlsxWithLoss(wb: Workbook, evaluatedBySheet?: Record<string, string>[]): Promise<XlsxExport> {
  // What a cell shows is what is written: script results first settle.
  await exportRegistry(wb);
  const loss: LossEntry[] = [];
  const styles = new StyleTable();
  const sst = new SharedStrings();
  const names = exportSheetNames(wb.sheets.map((s) => s.name));
  const renames = new Map<string, string>();
  wb.sheets.forEach((s, i) => {
    if (s.name !== names[i]) renames.set(s.name.toLowerCase(), names[i]!);
  });
  let active = Math.min(Math.max(0, wb.active), wb.sheets.length - 1);
  if (wb.sheets[active]?.visibility) active = Math.max(0, wb.sheets.findIndex((s) => !s.visibility));
  const maps = { definedNames: wb.definedNames, functions: wb.functions };
  const custom = listFunctions(maps);
  if (custom.length)
    pushLoss(loss, { featureId: "xlsx.export.workbook.defined-names", action: "dropped", detail: `${custom.length} programmable definition(s) (${custom.map((f) => f.name).join(", ")}) — a LAMBDA or JS body is not a name Excel can evaluate` });
  const zip = new ZipWriter();
  const baked: string[] = [];
  const sheetParts: string[] = [];
  for (let i = 0; i < wb.sheets.length; i++) {
    const sheet = wb.sheets[i]!;
    const name = names[i]!;
    let hasFormulas = false;
    for (const ref in sheet.cells)
      if (sheet.cells[ref]!.formula) {
        hasFormulas = true;
        break;
      }
    const evaluated = evaluatedBySheet?.[i] ?? (hasFormulas ? shownValuesOf(wb, sheet) : {});
    const usingCustom = new Set(cellsUsingCustomFunctions(sheet.cells, maps));
    const out: { rels: string | null } = { rels: null };
    await zip.add(`xl/worksheets/sheet${i + 1}.xml`, worksheetXml(sheet, name, i === active, evaluated, usingCustom, styles, sst, loss, renames, baked, wb.sheets.length > 1, out));
    if (out.rels) await zip.add(`xl/worksheets/_rels/sheet${i + 1}.xml.rels`, out.rels);
    sheetParts.push(name);
  }
  if (baked.length) pushLoss(loss, { featureId: "xlsx.export.cell.custom-function-baked", action: "degraded", detail: `${baked.length} cell(s) using a Halm custom function are baked to their values: ${baked.join(", ")}` });
  await zip.add(
    "[Content_Types].xml",
    DECL +
      `<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/>` +
      `<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>` +
      sheetParts.map((_, i) => `<Override PartName="/xl/worksheets/sheet${i + 1}.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>`).join("") +
      `<Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>`,
  );
  await zip.add("_rels/.rels", DECL + `<Relationships xmlns="${NS_PKG_REL}"><Relationship Id="rId1" Type="${NS_R}/officeDocument" Target="xl/workbook.xml"/></Relationships>`);
  await zip.add(
    "xl/workbook.xml",
    DECL +
      `<workbook xmlns="${NS_MAIN}" xmlns:r="${NS_R}">${active ? `<bookViews><workbookView activeTab="${active}"/></bookViews>` : ""}<sheets>` +
      wb.sheets.map((s, i) => `<sheet name="${xmlText(names[i]!)}" sheetId="${i + 1}"${s.visibility ? ` state="${s.visibility}"` : ""} r:id="rId${i + 1}"/>`).join("") +
      "</sheets></workbook>",
  );
  await zip.add(
    "xl/_rels/workbook.xml.rels",
    DECL +
      `<Relationships xmlns="${NS_PKG_REL}">` +
      wb.sheets.map((_, i) => `<Relationship Id="rId${i + 1}" Type="${NS_R}/worksheet" Target="worksheets/sheet${i + 1}.xml"/>`).join("") +
      `<Relationship Id="rIdSty" Type="${NS_R}/styles" Target="styles.xml"/><Relationship Id="rIdSst" Type="${NS_R}/sharedStrings" Target="sharedStrings.xml"/></Relationships>`,
  );
  await zip.add("xl/styles.xml", styles.xml());
  await zip.add("xl/sharedStrings.xml", sst.xml());
  const bytes = await zip.bytes();
  return { blob: new Blob([bytes as BlobPart], { type: XLSX_MIME }), bytes, loss };
}


const dec4 = (x: number): string => String(Math.round(x * 10000) / 10000);

/** Texts joined into pieces of about 64K characters. */
function* joinedChunks(texts: Iterable<string>): Generator<string> {
  let buf = "";
  for (const t of texts) {
    buf += t;
    if (buf.length >= 1 << 16) {
      yield buf;
      buf = "";
    }
  }
  if (buf) yield buf;
}

/** The worksheet part as text pieces, written as it is read; its links' relationships land in `out`. */
function* worksheetXml(
  sheet: Sheet,
  name: string,
  selected: boolean,
  evaluated: Record<string, string>,
  usingCustom: Set<string>,
  styles: StyleTable,
  sst: SharedStrings,
  loss: LossEntry[],
  renames: Map<string, string>,
  baked: string[],
  prefixed: boolean,
  out: { rels: string | null },
): Generator<string> {
  // The written cells in grid order: positions in parallel lists, no object per cell.
  const refs: string[] = [];
  const list: Cell[] = [];
  const rowOf: number[] = [];
  const colOf: number[] = [];
  let maxRow = 0;
  let maxCol = 0;
  let ordered = true;
  for (const ref in sheet.cells) {
    const cell = sheet.cells[ref]!;
    if (!parseCellKey(ref)) continue;
    if (!(cell.value !== "" || cell.formula || cell.style || cell.format)) continue;
    const keyRow = cellKey.row;
    const keyCol = cellKey.col;
    const n = refs.length;
    if (n && (keyRow < rowOf[n - 1]! || (keyRow === rowOf[n - 1] && keyCol < colOf[n - 1]!))) ordered = false;
    refs.push(ref);
    list.push(cell);
    rowOf.push(keyRow);
    colOf.push(keyCol);
    if (keyRow > maxRow) maxRow = keyRow;
    if (keyCol > maxCol) maxCol = keyCol;
  }
  let order: number[] | null = null;
  if (!ordered) {
    order = refs.map((_, i) => i);
    // Ties keep the order the cells were found in, as a stable sort does.
    order.sort((a, b) => rowOf[a]! - rowOf[b]! || colOf[a]! - colOf[b]! || a - b);
  }
  const hiddenRows = new Set(sheet.hiddenRows ?? []);
  const heights = sheet.rowHeights ?? {};
  const cellRows = new Set(rowOf);
  const extraRows = [...new Set([...hiddenRows, ...Object.keys(heights).map(Number)])].filter((r) => !cellRows.has(r)).sort((a, b) => a - b);
  const semanticsDiffer: string[] = [];
  const formulaBaked: string[] = [];

  // Sheet view and frozen pane.
  let view = `<sheetView workbookViewId="0"${selected ? ' tabSelected="1"' : ""}/>`;
  const fr = sheet.frozen;
  if (fr && (fr.rows || fr.cols)) {
    const pane = fr.rows && fr.cols ? "bottomRight" : fr.rows ? "bottomLeft" : "topRight";
    const tl = formatRef(fr.cols, fr.rows);
    view =
      `<sheetView workbookViewId="0"${selected ? ' tabSelected="1"' : ""}><pane${fr.cols ? ` xSplit="${fr.cols}"` : ""}${fr.rows ? ` ySplit="${fr.rows}"` : ""} topLeftCell="${tl}" activePane="${pane}" state="frozen"/>` +
      `<selection pane="${pane}" activeCell="${tl}" sqref="${tl}"/></sheetView>`;
  }
  const widths = sheet.colWidths ?? {};
  const hiddenCols = new Set(sheet.hiddenCols ?? []);
  const colIdx = [...new Set([...Object.keys(widths).map(Number), ...hiddenCols])].sort((a, b) => a - b);
  const colsXml = colIdx.length
    ? `<cols>${colIdx
        .map((c) => {
          const w = widths[String(c)];
          return `<col min="${c + 1}" max="${c + 1}"${w ? ` width="${dec4((w - 5) / 7)}" customWidth="1"` : ' width="13"'}${hiddenCols.has(c) ? ' hidden="1"' : ""}/>`;
        })
        .join("")}</cols>`
    : "";
  yield DECL +
    `<worksheet xmlns="${NS_MAIN}" xmlns:r="${NS_R}"><dimension ref="A1${maxRow || maxCol ? `:${indexToCol(maxCol)}${maxRow + 1}` : ""}"/><sheetViews>${view}</sheetViews>` +
    `<sheetFormatPr defaultRowHeight="15"/>${colsXml}<sheetData>`;

  const cellXml = (ref: string, cell: Cell): string => {
    const ctx = { sheet: name, ref, loss };
    const s = styles.xf(cell.style, cell.format, ctx);
    const sAttr = s ? ` s="${s}"` : "";
    const shown = cell.formula ? (evaluated[ref] ?? "") : cell.value;
    if (!cell.formula) {
      if (shown === "") return `<c r="${ref}"${sAttr}/>`;
      if (CANONICAL(shown) && !cell.runs) return `<c r="${ref}"${sAttr}><v>${shown}</v></c>`;
      return `<c r="${ref}"${sAttr} t="s"><v>${sst.add(shown, cell.runs, styles)}</v></c>`;
    }
    let formula: string | undefined = cell.formula.replace(/^=/, "");
    if (usingCustom.has(ref)) {
      baked.push(prefixed ? `${name}!${ref}` : ref);
      formula = undefined;
    } else if (!callsOnlyBuiltins(formula)) {
      formulaBaked.push(ref);
      formula = undefined;
    } else {
      if (DIFFERS.test(formula)) semanticsDiffer.push(ref);
      formula = renameInFormula(formula, renames);
    }
    const f = formula !== undefined ? `<f>${xmlText(formula)}</f>` : "";
    const err = ECMA_ERRORS.get(shown);
    if (err) return `<c r="${ref}"${sAttr} t="e">${f}<v>${xmlText(err)}</v></c>`;
    if (shown === "TRUE" || shown === "FALSE") return `<c r="${ref}"${sAttr} t="b">${f}<v>${shown === "TRUE" ? 1 : 0}</v></c>`;
    if (CANONICAL(shown)) return `<c r="${ref}"${sAttr}>${f}<v>${shown}</v></c>`;
    if (shown.startsWith("#"))
      pushLoss(loss, { featureId: "xlsx.export.cell.boolean-error", action: "degraded", detail: `${name}!${ref}: "${shown}" has no ECMA-376 error code and is written as text` });
    if (formula === undefined) {
      if (shown === "") return `<c r="${ref}"${sAttr}/>`;
      return `<c r="${ref}"${sAttr} t="s"><v>${sst.add(shown, undefined, styles)}</v></c>`;
    }
    return `<c r="${ref}"${sAttr} t="str">${f}<v>${xmlText(shown)}</v></c>`;
  };
  const rowOpen = (r: number): string => {
    const h = heights[String(r)];
    return `<row r="${r + 1}"${h ? ` ht="${dec4((h * 72) / 96)}" customHeight="1"` : ""}${hiddenRows.has(r) ? ' hidden="1"' : ""}>`;
  };
  let buf = "";
  let extra = 0;
  const total = refs.length;
  for (let k = 0; k < total; ) {
    const first = order ? order[k]! : k;
    const r = rowOf[first]!;
    // Rows with no cells but a height or hidden flag come in their place.
    while (extra < extraRows.length && extraRows[extra]! < r) buf += `${rowOpen(extraRows[extra++]!)}</row>`;
    buf += rowOpen(r);
    for (; k < total; k++) {
      const i = order ? order[k]! : k;
      if (rowOf[i] !== r) break;
      buf += cellXml(refs[i]!, list[i]!);
    }
    buf += "</row>";
    if (buf.length >= 1 << 16) {
      yield buf;
      buf = "";
    }
  }
  while (extra < extraRows.length) buf += `${rowOpen(extraRows[extra++]!)}</row>`;
  yield buf + "</sheetData>";

  if (formulaBaked.length)
    pushLoss(loss, { featureId: "xlsx.export.cell.formula-baked", action: "degraded", detail: `${name}: ${formulaBaked.length} formula cell(s) call functions this app does not compute and are written as values (${formulaBaked.slice(0, 6).join(", ")})` });
  if (semanticsDiffer.length)
    pushLoss(loss, {
      featureId: "xlsx.export.cell.semantics-differ",
      action: "degraded",
      detail: `${name}: ${semanticsDiffer.length} formula cell(s) use functions another program may compute differently for some inputs (${semanticsDiffer.slice(0, 6).join(", ")}) — the formula and this app's value are both written`,
    });

  const merges = (sheet.merges ?? []).filter((m) => m.r + m.rows <= sheet.rows && m.c + m.cols <= sheet.cols && (m.rows > 1 || m.cols > 1));
  const mergeXml = merges.length ? `<mergeCells count="${merges.length}">${merges.map((m) => `<mergeCell ref="${formatRef(m.c, m.r)}:${formatRef(m.c + m.cols - 1, m.r + m.rows - 1)}"/>`).join("")}</mergeCells>` : "";
  const cfXml = condXml(sheet.condRules ?? [], styles, name, loss);
  // Links.
  const linked: [string, Cell][] = [];
  for (const ref in sheet.cells) if (sheet.cells[ref]!.link) linked.push([ref, sheet.cells[ref]!]);
  const links = linked.sort(([a], [b]) => {
      const pa = parseRef(a)!;
      const pb = parseRef(b)!;
      return pa.row - pb.row || pa.col - pb.col;
    });
  const relsOut: string[] = [];
  const linkXml: string[] = [];
  const notWritten: string[] = [];
  for (const [ref, cell] of links) {
    const href = cell.link!.href;
    const tip = cell.link!.tip ? ` tooltip="${xmlText(cell.link!.tip)}"` : "";
    if (href.startsWith("#") && href.length > 1) {
      linkXml.push(`<hyperlink ref="${ref}" location="${xmlText(renameInFormula(href.slice(1), renames))}"${tip}/>`);
      continue;
    }
    if (!safeLinkHref(href)) {
      const scheme = /^([a-z][a-z0-9+.-]*):/i.exec(href)?.[1];
      notWritten.push(scheme ? `${ref} (${scheme})` : ref);
      continue;
    }
    const id = `rIdL${relsOut.length + 1}`;
    relsOut.push(`<Relationship Id="${id}" Type="${NS_R}/hyperlink" Target="${xmlText(href)}" TargetMode="External"/>`);
    linkXml.push(`<hyperlink ref="${ref}" r:id="${id}"${tip}/>`);
  }
  if (notWritten.length)
    pushLoss(loss, {
      featureId: "xlsx.export.hyperlink.cell",
      action: "degraded",
      detail: `${name}: ${notWritten.length} cell hyperlink target(s) were not written (${notWritten.join(", ")}) — the target is not an absolute URL in a scheme a reader may follow (http, https, mailto, tel). The cell text is in the file; the link is not`,
    });
  yield `${mergeXml}${cfXml}${linkXml.length ? `<hyperlinks>${linkXml.join("")}</hyperlinks>` : ""}</worksheet>`;
  out.rels = relsOut.length ? DECL + `<Relationships xmlns="${NS_PKG_REL}">${relsOut.join("")}</Relationships>` : null;
}

const OP_OUT: Record<string, string> = { gt: "greaterThan", gte: "greaterThanOrEqual", lt: "lessThan", lte: "lessThanOrEqual", eq: "equal", neq: "notEqual" };

/** A rule's range in SpreadsheetML: a bare column letter covers the whole column. */
export function ruleSqref(range: string): string {
  const t = range.trim().toUpperCase();
  return /^[A-Z]+$/.test(t) ? `${t}1:${t}1048576` : t;
}

function condXml(rules: readonly CondRule[], styles: StyleTable, sheet: string, loss: LossEntry[]): string {
  const groups = new Map<string, string[]>();
  rules.forEach((rule, i) => {
    const sqref = ruleSqref(rule.range);
    const first = sqref.split(":")[0]!;
    const dxf = styles.dxf(rule.style, { sheet, ref: sqref, loss });
    let xml: string;
    if (rule.op === "contains") {
      // Quotes doubled and the operand cut, so the text stays one literal inside the formula.
      const text = rule.operand.slice(0, 255).replace(/"/g, '""');
      xml = `<cfRule type="containsText" dxfId="${dxf}" priority="${i + 1}" operator="containsText" text="${xmlText(rule.operand.slice(0, 255))}"><formula>${xmlText(`NOT(ISERROR(SEARCH("${text}",${first})))`)}</formula></cfRule>`;
    } else {
      const operand = CANONICAL(rule.operand.trim()) ? rule.operand.trim() : `"${rule.operand.slice(0, 255).replace(/"/g, '""')}"`;
      xml = `<cfRule type="cellIs" dxfId="${dxf}" priority="${i + 1}" operator="${OP_OUT[rule.op]}"><formula>${xmlText(operand)}</formula></cfRule>`;
    }
    (groups.get(sqref) ?? groups.set(sqref, []).get(sqref)!).push(xml);
  });
  return [...groups].map(([sqref, xs]) => `<conditionalFormatting sqref="${sqref}">${xs.join("")}</conditionalFormatting>`).join("");
}
