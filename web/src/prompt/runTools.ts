// The run-record tools: an agent reads the journal of earlier runs, the
// runs of the document it is bound to, and one such run step by step.

import type { ToolEntry, DispatchRuntime } from "../agent/tools/types";
import { recentRuns, getRun, type RunRecord } from "../agent/runJournal";
import { runStore, type RunRow, type RunStore } from "../agent/runStore";
import { supersededBy, verifyToolResults } from "../agent/recovery";
import { useWorkspaceStore } from "../store/workspaceStore";

const cut = (s: string, n: number) => Array.from(s).slice(0, n).join("");
const iso = (ms: number) => new Date(ms).toISOString();
const obj = (v: unknown): Record<string, unknown> => (v && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : {});
const str = (v: unknown) => (typeof v === "string" ? v : "");

export interface RunToolsEnv {
  recent(limit: number): Promise<RunRecord[]>;
  get(runId: string): Promise<RunRecord | null>;
  store(): RunStore;
  titleOf(pageId: string): string | null;
}

export const defaultRunToolsEnv: RunToolsEnv = {
  recent: (n) => recentRuns(n),
  get: async (id) => (await getRun(id))?.record ?? null,
  store: () => runStore(),
  titleOf: (id) => useWorkspaceStore.getState().packs[id]?.title ?? null,
};

// ---- the journal's receipts

interface Verification {
  analytical?: { checks?: number; failed?: string[]; durable?: string; counted?: Record<string, number> };
  visual?: { verdict?: string; detail?: string } | null;
  context?: { trace?: Array<{ tool: string; keys: string[] }>; traceTotal?: number; aimedSurface?: string; wroteSurfaces?: string[]; binding?: string };
}

function receiptOf(r: RunRecord): Record<string, unknown> {
  return obj(r.receipt);
}

/** The story of one run, line by line, from its journal receipt. */
export function runStory(r: RunRecord): string {
  const meta = obj(r.meta);
  const rec = receiptOf(r);
  const v = obj(rec.verification) as Verification;
  const ctx = v.context ?? {};
  const lane = str(meta.lane) === "action" ? "action lane" : str(meta.surface) || "foreground";
  const lines = [`run ${r.runId} (${lane}, ${ctx.aimedSurface ?? "unknown"}): ${JSON.stringify(cut(str(meta.prompt), 120))}`];
  const trace = ctx.trace ?? [];
  const earlier = (ctx.traceTotal ?? trace.length) - trace.length;
  lines.push(trace.length ? `  called: ${trace.map((t) => `${t.tool}(${t.keys.join(", ")})`).join(" → ")}${earlier > 0 ? ` (+${earlier} earlier)` : ""}` : "  called: nothing");
  const wrote = ctx.wroteSurfaces?.length ? `wrote ${ctx.wroteSurfaces.join("+")}` : "wrote nothing";
  lines.push(`  aim ${ctx.aimedSurface ?? "unknown"} · ${wrote} · binding ${ctx.binding ?? "none"}`);
  const a = v.analytical ?? {};
  for (const f of a.failed ?? []) lines.push(`  ⚠ ${f}`);
  for (const [name, n] of Object.entries(a.counted ?? {})) lines.push(`  ~ counted ${name}×${n}`);
  if (v.visual?.verdict) lines.push(`  visual ${v.visual.verdict}${v.visual.detail ? `: ${v.visual.detail}` : ""}`);
  lines.push(`  durable ${a.durable ?? "skipped"} · ${a.checks ?? 0} checks · ${(a.failed ?? []).length} failed`);
  lines.push(`  status ${r.status} (${str(rec.stoppedReason) || "unknown"})`);
  return lines.join("\n");
}

