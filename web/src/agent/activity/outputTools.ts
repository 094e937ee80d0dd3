// The tools through which an agent talks to the user: a notification card,
// a question, and an insight layout (a chart, a figure or a small table),
// each posted into the activity centre.

import { ASK_TOOL, INSIGHTS_TOOL, NOTIFY_TOOL } from "../tools/families";
import type { DispatchRuntime, ToolEntry } from "../tools/types";
import { agentLayout, agentNotify } from "./store";

export const PROMPT_AGENT = { name: "Prompt Agent", glyph: "◌", color: "#7c8594" };

export interface AgentIdentity {
  name: string;
  color: string;
  glyph: string;
}

/** A stable colour from a name: the hue of its FNV-1a hash. */
export function identityColor(name: string): string {
  let h = 0x811c9dc5;
  for (let i = 0; i < name.length; i++) {
    h ^= name.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return `hsl(${h % 360}, 55%, 45%)`;
}

export const identityOf = (name: string): AgentIdentity => ({ name, color: identityColor(name), glyph: (Array.from(name.trim())[0] ?? "?").toUpperCase() });

let agentNames: () => readonly string[] = () => [];
/** Where the names of the user's agents are read from (the agents feature sets it). */
export function setAgentDirectory(names: () => readonly string[]): () => void {
  const before = agentNames;
  agentNames = names;
  return () => {
    agentNames = before;
  };
}

/** The named agent's identity, or the prompt agent's when no agent has that name. */
export function attribute(agentName: string | undefined): AgentIdentity {
  if (!agentName) return PROMPT_AGENT;
  const want = agentName.trim().toLowerCase();
  let names: readonly string[] = [];
  try {
    names = agentNames();
  } catch {
    names = [];
  }
  const found = names.find((n) => n.trim().toLowerCase() === want);
  return found ? identityOf(found) : PROMPT_AGENT;
}

/** Why an agent name is refused, or null (the two tools word two of the reasons differently). */
export function agentNameProblem(raw: unknown, wording: "notify" | "insights"): string | null {
  if (raw === undefined || raw === null) return null;
  const name = String(raw);
  if (!name.length) return "agent_name is empty";
  if (Array.from(name).length > 64) return "agent_name >64 chars";
  if (/[\r\n]/.test(name)) return wording === "notify" ? "agent_name contains CR/LF" : "agent_name has CR/LF";
  if (!/^[\x20-\x7e]+$/.test(name)) return wording === "notify" ? "agent_name has non-printable-ASCII chars" : "agent_name has non-printable-ASCII";
  return null;
}

const str = (v: unknown) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));
const cut = (v: unknown, max: number) => Array.from(str(v)).slice(0, max).join("");

export function notifyTool(input: Record<string, unknown>, runtime: DispatchRuntime = {}): string {
  const problem = agentNameProblem(input.agent_name, "notify");
  if (problem) return `(${NOTIFY_TOOL}: invalid agent_name — ${problem})`;
  const who = attribute(input.agent_name === undefined ? undefined : str(input.agent_name));
  const title = str(input.title).trim();
  agentNotify(runtime.agentId ?? null, runtime.runId ?? null, {
    title,
    body: str(input.body),
    preview: str(input.preview) || undefined,
    navSurface: runtime.binding?.kind ?? null,
    agentName: who.name,
    color: who.color,
    glyph: who.glyph,
  });
  return `Notification posted from "${who.name}" — title="${cut(title, 60)}" (HUD card visible to user).`;
}

export const QUESTION_DELIVERED = "Question delivered — the run is paused until the user replies.";

export function askUserTool(input: Record<string, unknown>): string {
  if (!str(input.question).trim()) return `(${ASK_TOOL}: missing "question" — pass the question you need the user to answer.)`;
  return QUESTION_DELIVERED;
}

// ---- insight layouts

export type LayoutKind = "bar" | "line" | "pie" | "kpi" | "table";
export interface InsightLayout {
  kind: LayoutKind;
  title: string;
  caption: string;
  xLabel: string;
  yLabel: string;
  data: { label: string; value: number }[];
  value: string;
  label: string;
  delta: string;
  trend: "up" | "down" | "flat" | null;
  columns: string[];
  rows: string[][];
  agentName: string;
  color: string;
  glyph: string;
}

const KINDS: readonly LayoutKind[] = ["bar", "line", "pie", "kpi", "table"];

function numberOf(v: unknown): number {
  if (typeof v === "number") return v;
  if (typeof v === "string" && v.trim() && /^-?\d+(\.\d+)?(e-?\d+)?$/i.test(v.trim())) return Number(v.trim());
  return NaN;
}

