// One section's research round as an agent turn: the model may search and
// write one piece with the round's tools, its text streams to the caller, and
// the adapter's own token counts price the round.

import type { AdapterEvent, ModelAdapter, ToolCall, ToolDecl, Usage } from "../ai/types";
import { runAgent, type LoopToolHost, type StopReason } from "../agent/loop";
import type { SearchHit } from "./prompt";

export const PIECE_TOOL = "project_artifact_write";
export const SEARCH_TOOL = "agent_tools_web_search_both";

/** Dollars per million tokens, as the model tables give them. */
export interface Pricing {
  input?: number;
  output?: number;
}

export interface RoundProfile {
  maxRounds: number;
  maxToolCalls: number;
  pieceTool: boolean;
  modelCallTimeoutMs?: number;
  watchdogMs?: number;
}

export interface RoundTools {
  search(query: string, limit: number): Promise<SearchHit[]>;
  /** Writes a piece; answers the file under "artifacts/". */
  writePiece(title: string, html: string): Promise<string>;
}

export interface RoundResult {
  text: string;
  stoppedReason: StopReason;
  /** Search hits the model's own searches found, after the round's first ones. */
  found: SearchHit[];
  pieces: string[];
  usage: { input: number; output: number };
}

export const SEARCH_DECL: ToolDecl = {
  name: SEARCH_TOOL,
  description: "Searches the web for more sources for this section; answers numbered sources that continue the SEARCH RESULTS' numbers. Cite them the same way.",
  inputSchema: { type: "object", properties: { query: { type: "string", description: "What to search for." } }, required: ["query"] },
};

export const PIECE_DECL: ToolDecl = {
  name: PIECE_TOOL,
  description:
    "Writes one live piece (a self-contained HTML chart, table or diagram) into the project's artifacts, anchored in this section. Answers the embed line; the piece is added to the section when your text does not place it.",
  inputSchema: {
    type: "object",
    properties: { title: { type: "string", description: "The piece's title." }, html: { type: "string", description: "A whole HTML document, no outside scripts." } },
    required: ["title", "html"],
  },
};

export const PIECE_INSTRUCTION = `You may add at most one live piece (a chart, table or diagram) with the ${PIECE_TOOL} tool; place the embed line it answers where the piece belongs.`;

/** The tools a profile offers, by name. */
export function roundTools(p: RoundProfile): ToolDecl[] {
  if (p.maxToolCalls <= 0) return [];
  return p.pieceTool ? [SEARCH_DECL, PIECE_DECL] : [SEARCH_DECL];
}

/** A round's cost from its token counts; unknown prices count as nothing. */
export function costOf(usage: { input: number; output: number }, price: Pricing | null): number {
  if (!price) return 0;
  return (usage.input * (price.input ?? 0) + usage.output * (price.output ?? 0)) / 1_000_000;
}

const timeoutError = (ms: number) => new Error(`model call timed out after ${Math.round(ms / 1000)} s`);

/**
 * The adapter as the round calls it: each call's usage (merged within the
 * call, as the stream refines it) is added up, and a call that outlives the
 * profile's time-out is aborted.
 */
function metered(a: ModelAdapter, total: { input: number; output: number }, timeoutMs?: number): ModelAdapter {
  const inner = a.completeWithTools?.bind(a);
  if (!inner) return a;
  return {
    ...a,
    listModels: () => a.listModels(),
    complete: (m, o) => a.complete(m, o),
    async *completeWithTools(messages, options = {}) {
      let call: Usage = {};
      const ctl = new AbortController();
      const onAbort = () => ctl.abort(options.signal?.reason);
      options.signal?.addEventListener("abort", onAbort, { once: true });
      if (options.signal?.aborted) ctl.abort(options.signal.reason);
      const timer = timeoutMs ? setTimeout(() => ctl.abort(timeoutError(timeoutMs)), timeoutMs) : null;
      try {
        for await (const ev of inner(messages, { ...options, signal: ctl.signal }) as AsyncIterable<AdapterEvent>) {
          if (ctl.signal.aborted && ctl.signal.reason instanceof Error && !options.signal?.aborted) throw ctl.signal.reason;
          if (ev.type === "usage") call = { ...call, ...ev.usage };
          yield ev;
        }
        if (ctl.signal.aborted && ctl.signal.reason instanceof Error && !options.signal?.aborted) throw ctl.signal.reason;
      } finally {
        if (timer) clearTimeout(timer);
        options.signal?.removeEventListener("abort", onAbort);
        total.input += call.inputTokensFinal ?? call.inputTokens ?? 0;
        total.output += call.outputTokens ?? 0;
      }
    },
  };
}

