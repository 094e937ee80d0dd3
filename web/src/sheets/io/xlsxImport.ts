// The SpreadsheetML reader: a package's cell grid, styles and layout onto the
// workbook value, with an honest list of what did not come along.

import { ZipPackage, InflateCapError, elements, child, attr, textContent, parseRelationships, relsPathFor, dirOf, type XmlElement } from "../../ooxml";
// Module by module rather than the library's index: this file is also bundled
// alone as the Airlock engine, which must not pull in the script sandbox.
import { cleanLayout } from "../../workbook/workbook";
import { formatRef, parseRef, rangeRect } from "../../workbook/formula/refs";
import { shiftFormula } from "../../workbook/formula/rewrite";
import { readStyle } from "../../workbook/styleReader";
import { safeLinkHref } from "../../workbook/display";
import type { Cell, CellFormat, Merge, Sheet, TextRun } from "../../workbook/types";
import { pushLoss, type LossEntry } from "../../doc/export/book";
import {
  containerOf,
  notAContainerText,
  WorkbookImportError,
  XlsxTooLargeError,
  ZipTooLargeError,
  zipPartTooLarge,
  ZIP_TOTAL_TOO_LARGE,
  NOT_A_ZIP,
  XLSB,
  NO_WORKBOOK_PART,
} from "./container";
import { MAX_IMPORT_COLS, MAX_IMPORT_ROWS, formatCount as n, newSheetScan, numberText, numericCell, pushCellCounts, settleFormulas, type XlsxImport } from "./cellScan";
import { dxfsOf, fontStyleOf, parsePart, parseStyleSheet, parseThemePalette, readCondRules, type Styles } from "./xlsxStyles";
import { scanSheetCells, type GridBounds } from "./sheetCells";

const PART_CAP = 100 * 1024 * 1024;
const TOTAL_CAP = 300 * 1024 * 1024;
const MAX_ENTRIES = 20_000;

// The worksheet's cell grid, left out of its element tree (still parsed and held to the limits).
const GRID: ReadonlySet<string> = new Set(["x:sheetData"]);


interface SharedString {
  text: string;
  runs?: TextRun[];
}

function readRuns(si: XmlElement, palette: readonly string[]): SharedString {
  const rs = elements(si, "x:r");
  if (rs.length === 0) return { text: textOfT(child(si, "x:t")) };
  const runs: TextRun[] = [];
  let styled = false;
  for (const r of rs) {
    const text = textOfT(child(r, "x:t"));
    const rPr = child(r, "x:rPr");
    let style: TextRun["style"];
    if (rPr) {
      const s = fontStyleOf(rPr, palette);
      const clean = readStyle(s);
      if (clean && Object.keys(clean).length) {
        style = clean;
        styled = true;
      }
    }
    runs.push(style ? { text, style } : { text });
  }
  const text = runs.map((r) => r.text).join("");
  return styled ? { text, runs } : { text };
}

const textOfT = (t: XmlElement | undefined): string => (t ? textContent(t).replace(/_x([0-9A-Fa-f]{4})_/g, (_, h: string) => String.fromCharCode(parseInt(h, 16))) : "");

// rPr inside shared strings names its children like a font ("x:b", "x:color"),
// except the font name, which is "x:rFont".
function withRFont(rPr: XmlElement): XmlElement {
  const rFont = child(rPr, "x:rFont");
  return rFont ? { ...rPr, children: [...rPr.children, { name: "x:name", attrs: rFont.attrs, children: [] }] } : rPr;
}

export interface ImportOptions {
  /** Read only the first N sheets' cells (the others stay empty); all when absent. */
  sheetLimit?: number;
}