/** The layout an input describes, or why it cannot be drawn. */
export function insightLayoutOf(input: Record<string, unknown>): InsightLayout | { refused: string } {
  const refuse = (reason: string) => ({ refused: `(${INSIGHTS_TOOL}: ${reason})` });
  const problem = agentNameProblem(input.agent_name, "insights");
  if (problem) return refuse(problem);
  const kind = str(input.kind) as LayoutKind;
  if (!KINDS.includes(kind)) return refuse(`unsupported kind "${str(input.kind)}"`);
  const who = attribute(input.agent_name === undefined ? undefined : str(input.agent_name));
  const layout: InsightLayout = {
    kind,
    title: cut(input.title, 80),
    caption: cut(input.caption, 300),
    xLabel: cut(input.xLabel, 60),
    yLabel: cut(input.yLabel, 60),
    data: [],
    value: cut(input.value, 32),
    label: cut(input.label, 80),
    delta: cut(input.delta, 64),
    trend: input.trend === "up" || input.trend === "down" || input.trend === "flat" ? input.trend : null,
    columns: [],
    rows: [],
    agentName: who.name,
    color: who.color,
    glyph: who.glyph,
  };
  if (kind === "bar" || kind === "line" || kind === "pie") {
    const data = Array.isArray(input.data) ? input.data : [];
    const cap = kind === "pie" ? 20 : 50;
    if (!data.length) return refuse("`data` is empty");
    if (data.length > cap) return refuse(`\`data\` >${cap} items (catalog cap)`);
    for (let i = 0; i < data.length; i++) {
      const d = (data[i] ?? {}) as Record<string, unknown>;
      const label = cut(d.label, 60);
      if (!label.trim()) return refuse(`data[${i}].label missing/empty`);
      const value = numberOf(d.value);
      if (!Number.isFinite(value)) return refuse(`data[${i}].value not finite`);
      layout.data.push({ label, value: kind === "pie" ? Math.max(0, value) : value });
    }
    if (kind === "pie" && !layout.data.some((d) => d.value > 0)) return refuse("pie data has no positive values");
  } else if (kind === "kpi") {
    if (!layout.value.trim()) return refuse("kpi `value` is required");
    if (!layout.label.trim()) return refuse("kpi `label` is required");
  } else {
    const columns = Array.isArray(input.columns) ? input.columns : [];
    const rows = Array.isArray(input.rows) ? input.rows : [];
    if (!columns.length) return refuse("table `columns` is empty");
    if (columns.length > 8) return refuse("table `columns` >8 (catalog cap)");
    if (!rows.length) return refuse("table `rows` is empty");
    if (rows.length > 50) return refuse("table `rows` >50 (catalog cap)");
    layout.columns = columns.map((c) => cut(c, 40));
    layout.rows = rows.map((r) => (Array.isArray(r) ? r : [r]).slice(0, columns.length).map((c) => cut(c, 120)));
  }
  return layout;
}

export function insightsTool(input: Record<string, unknown>, runtime: DispatchRuntime = {}): string {
  const layout = insightLayoutOf(input);
  if ("refused" in layout) return layout.refused;
  agentLayout(runtime.agentId ?? null, runtime.runId ?? null, layout);
  const size =
    layout.kind === "kpi" ? `value="${layout.value}"` : layout.kind === "table" ? `${layout.columns.length}cols × ${layout.rows.length}rows` : `n=${layout.data.length}`;
  return `Rendered ${layout.kind} from agent "${layout.agentName}" (${size}).`;
}

const s = (description: string) => ({ type: "string", description });

export function outputToolTable(): ToolEntry[] {
  return [
    {
      def: {
        name: NOTIFY_TOOL,
        description:
          "Posts a notification card to the user's activity centre: a title, a Markdown body and an optional one-line preview. Use it to report results the user should see.",
        inputSchema: {
          type: "object",
          properties: {
            title: s("A short title."),
            body: s("The message, in Markdown."),
            preview: s("One line shown when the card is folded."),
            agent_name: s("The agent the card comes from (omit for the prompt agent)."),
          },
          required: ["title", "body"],
        },
        mode: "both",
      },
      dispatch: (input, runtime) => notifyTool(input, runtime),
      consent: { kind: "exempt" },
    },
    {
      def: {
        name: ASK_TOOL,
        description: "Asks the user one question and ends the turn until they reply; offer up to 6 short options when the answer is a choice.",
        inputSchema: {
          type: "object",
          properties: { question: s("The question."), options: { type: "array", items: { type: "string" }, description: "Up to 6 short answers to pick from." } },
          required: ["question"],
        },
        mode: "interactive",
      },
      dispatch: (input) => askUserTool(input),
      consent: { kind: "exempt" },
    },
    {
      def: {
        name: INSIGHTS_TOOL,
        description:
          "Shows a chart (bar, line, pie), a key figure (kpi) or a small table in the activity centre. Bar and line take 1–50 data items, pie 1–20; a table 1–8 columns and 1–50 rows.",
        inputSchema: {
          type: "object",
          properties: {
            kind: { type: "string", enum: ["bar", "line", "pie", "kpi", "table"] },
            title: s("At most 80 characters."),
            caption: s("At most 300 characters."),
            xLabel: s("At most 60 characters."),
            yLabel: s("At most 60 characters."),
            data: { type: "array", items: { type: "object" }, description: "[{label, value}] for bar, line and pie." },
            value: s("The kpi's figure (at most 32 characters)."),
            label: s("What the kpi's figure is (at most 80 characters)."),
            delta: s("The kpi's change (at most 64 characters)."),
            trend: { type: "string", enum: ["up", "down", "flat"] },
            columns: { type: "array", items: { type: "string" }, description: "The table's column names." },
            rows: { type: "array", items: { type: "array" }, description: "The table's rows, one array of cells each." },
            agent_name: s("The agent the layout comes from (omit for the prompt agent)."),
          },
          required: ["kind"],
        },
        mode: "both",
      },
      dispatch: (input, runtime) => insightsTool(input, runtime),
      consent: { kind: "exempt" },
    },
  ];
}
