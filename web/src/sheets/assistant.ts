// The sheet toolbar's assistant actions: the prompts they send with the sheet
// text, and how an answer comes back into the sheet (a formula into the
// remembered cell when the sheet has not moved, a column of values, or rows
// of CSV from A1).

import type { CanvasHandle, CanvasTool, ToolPrompt } from "../canvas/registry";
import { FUNCTION_NAMES } from "../workbook";

export const SHEET_SYSTEM_PROMPT =
  "You are a data analysis assistant working with a spreadsheet. When generating data, output CSV format (comma-separated). When suggesting formulas, use =FUNCTION(range) syntax. Be concise.";

export const SHEET_TOOLS: CanvasTool[] = [
  { id: "generate-data", label: "Generate Data", group: "Create" },
  { id: "fill-column", label: "Fill Column", group: "Create" },
  { id: "describe-data", label: "Describe Data", group: "Analyze" },
  { id: "create-formula", label: "Suggest Formula", group: "Analyze" },
  { id: "chart-selection", label: "Chart", group: "Visualize", requiresSelection: true },
];

interface Fence {
  seq?: number;
  tab?: number;
  surfaceId?: string;
}
interface Pending {
  tool: string;
  cell: string;
  fence: Fence | null;
}
// What each editor was asked last: the tool, the cell it was about and the fence then.
const pending = new WeakMap<CanvasHandle, Pending>();

const call = <T,>(h: CanvasHandle, name: string, ...args: unknown[]): T | undefined => (typeof h[name] === "function" ? (h[name] as (...a: unknown[]) => T)(...args) : undefined);
const sheetText = (h: CanvasHandle) => {
  const sel = h.hasSelection() ? String(h.getSelection() ?? "") : "";
  return Array.from(sel.includes("\t") || sel.includes("\n") ? sel : h.getText()).slice(0, 2000).join("");
};

export function handleSheetTool(toolId: string, h: CanvasHandle, customListing = ""): ToolPrompt {
  const text = sheetText(h);
  const cell = call<string>(h, "getFocusedCell") ?? "A1";
  const fence = call<Fence>(h, "getFence") ?? null;
  const ctx = call<{ col: string; header?: string; values: string[] }>(h, "getColumnContext", cell, 12) ?? null;
  pending.set(h, { tool: toolId, cell, fence });
  switch (toolId) {
    case "generate-data":
      return {
        handled: true,
        prompt: "Generate 10 rows of sample data with realistic values. Include a header row.",
        context: text,
        system: "You are a data assistant. Generate sample data in CSV format (comma-separated, one row per line). Include a header row. Return only the CSV data, no explanations, no code fences.",
      };
    case "fill-column":
      return {
        handled: true,
        prompt: `Based on the sheet below, generate the values to fill the column${ctx?.header ? ` for column "${ctx.header}"` : ""}, starting at cell ${cell}. Return one value per line, in order, no header.\n\n${text}`,
        context: text,
        system: "You are a data assistant. Given existing spreadsheet data, generate values to fill a single column. Return ONE value per line, no header row, no explanations, no code fences.",
      };
    case "describe-data":
      return { handled: true, prompt: `Describe this spreadsheet data:\n\n${text}`, context: text, system: "You are a data analyst. Describe the data concisely: columns, types, summary stats, patterns." };
    case "create-formula": {
      const col = ctx ? (ctx.header ? `column "${ctx.header}" (column ${ctx.col})` : `column ${ctx.col}`) : "column A";
      const values = ctx?.values.length ? `\n\nValues currently in this column (top of the data):\n${ctx.values.slice(0, 12).join(", ")}` : "";
      return {
        handled: true,
        prompt: `Active cell: ${cell} in ${col}.${values}\n\nSheet preview (first part):\n${text}\n\nSuggest a single formula to place in ${cell}. Return ONLY the formula, starting with '='. No explanation, no markdown.`,
        context: text,
        system:
          `You are a spreadsheet expert. Output a single formula and nothing else. It must start with =. Available functions: ${FUNCTION_NAMES.join(", ")}, plus basic arithmetic (+ - * / ^) and comparisons, and LET/LAMBDA. ` +
          (customListing ? `\n${customListing}\n` : "") +
          "Cell refs may be absolute ($A$1). Choose ranges that fit the visible data; prefer the column the active cell is in.",
      };
    }
    default:
      return { handled: false, prompt: "", context: "" };
  }
}

/** A fenced answer without its fence (three backticks, or one, with a language line). */
export function unfence(answer: string): string {
  const t = answer.trim();
  const m = /^```[^\n]*\n([\s\S]*?)\n?```$/.exec(t) ?? /^`([^`]*)`$/.exec(t);
  return (m ? m[1]! : t).trim();
}

/** Writes the assistant's answer into the sheet; answers the notice to show, if any. */
export function acceptSheetAnswer(h: CanvasHandle, answer: string): string | null {
  const text = unfence(answer);
  const asked = pending.get(h);
  if (asked?.tool === "describe-data") return null;
  if (asked?.tool === "create-formula") {
    const now = call<Fence>(h, "getFence") ?? null;
    if (asked.fence && now) {
      if (asked.fence.surfaceId !== undefined && asked.fence.surfaceId !== now.surfaceId) return "The sheet you were working on is no longer open — nothing was written. Re-run on the current sheet to apply.";
      if (asked.fence.tab !== now.tab) return "You switched sheets while the AI was generating — nothing was written. Re-run on this sheet to apply.";
      if (asked.fence.seq !== now.seq) return "The sheet changed while the AI was generating — nothing was written. Re-run to apply.";
    }
  }
  if (!text.includes("\n") && text.startsWith("=") && text.length < 240) {
    call(h, "setCellValueAt", asked?.cell ?? call<string>(h, "getFocusedCell") ?? "A1", text);
    return null;
  }
  const lines = text.split(/\r?\n/).filter((l) => l.trim() !== "");
  if (asked?.tool === "fill-column") {
    const start = /^([A-Z]+)(\d+)$/.exec(asked.cell);
    if (start) lines.forEach((l, i) => call(h, "setCellValueAt", `${start[1]}${Number(start[2]) + i}`, l.split(",")[0]!.trim()));
    return null;
  }
  const tabs = (text.match(/\t/g) ?? []).length;
  const commas = (text.match(/,/g) ?? []).length;
  const sep = tabs > commas ? "\t" : ",";
  call(h, "insertData", "A1", lines.map((l) => l.split(sep).map((f) => f.trim())));
  return null;
}