export async function runsReceipts(input: Record<string, unknown>, env: RunToolsEnv = defaultRunToolsEnv): Promise<string> {
  const runId = str(input.runId).trim();
  if (runId) {
    const r = await env.get(runId);
    if (!r) return JSON.stringify({ count: 0, error: `no run ${runId} in the journal` });
    return JSON.stringify({ count: 1, story: runStory(r), run: summary(r) });
  }
  const raw = typeof input.limit === "number" && Number.isFinite(input.limit) ? Math.floor(input.limit) : 30;
  const limit = Math.max(1, Math.min(100, raw));
  const status = str(input.status);
  let rows = await env.recent(limit);
  if (status) rows = rows.filter((r) => r.status === status);
  if (input.verifiedOnly === true) rows = rows.filter((r) => receiptOf(r).verification != null);
  return JSON.stringify({ count: rows.length, runs: rows.map(summary) });
}

function summary(r: RunRecord) {
  const meta = obj(r.meta);
  const rec = receiptOf(r);
  return {
    runId: r.runId,
    status: r.status,
    agentId: meta.agentId ?? null,
    scheduleId: meta.scheduleId ?? null,
    surface: meta.surface ?? null,
    stoppedReason: rec.stoppedReason ?? null,
    verification: rec.verification ?? null,
    receiptHead: cut(str(rec.receipt), 240),
    updatedMs: r.updatedMs,
  };
}

// ---- runs of the bound document

function relationOf(r: RunRow): string {
  switch (r.relationKind) {
    case "retry":
      return `retry of ${r.relationRunId ?? "?"} step ${r.relationNodeId ?? "?"}`;
    case "answer":
      return `answer to ${r.relationRunId ?? "?"}`;
    case "continuation":
    case "continues":
      return `continues ${r.relationRunId ?? "?"}`;
    default:
      return "new";
  }
}

const secs = (ms: number) => Math.round(ms / 1000);

const boundPage = (rt: DispatchRuntime | undefined) => rt?.binding?.pageId ?? null;

export async function docRunsList(input: Record<string, unknown>, rt: DispatchRuntime | undefined, env: RunToolsEnv = defaultRunToolsEnv): Promise<string> {
  const pageId = boundPage(rt);
  if (!pageId) return "(agent_tools_doc_runs_list_both: this run is not bound to a document.)";
  const since = str(input.since).trim();
  let sinceMs: number | null = null;
  if (since) {
    sinceMs = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}(:\d{2}(\.\d+)?)?(Z|[+-]\d{2}:\d{2})$/.test(since) ? Date.parse(since) : Number.NaN;
    if (!Number.isFinite(sinceMs)) return '(agent_tools_doc_runs_list_both: "since" is not an ISO instant.)';
  }
  const status = str(input.status).trim() || null;
  const title = env.titleOf(pageId) ?? rt?.binding?.title ?? pageId;
  const rows = (await env.store().runsForPack(pageId, sinceMs, status, 50)).sort((a, b) => b.createdMs - a.createdMs).slice(0, 50);
  if (!rows.length) return `No recorded runs on "${title}"${status ? ` with status ${status}` : ""}${since ? ` since ${since}` : ""}.`;
  const lines = rows.map((r) => {
    const err = r.errorClass ? ` (${r.errorClass})` : "";
    const a = r.actuals;
    const cost = a ? ` · ${a.tokensIn} in / ${a.tokensOut} out · ${a.rounds} rounds · ${secs(a.elapsedMs)}s` : "";
    return `- ${r.runId} · ${r.status}${err} · ${relationOf(r)} · via ${r.trigger} · ${iso(r.createdMs)}${cost}`;
  });
  return [`${rows.length} run(s) on "${title}" (newest first):`, ...lines].join("\n");
}