const str = (v: unknown) => (typeof v === "string" ? v.trim() : "");

/** Runs the round; `onText` gets the text since the last tool call, as it grows. */
export async function runRound(o: {
  adapter: ModelAdapter;
  system: string;
  prompt: string;
  profile: RoundProfile;
  tools: RoundTools;
  firstResults: number;
  searchLimit: number;
  signal?: AbortSignal;
  onText?: (text: string) => void;
}): Promise<RoundResult> {
  const usage = { input: 0, output: 0 };
  const found: SearchHit[] = [];
  const pieces: string[] = [];
  const decls = roundTools(o.profile);
  const host: LoopToolHost = {
    menu: () => ({ hot: () => decls, coldMenu: "", all: () => decls, coldFamilyOf: () => null, load: (f) => ({ text: `(no tool family "${f}" in this turn)` }), withheld: () => null }),
    async dispatch(c: ToolCall) {
      const input = (c.input && typeof c.input === "object" ? c.input : {}) as Record<string, unknown>;
      try {
        if (c.name === SEARCH_TOOL) {
          const query = str(input.query);
          if (!query) return { text: `(${SEARCH_TOOL}: query is required)`, ok: false };
          const hits = (await o.tools.search(query, o.searchLimit)).slice(0, o.searchLimit);
          if (!hits.length) return { text: `(${SEARCH_TOOL}: no results for "${query}")`, ok: true };
          const lines = ["SOURCES:"];
          for (const h of hits) {
            found.push(h);
            lines.push(`[${o.firstResults + found.length}] ${h.title.replace(/[\r\n]+/g, " ")}`, `    ${h.snippet.replace(/[\r\n]+/g, " ")}`, `    ${h.url}`);
          }
          return { text: lines.join("\n"), ok: true };
        }
        if (c.name === PIECE_TOOL && o.profile.pieceTool) {
          if (pieces.length) return { text: `(${PIECE_TOOL}: this round already has its piece)`, ok: false };
          const title = str(input.title);
          const html = typeof input.html === "string" ? input.html : "";
          if (!title || !html.trim()) return { text: `(${PIECE_TOOL}: title and html are required)`, ok: false };
          const file = await o.tools.writePiece(title, html);
          pieces.push(file);
          return { text: `Wrote ${file}. Embed it with the line <!-- halm:artifact=${file} -->`, ok: true };
        }
        return { text: `(unknown tool "${c.name}")`, ok: false };
      } catch (e) {
        return { text: `(${c.name} failed: ${e instanceof Error ? e.message : String(e)})`, ok: false };
      }
    },
  };
  let sinceTool = "";
  const r = await runAgent(metered(o.adapter, usage, o.profile.modelCallTimeoutMs), [{ role: "user", content: o.prompt }], {
    system: o.system,
    context: "autonomous",
    host,
    maxIterations: o.profile.maxRounds,
    maxToolCalls: o.profile.maxToolCalls,
    maxTokens: 4096,
    ...(o.profile.watchdogMs ? { deadlineMs: o.profile.watchdogMs } : {}),
    ...(o.signal ? { signal: o.signal } : {}),
    notify: () => {},
    onEvent: (e) => {
      if (e.type === "text") {
        sinceTool += e.delta;
        o.onText?.(sinceTool);
      } else if (e.type === "tool_start") sinceTool = "";
      else if (e.type === "round_retry") sinceTool = "";
    },
  });
  const text = (sinceTool.trim() ? sinceTool : r.text).trim();
  return { text, stoppedReason: r.stoppedReason, found, pieces, usage };
}
