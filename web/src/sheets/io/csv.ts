// Delimited text in and out of the grid.

/**
 * Rows of fields. The delimiter is a tab when the first line holds more tabs
 * than commas, else a comma; quoted fields keep delimiters and line breaks as
 * text and a doubled quote is one quote. CR LF, LF and a lone CR end a row; a
 * last row without a line break is kept when it has any field.
 */
export function parseCsv(text: string, delimiter?: string): string[][] {
  const d = delimiter ?? detectDelimiter(text);
  const rows: string[][] = [];
  let row: string[] = [];
  let field = "";
  let quoted = false;
  let touched = false;
  for (let i = 0; i < text.length; i++) {
    const ch = text[i]!;
    if (quoted) {
      if (ch === '"') {
        if (text[i + 1] === '"') {
          field += '"';
          i++;
        } else quoted = false;
      } else field += ch;
      continue;
    }
    if (ch === '"' && field === "") {
      quoted = true;
      touched = true;
    } else if (ch === d) {
      row.push(field);
      field = "";
      touched = true;
    } else if (ch === "\n" || ch === "\r") {
      row.push(field);
      rows.push(row);
      row = [];
      field = "";
      touched = false;
      if (ch === "\r" && text[i + 1] === "\n") i++;
    } else {
      field += ch;
      touched = true;
    }
  }
  if (touched || field !== "" || row.length > 0) {
    row.push(field);
    rows.push(row);
  }
  return rows;
}

export function detectDelimiter(text: string): "\t" | "," {
  const first = /^[^\r\n]*/.exec(text)![0];
  let tabs = 0;
  let commas = 0;
  for (const ch of first) {
    if (ch === "\t") tabs++;
    else if (ch === ",") commas++;
  }
  return tabs > commas ? "\t" : ",";
}

const PLAIN_NUMBER = /^[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?$/;

/**
 * Whether a spreadsheet program opening the file would read the field as a
 * formula: it starts with =, +, -, @, a tab or a CR and is not a plain number.
 */
export function isFormulaLike(field: string): boolean {
  return /^[=+\-@\t\r]/.test(field) && !PLAIN_NUMBER.test(field);
}

export interface CsvWrite {
  text: string;
  /** Fields given a leading apostrophe so that no program runs them. */
  guarded: number;
}

/**
 * Rows joined by LF and fields by the delimiter; a field holding the
 * delimiter, a quote, LF or CR is quoted with inner quotes doubled. A field
 * that reads as a formula elsewhere (an agent can put "+…" or a computed
 * "=…" there) is written with a leading apostrophe.
 */
export function serialiseCsvCounted(rows: readonly (readonly string[])[], delimiter = ","): CsvWrite {
  let guarded = 0;
  const text = rows
    .map((row) =>
      row
        .map((raw) => {
          let v = raw;
          if (isFormulaLike(v)) {
            v = `'${v}`;
            guarded++;
          }
          return v.includes(delimiter) || /["\n\r]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v;
        })
        .join(delimiter),
    )
    .join("\n");
  return { text, guarded };
}