export async function docRunGet(input: Record<string, unknown>, rt: DispatchRuntime | undefined, env: RunToolsEnv = defaultRunToolsEnv): Promise<string> {
  const pageId = boundPage(rt);
  if (!pageId) return "(agent_tools_doc_run_get_both: this run is not bound to a document.)";
  const runId = str(input.run_id).trim();
  if (!runId) return "(agent_tools_doc_run_get_both: missing `run_id`)";
  const title = env.titleOf(pageId) ?? rt?.binding?.title ?? pageId;
  const store = env.store();
  const snap = await store.getRun(runId);
  const touched = !!snap && (snap.run.packId === pageId || snap.nodes.some((n) => n.packId === pageId || n.targetId === pageId));
  if (!snap || !touched) return `(agent_tools_doc_run_get_both: run ${runId} did not touch "${title}".)`;
  const r = snap.run;
  const ended = r.terminalMs !== null ? iso(r.terminalMs) : "—";
  const out = [`Run ${r.runId} · ${r.status} · ${relationOf(r)} · via ${r.trigger} · started ${iso(r.startedMs)}, ended ${ended}`];
  const a = r.actuals;
  out.push(a ? `cost: ${a.tokensIn} input tokens (cache read ${a.cacheRead}, cache write ${a.cacheWrite}) · ${a.tokensOut} output · ${a.rounds} rounds · ${a.attempts} attempts · ${secs(a.elapsedMs)}s` : "cost: not recorded");
  out.push("steps:");
  const nodes = snap.nodes.filter((n) => n.kind !== "read");
  for (const n of nodes) {
    const own = `${n.state}${n.errorClass ? ` (${n.errorClass})` : ""}`;
    const by = await supersededBy(n, store);
    const state = by ? `superseded (by ${by}; was ${own})` : own;
    const rec = n.reconcileCount ? `, reconciles ${n.reconcileCount}` : "";
    out.push(`- ${n.nodeId} · op ${n.opId ?? "—"} · ${state} · attempts ${n.attemptCount}${rec} · ${cut(n.receipt ?? "", 120)}`);
  }
  if (!nodes.length) out.push("(none)");
  // Only a result whose stored blob still hashes to what was recorded is shown.
  const calls = await verifyToolResults(runId, store);
  const shown = calls.results.map((c) => {
    const text = c.content ?? "";
    return `- #${c.seq} ${c.name} · ${c.status}${c.reason ? ` (${c.reason})` : ""} · ${Array.from(text).length} chars: ${cut(text, 160)}`;
  });
  const verified = calls.results.filter((c) => c.status === "verified").length;
  out.push(`tool calls: ${verified}/${calls.inputs} results verified`, ...shown);
  return out.join("\n");
}

const schema = (properties: Record<string, { type: "string" | "number" | "boolean"; description: string }>) => ({ type: "object" as const, properties });

export function runRecordTools(env: RunToolsEnv = defaultRunToolsEnv): ToolEntry[] {
  return [
    {
      def: {
        name: "agent_tools_runs_receipts_both",
        description: "Read the receipts of recent agent runs (status, stop reason, verification). Give runId for the story of one run.",
        inputSchema: schema({
          limit: { type: "number", description: "How many runs (default 30, at most 100)" },
          status: { type: "string", description: "Only runs with this status" },
          verifiedOnly: { type: "boolean", description: "Only runs with a verification record" },
          runId: { type: "string", description: "One run's story" },
        }),
      },
      dispatch: (input) => runsReceipts(input, env),
    },
    {
      def: {
        name: "agent_tools_doc_runs_list_both",
        description: "List the recorded runs on the document this run is bound to, newest first.",
        inputSchema: schema({ since: { type: "string", description: "ISO instant" }, status: { type: "string", description: "Only runs with this status" } }),
      },
      dispatch: (input, rt) => docRunsList(input, rt, env),
    },
    {
      def: {
        name: "agent_tools_doc_run_get_both",
        description: "One run on the bound document: its steps, cost and tool calls.",
        inputSchema: { ...schema({ run_id: { type: "string", description: "The run id" } }), required: ["run_id"] },
      },
      dispatch: (input, rt) => docRunGet(input, rt, env),
    },
  ];
}