/** Reads an .xlsx or .xlsm package, or a legacy .xls, into a workbook and its loss list. */
export async function importXlsx(bytes: Uint8Array, _options: ImportOptions = {}): Promise<XlsxImport> {
  const kind = containerOf(bytes);
  // Legacy .xls goes through SheetJS, loaded only here (inside the engine call in the app).
  if (kind === "cfb") return (await import("./xlsLegacy")).importLegacyXls(bytes);
  if (kind !== "zip") throw new WorkbookImportError(notAContainerText(bytes));
  let pkg: ZipPackage;
  try {
    pkg = await ZipPackage.open(bytes, {
      entryCap: PART_CAP,
      totalCap: TOTAL_CAP,
      entryText: (p) => `\u0000${p}`,
      totalText: ZIP_TOTAL_TOO_LARGE,
    });
  } catch {
    throw new WorkbookImportError(NOT_A_ZIP);
  }
  const paths = pkg.paths;
  if (paths.length > MAX_ENTRIES) throw new WorkbookImportError(`not a workbook: the package holds ${n(paths.length)} entries, over the 20,000 a workbook import reads`);
  if (pkg.has("xl/workbook.bin")) throw new WorkbookImportError(XLSB);
  if (!pkg.has("xl/workbook.xml")) throw new WorkbookImportError(NO_WORKBOOK_PART);
  try {
    return await readPackage(pkg, paths);
  } catch (e) {
    if (e instanceof InflateCapError) {
      if (e.message.startsWith("\u0000")) {
        const part = e.message.slice(1);
        if (/^xl\/worksheets\//.test(part)) throw new XlsxTooLargeError(part, PART_CAP + 1);
        throw new ZipTooLargeError(zipPartTooLarge(part, PART_CAP + 1));
      }
      throw new ZipTooLargeError(e.message);
    }
    throw e;
  }
}

async function readPackage(pkg: ZipPackage, paths: string[]): Promise<XlsxImport> {
  const loss: LossEntry[] = [];
  const wbXml = parsePart((await pkg.text("xl/workbook.xml"))!);
  const wbRels = parseRelationships((await pkg.text(relsPathFor("xl/workbook.xml"))) ?? "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"/>", "xl/");
  const palette = parseThemePalette(await themeText(pkg, wbRels));
  const stylesRel = [...wbRels.values()].find((r) => r.type.endsWith("/styles"));
  const styles = parseStyleSheet(await pkg.text(stylesRel?.target ?? "xl/styles.xml"), palette);
  const sstRel = [...wbRels.values()].find((r) => r.type.endsWith("/sharedStrings"));
  const sstText = await pkg.text(sstRel?.target ?? "xl/sharedStrings.xml");
  const shared: SharedString[] = sstText ? elements(parsePart(sstText), "x:si").map((si) => readRuns(rewriteRPr(si), palette)) : [];
  const date1904 = ["1", "true"].includes(attr(child(wbXml, "x:workbookPr"), "date1904") ?? "");

  // Dropped content, counted from the package's part names.
  const count = (re: RegExp) => paths.filter((p) => re.test(p)).length;
  const charts = count(/^xl\/charts\/chart\d*\.xml$/);
  if (charts) pushLoss(loss, { featureId: "xlsx.import.chart", action: "dropped", detail: `${n(charts)} chart(s) — the grid imports without them` });
  const media = count(/^xl\/media\//);
  if (media) pushLoss(loss, { featureId: "xlsx.import.image", action: "dropped", detail: `${n(media)} embedded image(s)/drawing(s)` });
  const comments = count(/^xl\/comments\d*\.xml$/);
  if (comments) pushLoss(loss, { featureId: "xlsx.import.comments", action: "dropped", detail: `${n(comments)} comment part(s)` });
  if (count(/^xl\/pivotCache\//)) pushLoss(loss, { featureId: "xlsx.import.pivot-table", action: "dropped", detail: "pivot table(s) — only the cached cell values, if any, import" });
  if (count(/^xl\/vbaProject\.bin$/)) pushLoss(loss, { featureId: "xlsx.import.workbook.macros", action: "dropped", detail: "a macro project (VBA) — the grid opens, the code does not come with it and will not run" });
  const tables = count(/^xl\/tables\/table\d*\.xml$/);
  if (tables)
    pushLoss(loss, {
      featureId: "xlsx.import.table-listobject",
      action: "dropped",
      detail: `${n(tables)} Excel Table(s) — the cells import as an ordinary range; the table itself does not, so its name, its header semantics, its banding, its totals row and every structured reference (=Sales[Amount]) that pointed at it are gone`,
    });
  if (styles.unheldWrap) pushLoss(loss, { featureId: "xlsx.import.style.alignment-vertical-wrap", action: "degraded", detail: "cell styles declare wrapped or distributed text — the grid's row height is fixed, so a second line has nowhere to go" });
  if (styles.unheldPattern) pushLoss(loss, { featureId: "xlsx.import.style.fill-pattern-gradient", action: "degraded", detail: "cell styles declare a fill pattern outside ECMA-376 §18.8.32, which the grid has no hatch for" });

  const names = elements(child(wbXml, "x:definedNames"), "x:definedName")
    .map((d) => d.attrs.name ?? "")
    .filter((nm) => nm && !nm.startsWith("_xlnm."));
  if (names.length) pushLoss(loss, { featureId: "xlsx.import.workbook.defined-names", action: "dropped", detail: `${n(names.length)} defined name(s) (${names.join(", ")}) — formulas referring to them will not resolve` });

  const sheets: Sheet[] = [];
  const evaluated: (Record<string, string> | null)[] = [];
  let formulaCells = 0;
  let formulasAsValues = 0;
  for (const s of elements(child(wbXml, "x:sheets"), "x:sheet")) {
    const name = s.attrs.name ?? `Sheet${sheets.length + 1}`;
    const rel = wbRels.get(s.attrs["r:id"] ?? "");
    const state = s.attrs.state;
    const visibility = state === "hidden" || state === "veryHidden" ? state : undefined;
    const xml = rel && !rel.external ? await pkg.text(rel.target) : null;
    const read = xml ? await readSheet(pkg, rel!.target, xml, name, shared, styles, palette, date1904, loss) : null;
    const sheet: Sheet = read?.sheet ?? { name, rows: 50, cols: 12, cells: {} };
    if (visibility) sheet.visibility = visibility;
    sheets.push(sheet);
    evaluated.push(read ? read.evaluated : {});
    formulaCells += read?.live ?? 0;
    formulasAsValues += read?.asValues ?? 0;
  }
  if (sheets.length === 0) {
    sheets.push({ name: "Sheet1", rows: 50, cols: 12, cells: {} });
    evaluated.push({});
  }
  let active = Number(attr(child(child(wbXml, "x:bookViews"), "x:workbookView"), "activeTab") ?? 0);
  if (!Number.isInteger(active) || active < 0) active = 0;
  active = Math.min(active, sheets.length - 1);
  if (sheets[active]!.visibility) {
    const firstVisible = sheets.findIndex((sh) => !sh.visibility);
    active = firstVisible >= 0 ? firstVisible : 0;
  }
  return { doc: { sheets, active }, loss, formulaCells, formulasAsValues, evaluated };
}

function rewriteRPr(si: XmlElement): XmlElement {
  return {
    ...si,
    children: si.children.map((c) => {
      if (typeof c === "string" || c.name !== "x:r") return c;
      return { ...c, children: c.children.map((k) => (typeof k !== "string" && k.name === "x:rPr" ? withRFont(k) : k)) };
    }),
  };
}

async function themeText(pkg: ZipPackage, rels: Map<string, { type: string; target: string }>): Promise<string | null> {
  const t = [...rels.values()].find((r) => r.type.endsWith("/theme"));
  return pkg.text(t?.target ?? "xl/theme/theme1.xml");
}

// The column of the last reference canonicalRef accepted.
let refCol = 0;

/**
 * The reference itself when it is upper-case letters then the given row with
 * no leading zero (what formatRef would write for it), setting refCol; else null.
 */
function canonicalRef(r: string, row: number): string | null {
  let col = 0;
  let i = 0;
  const len = r.length;
  for (; i < len; i++) {
    const ch = r.charCodeAt(i);
    if (ch < 65 || ch > 90) break;
    col = col * 26 + (ch - 64);
  }
  if (i === 0 || i === len || r.charCodeAt(i) === 48) return null;
  let num = 0;
  for (let j = i; j < len; j++) {
    const ch = r.charCodeAt(j);
    if (ch < 48 || ch > 57) return null;
    num = num * 10 + (ch - 48);
  }
  if (num !== row) return null;
  refCol = col - 1;
  return r;
}

interface ReadSheet {
  sheet: Sheet;
  live: number;
  asValues: number;
  evaluated: Record<string, string> | null;
}

interface Grid extends ReturnType<typeof newSheetScan> {
  /** The engine's map of the cells (reference → formula or value), in the cells' own order. */
  texts: Record<string, string>;
  lastRow: number;
  lastCol: number;
  /** Rows past the scan bound were left unread. */
  beyond: boolean;
  hiddenRows: number[];
  rowHeights: Record<string, number>;
  bounds: GridBounds | null;
}

/** The sheet's cells, read as its text is scanned. */
function readGrid(xml: string, shared: SharedString[], styles: Styles, palette: readonly string[], date1904: boolean, unchecked: boolean): Grid {
  const sharedFormulas = new Map<string, { formula: string; col: number; row: number }>();
  const { cells, counts, formulaRefs, unsupported } = newSheetScan();
  const texts: Record<string, string> = {};
  let lastRow = -1;
  let lastCol = -1;
  let beyond = false;
  const hiddenRows: number[] = [];
  const rowHeights: Record<string, number> = {};
  let rowIndex = -1;
  let colIndex = -1;
  let lastS: string | undefined = "";
  let lastXf = styles.xfs[0];
  const bounds = scanSheetCells(
    xml,
    {
      row(attrs) {
        const rAttr = Number(attrs.r);
        rowIndex = Number.isInteger(rAttr) && rAttr > 0 ? rAttr - 1 : rowIndex + 1;
        if (rowIndex >= MAX_IMPORT_ROWS) {
          beyond = true;
          return false;
        }
        if (attrs.hidden === "1" || attrs.hidden === "true") hiddenRows.push(rowIndex);
        if (attrs.customHeight === "1" && attrs.ht !== undefined) {
          const px = Math.round((Number(attrs.ht) * 96) / 72);
          if (Number.isFinite(px) && px > 0) rowHeights[String(rowIndex)] = px;
        }
        colIndex = -1;
        return true;
      },
      cell(c) {
        // Most writers name each cell in its own row in canonical form: that name is the key as it stands.
        let ref = c.r !== undefined ? canonicalRef(c.r, rowIndex + 1) : null;
        if (ref !== null) colIndex = refCol;
        else {
          const pos = c.r ? parseRef(c.r) : null;
          colIndex = pos ? pos.col : colIndex + 1;
        }
        if (colIndex >= MAX_IMPORT_COLS) {
          beyond = true;
          return;
        }
        ref ??= formatRef(colIndex, rowIndex);
        if (c.s !== lastS) {
          lastS = c.s;
          lastXf = styles.xfs[Number(c.s ?? 0)];
        }
        const xf = lastXf;
        const type = c.t ?? "n";
        const raw = c.v;
        const fEl = c.f;
        let formula: string | undefined;
        if (fEl) {
          const text = fEl.text;
          const kind = fEl.t;
          if (kind === "shared" && fEl.si !== undefined) {
            const si = fEl.si;
            if (text) sharedFormulas.set(si, { formula: text, col: colIndex, row: rowIndex });
            else {
              const master = sharedFormulas.get(si);
              if (master) formula = shiftFormula(master.formula, colIndex - master.col, rowIndex - master.row);
            }
            formula ??= text || undefined;
          } else if (kind === "array") {
            // The master of an array range carries the text; its other cells are plain values.
            if (text) {
              unsupported.push(ref);
              formula = undefined;
            }
          } else if (text) formula = text;
        }
        let value = "";
        let runs: TextRun[] | undefined;
        let format: CellFormat | undefined;
        const code = xf?.numFmt;
        switch (type) {
          case "s": {
            const sst = shared[Number(raw)];
            value = sst?.text ?? "";
            runs = sst?.runs;
            break;
          }
          case "inlineStr": {
            const is = c.is;
            // Only runs carry a font to rename: a plain inline string is read as it stands.
            const read = is ? readRuns(is.children.some((k) => typeof k !== "string" && k.name === "x:r") ? rewriteRPr(is) : is, palette) : { text: "" };
            value = read.text;
            runs = read.runs;
            break;
          }
          case "str":
            value = raw;
            break;
          case "b":
            value = raw === "1" || raw === "true" ? "TRUE" : "FALSE";
            if (!formula) counts.bools++;
            break;
          case "e":
            value = raw;
            if (!formula) counts.errors++;
            break;
          case "d":
            value = raw;
            counts.dates++;
            break;
          default: {
            if (raw === "") {
              // A formula written without its cached value (as openpyxl and pandas write them) still owns its format.
              if (formula && code !== undefined && code !== "General" && code !== "" && code !== "@") format = numericCell("0", code, date1904, counts).format;
              break;
            }
            // Most numbers carry no format: their value needs no format read.
            if (code === undefined || code === "General" || code === "" || code === "@") value = numberText(raw);
            else ({ value, format } = numericCell(raw, code, date1904, counts));
          }
        }
        const style = xf?.style;
        const stored = formula ? `=${formula}` : undefined;
        if (value !== "" || stored || style) {
          const cell: Cell = stored ? { value, formula: stored } : { value };
          if (format) cell.format = format;
          if (style) cell.style = style;
          if (runs) cell.runs = runs;
          if (stored) formulaRefs.push(ref);
          cells[ref] = cell;
          // What the engine reads for the cell, gathered as the cells are.
          texts[ref] = stored ?? value;
          if (rowIndex > lastRow) lastRow = rowIndex;
          if (colIndex > lastCol) lastCol = colIndex;
        }
      },
    },
    { unchecked },
  );
  return { cells, texts, counts, formulaRefs, unsupported, lastRow, lastCol, beyond, hiddenRows, rowHeights, bounds };
}

async function readSheet(
  pkg: ZipPackage,
  part: string,
  xml: string,
  name: string,
  shared: SharedString[],
  styles: Styles,
  palette: readonly string[],
  date1904: boolean,
  loss: LossEntry[],
): Promise<ReadSheet> {
  // The grid is read by scanning the text; the tree holds the rest of the sheet.
  // A grid in plain XML is checked by the scanner and cut from what the XML
  // parser reads; any other text goes through the parser whole first, so it
  // meets the same checks and refusals either way.
  if (/<!DOCTYPE/i.test(xml)) parsePart(xml);
  let root: XmlElement;
  let grid: Grid;
  try {
    grid = readGrid(xml, shared, styles, palette, date1904, true);
    const b = grid.bounds;
    root = parsePart(b ? `${xml.slice(0, b.open - 1)}/>${xml.slice(b.end)}` : xml, GRID);
  } catch {
    root = parsePart(xml, GRID);
    grid = readGrid(xml, shared, styles, palette, date1904, false);
  }
  const rels = parseRelationships((await pkg.text(relsPathFor(part))) ?? '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>', dirOf(part));
  const { cells, texts, counts, formulaRefs, unsupported, lastRow, lastCol, beyond, hiddenRows, rowHeights } = grid;
  const { live, evaluated } = settleFormulas(name, cells, formulaRefs, unsupported, lastRow, lastCol, loss, texts);

  // Links through the sheet's relationships.
  for (const h of elements(child(root, "x:hyperlinks"), "x:hyperlink")) {
    const ref = (h.attrs.ref ?? "").split(":")[0]!;
    const pos = parseRef(ref);
    if (!pos || pos.row >= MAX_IMPORT_ROWS || pos.col >= MAX_IMPORT_COLS) continue;
    const rel = h.attrs["r:id"] ? rels.get(h.attrs["r:id"]) : undefined;
    const target = rel ? rel.target : h.attrs.location ? `#${h.attrs.location}` : "";
    const href = safeLinkHref(target);
    const key = formatRef(pos.col, pos.row);
    if (!href) {
      if (target) counts.links++;
      continue;
    }
    const cell = cells[key] ?? (cells[key] = { value: "" });
    cell.link = h.attrs.tooltip?.trim() ? { href, tip: h.attrs.tooltip.trim() } : { href };
  }

  // Layout.
  const colWidths: Record<string, number> = {};
  const hiddenCols: number[] = [];
  for (const col of elements(child(root, "x:cols"), "x:col")) {
    const min = Number(col.attrs.min) - 1;
    const max = Math.min(Number(col.attrs.max) - 1, MAX_IMPORT_COLS - 1);
    if (!Number.isInteger(min) || !Number.isInteger(max) || min < 0) continue;
    for (let i = min; i <= max; i++) {
      if (col.attrs.customWidth === "1" && col.attrs.width !== undefined) {
        const px = Math.round(Number(col.attrs.width) * 7 + 5);
        if (Number.isFinite(px) && px > 0) colWidths[String(i)] = px;
      }
      if (col.attrs.hidden === "1" || col.attrs.hidden === "true") hiddenCols.push(i);
    }
  }
  const merges: Merge[] = [];
  for (const m of elements(child(root, "x:mergeCells"), "x:mergeCell")) {
    const r = rangeRect(m.attrs.ref ?? "");
    if (!r || r.r0 >= MAX_IMPORT_ROWS || r.c0 >= MAX_IMPORT_COLS) continue;
    const r1 = Math.min(r.r1, MAX_IMPORT_ROWS - 1);
    const c1 = Math.min(r.c1, MAX_IMPORT_COLS - 1);
    merges.push({ r: r.r0, c: r.c0, rows: r1 - r.r0 + 1, cols: c1 - r.c0 + 1 });
  }
  let frozen: Sheet["frozen"];
  const unheld: string[] = [];
  let splits = 0;
  for (const view of elements(child(root, "x:sheetViews"), "x:sheetView")) {
    const pane = child(view, "x:pane");
    if (!pane) continue;
    if (pane.attrs.state === "frozen" || pane.attrs.state === "frozenSplit") {
      const cols = Math.min(Math.max(0, Math.trunc(Number(pane.attrs.xSplit ?? 0)) || 0), MAX_IMPORT_COLS - 1);
      const rows = Math.min(Math.max(0, Math.trunc(Number(pane.attrs.ySplit ?? 0)) || 0), MAX_IMPORT_ROWS - 1);
      if (rows || cols) frozen = { rows, cols };
    } else splits++;
  }
  if (splits) unheld.push(`${n(splits)} split pane(s) — the grid scrolls as one (a FROZEN pane imports)`);
  if (child(root, "x:autoFilter")) unheld.push("1 auto-filter(s) — every row imports, unfiltered");
  const validations = elements(child(root, "x:dataValidations"), "x:dataValidation").length;
  if (validations) pushLoss(loss, { featureId: "xlsx.import.data-validation", action: "dropped", detail: `${name}: ${n(validations)} data-validation rule(s) — cells accept anything after import` });
  const setup = child(root, "x:pageSetup");
  const fit = child(child(root, "x:sheetPr"), "x:pageSetUpPr");
  const hf = child(root, "x:headerFooter");
  if (
    setup?.attrs.orientation === "landscape" ||
    (setup?.attrs.scale !== undefined && setup.attrs.scale !== "100") ||
    fit?.attrs.fitToPage === "1" ||
    (hf && textContent(hf).trim() !== "")
  )
    pushLoss(loss, { featureId: "xlsx.import.layout.print-setup", action: "dropped", detail: `${name}: a print layout (paper size, orientation, margins, fit-to-page, repeated rows, a page header/footer) — the grid imports, the page it was meant to print on does not` });
  if (child(root, "x:sheetProtection"))
    pushLoss(loss, { featureId: "xlsx.import.protection", action: "dropped", detail: `${name}: 1 sheet-protection setting(s) — every cell is editable after import, including the ones the author locked` });
  if (unheld.length) {
    pushLoss(loss, { featureId: splits ? "xlsx.import.layout.frozen-panes" : "xlsx.import.layout.autofilter", action: "dropped", detail: `${name}: ${unheld.join("; ")}` });
  }

  // Conditional formats the grid can hold.
  const condRules = readCondRules(root, await dxfsOf(pkg, palette), name, loss);

  pushCellCounts(name, counts, loss);
  const dim = attr(child(root, "x:dimension"), "ref");
  const dimRect = dim ? rangeRect(dim) : null;
  if (beyond || (dimRect && (dimRect.r1 >= MAX_IMPORT_ROWS || dimRect.c1 >= MAX_IMPORT_COLS)))
    pushLoss(loss, { featureId: "xlsx.import.robustness.oversized-range", action: "dropped", detail: `${name}: used range ${dim ?? "beyond the bound"} exceeds the 10000×512 scan bound — cells past it were not read` });

  const rows = Math.max(50, lastRow + 5);
  const cols = Math.max(12, lastCol + 2);
  const layout = cleanLayout({ merges, frozen, hiddenRows, hiddenCols, rowHeights, colWidths }, rows, cols);
  const sheet: Sheet = { name, rows, cols, cells, ...layout } as Sheet;
  if (condRules.length) sheet.condRules = condRules;
  return { sheet, live, asValues: unsupported.length, evaluated };
}


