// Number-format codes of a workbook onto the grid's cell formats. A plain
// percent, currency or number code becomes the grid's own format only when the
// two show the same text for every probe value; anything else the code
// renderer can draw is kept as a code.

import { formatValue } from "../../workbook/display";
import { renderFormatCode } from "../../workbook/formatCode";
import type { CellFormat, CurrencySymbol } from "../../workbook/types";

/** The codes SpreadsheetML leaves implicit for its built-in format ids. */
export const BUILTIN_NUMFMTS: ReadonlyMap<number, string> = new Map([
  [0, "General"],
  [1, "0"],
  [2, "0.00"],
  [3, "#,##0"],
  [4, "#,##0.00"],
  [9, "0%"],
  [10, "0.00%"],
  [11, "0.00E+00"],
  [12, "# ?/?"],
  [13, "# ??/??"],
  [14, "m/d/yyyy"],
  [15, "d-mmm-yy"],
  [16, "d-mmm"],
  [17, "mmm-yy"],
  [18, "h:mm AM/PM"],
  [19, "h:mm:ss AM/PM"],
  [20, "h:mm"],
  [21, "h:mm:ss"],
  [22, "m/d/yyyy h:mm"],
  [37, "#,##0 ;(#,##0)"],
  [38, "#,##0 ;[Red](#,##0)"],
  [39, "#,##0.00;(#,##0.00)"],
  [40, "#,##0.00;[Red](#,##0.00)"],
  [45, "mm:ss"],
  [46, "[h]:mm:ss"],
  [47, "mmss.0"],
  [48, "##0.0E+0"],
  [49, "@"],
]);

const PROBES = ["0", "1", "-1", "0.5", "1234.5", "-1234.5", "1234567", "0.125"];

/** Literal text, quoted parts and escapes removed: what the code's letters are. */
function bareCode(code: string): string {
  return code.replace(/"[^"]*"/g, "").replace(/\\./g, "").replace(/_./g, "").replace(/\*./g, "");
}

export function isDateCode(code: string): boolean {
  const bare = bareCode(code).replace(/\[(?!h\]|hh\]|m\]|mm\]|s\]|ss\])[^\]]*\]/gi, "");
  return /[dmyhs]/i.test(bare) && !/^[^;]*E[+-]/i.test(bare);
}

const SYMBOLS = ["$", "₹", "€", "£"] as const;

/** The symbol of a "[$€-407]" tag first (its "$" only opens the tag), else one anywhere in the code. */
function currencyOf(code: string): CurrencySymbol | null {
  for (const m of code.matchAll(/\[\$([^\]-]*)(?:-[^\]]*)?\]/g)) {
    const hit = SYMBOLS.find((s) => m[1]!.includes(s));
    if (hit) return hit;
  }
  const rest = code.replace(/\[\$[^\]]*\]/g, "");
  return SYMBOLS.find((s) => rest.includes(s)) ?? null;
}

function decimalsOf(first: string): number | null {
  const bare = bareCode(first);
  const dot = bare.indexOf(".");
  if (dot < 0) return 0;
  const m = /^0+/.exec(bare.slice(dot + 1));
  return m ? m[0].length : 0;
}

/** The grid format a plain code looks like, before the probes confirm it. */
function candidate(code: string): CellFormat | null {
  const first = code.split(";")[0]!;
  const bare = bareCode(first).replace(/\[\$[^\]]*\]/g, "");
  if (/^[#0,.]*%$/.test(bare.trim()) && /0/.test(bare)) return { kind: "percent", decimals: decimalsOf(first) ?? 0 };
  const currency = currencyOf(code);
  if (currency) {
    const hasDot = bareCode(first).includes(".");
    return { kind: "currency", currency, decimals: hasDot ? (decimalsOf(first) ?? 2) : 2 };
  }
  if (/^[#0,.()-]+$/.test(bare.trim()) && /[#0]/.test(bare)) return { kind: "number", decimals: decimalsOf(first) ?? 0 };
  return null;
}

const cache = new Map<string, CellFormat | null>();

/** The grid format of a code, or null for General, text or a code nothing can draw. */
export function parseNumFmt(code: string | undefined): CellFormat | null {
  if (code === undefined || code === "" || code === "@" || code.toLowerCase() === "general") return null;
  const hit = cache.get(code);
  if (hit !== undefined) return hit;
  let out: CellFormat | null = null;
  if (renderFormatCode("1", code) !== null) {
    const c = isDateCode(code) ? null : candidate(code);
    if (c && PROBES.every((p) => sameText(p, code, c))) out = c;
    else out = isDateCode(code) ? { kind: "date", code } : { kind: "code", code };
  }
  if (cache.size > 2000) cache.clear();
  cache.set(code, out);
  return out;
}

function sameText(probe: string, code: string, format: CellFormat): boolean {
  const r = renderFormatCode(probe, code);
  return r !== null && r.color === undefined && r.text === formatValue(probe, format);
}

/**
 * A code the renderer refuses, tried again without locale, calendar and
 * DBNum brackets; null when it still cannot be drawn.
 */
export function drawableCode(code: string): string | null {
  if (renderFormatCode("1", code) !== null) return code;
  const stripped = code.replace(/\[\$-[0-9A-Fa-f]+\]/g, "").replace(/\[(?:DBNum\d|\$-[^\]]*|~[^\]]*)\]/gi, "");
  return stripped !== code && renderFormatCode("1", stripped) !== null ? stripped : null;
}
