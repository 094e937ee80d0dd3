// A run's two records: the readable trace in the "agent-run" journal and the
// run row of the run journal. Neither stops a run; their failures are logged.

import { isShell } from "../core/shell";
import { journalGet } from "../commands/journal";
import type { JournalEntryWire, JournalEventWire } from "../commands/journal";
import { journalClient, jsonOrNull } from "./journalClient";
import { runStore } from "./runStore";
import type { RunActuals, RunRow } from "./runStore";

export const TOOL_INPUT_SCHEMA_VERSION = 1;
export const TOOL_RESULT_SCHEMA_VERSION = 1;

const journal = () => journalClient("agent-run");
const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface RunMeta {
  pageId?: string | null;
  ownerRunId?: string | null;
  relationKind?: "new" | "retry" | "answer" | "continue";
  relationRunId?: string | null;
  relationNodeId?: string | null;
  relationAskId?: string | null;
  surface?: "foreground" | "background";
  trigger?: string | null;
  agentId?: string | null;
  scheduleId?: string | null;
  parentRunId?: string | null;
  parentNodeId?: string | null;
  planVersion?: string | null;
  opPathPrefix?: string | null;
  manifest?: unknown;
  [extra: string]: unknown;
}

export interface RunReceipt {
  status: string;
  error?: string | null;
  [extra: string]: unknown;
}

const actualsByRun = new Map<string, RunActuals>();
/** Per-run notes other modules keep until the run finishes (page revisions, the bound page). */
const forgetHooks: Array<(runId: string) => void> = [];
export function onRunForgotten(hook: (runId: string) => void): void {
  forgetHooks.push(hook);
}

export async function openRun(runId: string, meta: RunMeta, now: () => number = Date.now): Promise<RunRow | null> {
  const background = meta.surface === "background";
  const entry = journal().open(runId, meta, meta.agentId ?? null);
  const row = runStore()
    .openRun({
      runId,
      packId: meta.pageId ?? null,
      ownerRunId: meta.ownerRunId ?? runId,
      relationKind: meta.relationKind ?? "new",
      relationRunId: meta.relationRunId ?? null,
      relationNodeId: meta.relationNodeId ?? null,
      relationAskId: meta.relationAskId ?? null,
      door: background ? "background" : "prompt",
      trigger: meta.trigger ?? (background ? "schedule_fire" : "prompt"),
      surface: background ? "background" : "foreground",
      agentId: meta.agentId ?? null,
      scheduleId: meta.scheduleId ?? null,
      parentRunId: meta.parentRunId ?? null,
      parentNodeId: meta.parentNodeId ?? null,
      planVersion: meta.planVersion ?? null,
      opPathPrefix: meta.opPathPrefix ?? "",
      manifestJson: meta.manifest === undefined ? null : jsonOrNull(meta.manifest),
      startedMs: now(),
    })
    .catch((e) => {
      console.warn("[runJournal] run row open FAILED — the run proceeds; landings through the door will refuse:", errorText(e));
      return null;
    });
  const [, opened] = await Promise.all([entry, row]);
  return opened;
}

export const journalRound = (runId: string, index: number) => journal().append(runId, "round", { index });
export const journalManifest = (runId: string, manifest: unknown) => journal().append(runId, "manifest", manifest);

export async function journalToolInput(runId: string, call: { name: string; input: unknown }) {
  const text = jsonOrNull(call.input);
  const bytes = new TextEncoder().encode(text).length;
  const ref = await journal().putRefEvent(runId, "tool_input", TOOL_INPUT_SCHEMA_VERSION, text, { name: call.name, bytes });
  if (ref) return ref.ref;
  await journal().append(runId, "tool_input", { name: call.name, bytes, ref: null });
  return null;
}

export async function journalToolResult(
  runId: string,
  r: { name: string; toolCallId: string | null; content: unknown; seq: number; packId?: string | null; nodeId?: string | null; attemptNo?: number | null },
) {
  try {
    return await runStore().putOutput({
      packId: r.packId ?? null,
      runId,
      seq: r.seq,
      outputKind: "result",
      nodeId: r.nodeId ?? null,
      attemptNo: r.attemptNo ?? null,
      toolCallId: r.toolCallId,
      name: r.name,
      schemaVersion: TOOL_RESULT_SCHEMA_VERSION,
      content: typeof r.content === "string" ? r.content : jsonOrNull(r.content),
    });
  } catch (e) {
    console.warn("[runJournal] tool result envelope FAILED (the trace still holds it):", errorText(e));
    return null;
  }
}

export async function journalToolEnd(
  runId: string,
  end: { name: string; resultHead: string; tookMs: number; acts: unknown; kind?: string; pageId?: string },
  options: { durable?: boolean } = {},
) {
  const payload = { ...end, resultHead: Array.from(end.resultHead).slice(0, 200).join("") };
  const pending = journal().append(runId, "tool_end", payload);
  if (options.durable) await pending;
}

export function noteRunActuals(runId: string, actuals: RunActuals): void {
  actualsByRun.set(runId, actuals);
}

export async function finishRun(runId: string, receipt: RunReceipt): Promise<void> {
  await journal().close(runId, receipt.status, receipt);
  try {
    await runStore().finishRun(runId, receipt.status, receipt.error ?? null, actualsByRun.get(runId) ?? null);
  } catch (e) {
    console.warn("[runJournal] run row terminal FAILED (the journal receipt landed):", errorText(e));
  }
  actualsByRun.delete(runId);
  for (const hook of forgetHooks) hook(runId);
}

export async function refinishRun(runId: string, receipt: RunReceipt): Promise<void> {
  await journal().refinish(runId, receipt.status, receipt);
  try {
    await runStore().refinishRun(runId, receipt.status, receipt.error ?? null);
  } catch (e) {
    console.warn("[runJournal] run row refinish FAILED (the journal receipt landed):", errorText(e));
  }
}

export async function suspendRun(runId: string, receipt: RunReceipt): Promise<void> {
  await journal().close(runId, receipt.status, receipt);
}

export interface RunRecord {
  runId: string;
  status: string;
  meta: unknown;
  receipt: unknown;
  createdMs: number;
  updatedMs: number;
}

function parse(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

const record = (e: JournalEntryWire): RunRecord => ({
  runId: e.id,
  status: e.status,
  meta: parse(e.meta),
  receipt: parse(e.result),
  createdMs: e.createdMs,
  updatedMs: e.updatedMs,
});

export async function getRun(runId: string): Promise<{ record: RunRecord; events: JournalEventWire[] } | null> {
  const got = await journal().get(runId);
  return got ? { record: record(got.entry), events: got.events } : null;
}

export const recentRuns = async (limit: number) => (await journal().recent(limit)).map(record);
export const listOpenRuns = async () => (await journal().listOpen()).map(record);
export const listSuspendedRuns = async (limit = 200) =>
  (await journal().recent(limit)).filter((e) => e.status === "suspended").map(record);

export type StrictRun =
  | { kind: "ok"; record: RunRecord; events: JournalEventWire[] }
  | { kind: "absent" }
  | { kind: "read-error"; error: string };

export async function getRunStrict(runId: string): Promise<StrictRun> {
  if (!isShell()) return { kind: "absent" };
  try {
    const got = await journalGet("agent-run", runId);
    return got ? { kind: "ok", record: record(got.entry), events: got.events } : { kind: "absent" };
  } catch (e) {
    const error = errorText(e);
    console.warn("[runJournal] getRunStrict READ failed — failing CLOSED (defer the resume):", error);
    return { kind: "read-error", error };
  }
}
