// The workbook value a sheet page keeps as its content: tabs, cells, layout
// records, conditional rules and the workbook's custom functions.

export type CurrencySymbol = "$" | "₹" | "€" | "£";

export type CellFormat =
  | { kind: "number"; decimals?: number }
  | { kind: "currency"; currency?: CurrencySymbol; decimals?: number }
  | { kind: "percent"; decimals?: number }
  | { kind: "date"; code: string }
  | { kind: "code"; code: string };

export interface GradientStop {
  pos: number;
  color: string;
}

export type CellFill =
  | { kind: "gradient"; stops: GradientStop[]; degree?: number; path?: boolean }
  | { kind: "pattern"; pattern: string; fg?: string; bg?: string };

export interface CellBorders {
  top?: string;
  right?: string;
  bottom?: string;
  left?: string;
  diagonalDown?: string;
  diagonalUp?: string;
}

export interface CellStyle {
  bold?: boolean;
  italic?: boolean;
  color?: string;
  bg?: string;
  align?: "left" | "center" | "right";
  fontSize?: number;
  fontFamily?: string;
  underline?: true | "single" | "double";
  strike?: boolean;
  valign?: "top" | "middle" | "bottom";
  borders?: CellBorders;
  fill?: CellFill;
}

export type RunStyle = Pick<CellStyle, "bold" | "italic" | "color" | "fontSize" | "fontFamily" | "underline" | "strike">;

export interface TextRun {
  text: string;
  style?: RunStyle;
}

export interface CellLink {
  href: string;
  tip?: string;
}

export interface Cell {
  value: string;
  formula?: string;
  format?: CellFormat;
  style?: CellStyle;
  runs?: TextRun[];
  link?: CellLink;
}

export interface Merge {
  r: number;
  c: number;
  rows: number;
  cols: number;
}

export type CondOp = "gt" | "gte" | "lt" | "lte" | "eq" | "neq" | "contains";

export interface CondRule {
  id: string;
  range: string;
  op: CondOp;
  operand: string;
  style: CellStyle;
}

export interface Sheet {
  name: string;
  rows: number;
  cols: number;
  cells: Record<string, Cell>;
  merges?: Merge[];
  frozen?: { rows: number; cols: number };
  hiddenRows?: number[];
  hiddenCols?: number[];
  rowHeights?: Record<string, number>;
  colWidths?: Record<string, number>;
  visibility?: "hidden" | "veryHidden";
  condRules?: CondRule[];
}

export interface ScriptFunction {
  name: string;
  params: string[];
  body: string;
  description?: string;
}

export interface Workbook {
  sheets: Sheet[];
  active: number;
  definedNames?: Record<string, string>;
  functions?: Record<string, ScriptFunction>;
}

/** A structural edit of the grid: n rows or columns inserted or deleted at a 0-based index. */
export interface StructuralEdit {
  op: "insert" | "delete";
  axis: "row" | "col";
  at: number;
  /** How many rows or columns; 1 when absent. */
  count?: number;
}

export const DEFAULT_ROWS = 200;
export const DEFAULT_COLS = 26;
export const ROW_HEIGHT = 28;
export const COL_WIDTH = 100;
export const MIN_COL_WIDTH = 32;
export const ROW_HEADER_WIDTH = 40;
/** The most rows the editor's automatic growth reaches. */
export const MAX_GROWN_ROWS = 100_000;
/** Row and column indexes an operation may name stay below these. */
export const MAX_ROWS = 1_048_576;
export const MAX_COLS = 16_384;
