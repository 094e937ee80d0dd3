// The agent's way to show rows, a chart or Markdown: a query drawn by the
// morphview engine on the overlay stack, from rows it gives or from a
// registered data server's tool.

import type { ToolEntry } from "../agent/tools";
import { listDataServers, type MorphQuery, type MorphRender } from "./registry";

export const MORPHVIEW_RENDER_TOOL = "agent_tools_morphview_render_headed";

const RENDERS: readonly MorphRender[] = ["table", "list", "markdown", "chart", "gallery"];
const MAX_ROWS = 10_000;

const isRecord = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === "string" && v.trim() !== "" ? v.trim() : undefined);

/** Reads the tool's input as a query, or answers why it cannot be drawn. */
export function queryOfInput(input: Record<string, unknown>): MorphQuery | string {
  const render = input.render ?? "table";
  if (typeof render !== "string" || !RENDERS.includes(render as MorphRender)) return `render must be one of ${RENDERS.join(", ")}.`;
  const q: MorphQuery = { render: render as MorphRender, label: text(input.label), prompt: text(input.prompt) };
  if (input.rows !== undefined) {
    if (!Array.isArray(input.rows) || !input.rows.every(isRecord)) return "rows must be a list of objects, one per row.";
    if (input.rows.length > MAX_ROWS) return `rows holds ${input.rows.length} rows; at most ${MAX_ROWS} are drawn.`;
    q.inlineRows = input.rows;
  }
  if (input.columns !== undefined) {
    const ok = Array.isArray(input.columns) && input.columns.every((c) => isRecord(c) && typeof c.key === "string" && typeof c.label === "string");
    if (!ok) return "columns must be a list of {key, label}.";
    q.columns = input.columns as MorphQuery["columns"];
  }
  if (input.markdown !== undefined) {
    if (typeof input.markdown !== "string") return "markdown must be text.";
    q.markdown = input.markdown;
  }
  const server = text(input.server);
  const tool = text(input.tool);
  if (server || tool) {
    const known = listDataServers();
    const s = server ? known.find((x) => x.id === server) : known.find((x) => x.tools.some((t) => t.id === tool));
    if (!s) return `No data server ${server ? `“${server}”` : `answers the tool “${tool}”`}. Known: ${known.map((x) => x.id).join(", ") || "none"}.`;
    if (tool && !s.tools.some((t) => t.id === tool)) return `${s.label} has no tool “${tool}”; its tools: ${s.tools.map((t) => t.id).join(", ")}.`;
    q.uri = `morphserver://${s.id}`;
    q.tool = tool ?? s.tools[0]?.id;
    if (input.toolArgs !== undefined) {
      if (!isRecord(input.toolArgs)) return "toolArgs must be an object.";
      q.toolArgs = input.toolArgs;
    }
  }
  if (!q.inlineRows && q.markdown === undefined && !q.uri) return "Give rows, markdown, or a data server and its tool to draw.";
  return q;
}

/** `open` puts the query on the overlay stack. */
export function morphviewToolTable(open: (q: MorphQuery) => void): ToolEntry[] {
  return [
    {
      def: {
        name: MORPHVIEW_RENDER_TOOL,
        description:
          "Shows data to the user in a view over the page: a table, list, chart or gallery of rows, or Markdown; the rows are given, or read from a data server's tool.",
        inputSchema: {
          type: "object",
          properties: {
            render: { type: "string", enum: [...RENDERS], description: "How to draw it (default table)." },
            label: { type: "string", description: "The view's title." },
            rows: { type: "array", description: "The rows, one object each.", items: { type: "object" } },
            columns: { type: "array", description: "Columns to show, as {key, label}; default every key.", items: { type: "object" } },
            markdown: { type: "string", description: "Markdown text, for render markdown." },
            server: { type: "string", description: "A data server's id, e.g. catalog, documents, workspaces." },
            tool: { type: "string", description: "The data server's tool to read the rows from." },
            toolArgs: { type: "object", description: "Arguments of that tool." },
          },
        },
        mode: "interactive",
      },
      dispatch: async (input) => {
        const q = queryOfInput(input);
        if (typeof q === "string") return `(${MORPHVIEW_RENDER_TOOL}: ${q})`;
        open(q);
        const what = q.inlineRows ? `${q.inlineRows.length} row${q.inlineRows.length === 1 ? "" : "s"}` : q.uri ? `rows from ${q.uri}` : "Markdown";
        return `Showing ${q.label ? `“${q.label}” ` : ""}as a ${q.render} (${what}) in a view over the page.`;
      },
    },
  ];
}
