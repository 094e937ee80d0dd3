// The schedule tick: start-up passes, a catch-up pass, then a pass a minute
// that fires every due schedule through the agent runner. It runs in the
// main window only: a pop-out running it too would close a live run's journal
// entry as interrupted and fire due schedules a second time, and each fire has
// its own slot, so the act ledger would not stop a duplicate send.

import { validateManifest } from "../agent";
import { agentById } from "./store";
import { byId, markFireStarted, markFired, useScheduleStore, type Schedule } from "./schedules";
import { newRunId, runNamedAgent, type RunOptions } from "./runner";
import { checkStalledFires, expireGates, notifyAgentOutcome, runnerStartupPasses } from "./approvals";
import { isDue, nextDueAt } from "./timing";

export const TICK_MS = 60_000;
export const CATCH_UP_MAX = 3;
const SUMMARY_MAX = 200;

const firing = new Set<string>();

/** Fires one schedule (never twice at once). */
export async function fireSchedule(id: string, now = Date.now(), seams: Partial<RunOptions> = {}): Promise<void> {
  const s = byId(id);
  if (!s || firing.has(id)) return;
  firing.add(id);
  try {
    const agent = agentById(s.agentId);
    const next = nextDueAt(s.trigger, now);
    if (!agent) {
      markFired(id, { ok: false, firedAtMs: now, nextDueAt: next, error: "agent no longer exists", summary: "(agent missing)" });
      return;
    }
    console.info(`[scheduler] firing agent="${agent.name}" sched=${id} at=${new Date(now).toISOString()}`);
    const runId = newRunId(1);
    markFireStarted(id, { firedAtMs: now, nextDueAt: next, agentRunId: runId });
    try {
      const manifest = s.manifest && validateManifest(s.manifest).length === 0 ? s.manifest : null;
      const out = await runNamedAgent({ ...seams, agent, runId, scheduleId: id, manifest, grants: s.grants, slot: `${id}@${now}`, firedAtMs: now });
      const r = out.run;
      if (r.status === "suspended") return markFired(id, { ok: false, skipped: true, firedAtMs: now, summary: "suspended — awaiting approval" });
      if (r.status === "skipped") return markFired(id, { ok: false, skipped: true, firedAtMs: now, summary: r.result.slice(0, SUMMARY_MAX) });
      const ok = r.status === "completed" || r.status === "completed_with_gaps" || r.status === "partial-irreversible";
      markFired(id, { ok, firedAtMs: now, error: ok ? undefined : r.error ?? r.result, summary: (ok ? r.result : r.error ?? r.result).slice(0, SUMMARY_MAX) });
      notifyAgentOutcome(agent, r, s.agent_tools_output_notify_both);
    } catch (e) {
      const msg = e instanceof Error ? e.message : String(e);
      markFired(id, { ok: false, firedAtMs: now, error: msg, summary: `(failed: ${msg.slice(0, 100)})` });
    }
  } finally {
    firing.delete(id);
  }
}

/** One pass: stalled fires and expired gates, then every due schedule (at most `max`). */
export async function schedulePass(now = Date.now(), max = Infinity, seams: Partial<RunOptions> = {}): Promise<number> {
  await checkStalledFires(now, seams.journal).catch(() => 0);
  await expireGates(now, seams.journal).catch(() => 0);
  const due = useScheduleStore.getState().schedules.filter((s: Schedule) => isDue(s, now)).slice(0, max);
  await Promise.all(due.map((s) => fireSchedule(s.id, now, seams)));
  return due.length;
}

/** The start-up passes: runs cut by the app's closing, then the gates of suspended runs and their expiry. */
export async function startupPasses(now = Date.now(), seams: Partial<RunOptions> = {}): Promise<void> {
  const { closed, gates } = await runnerStartupPasses(now, seams.journal, seams);
  if (closed || gates) console.info(`[scheduler] start-up: ${closed} interrupted run(s) closed, ${gates} approval(s) waiting`);
}

let timer: ReturnType<typeof setInterval> | null = null;

export function installScheduleTick(isMainWindow: boolean): () => void {
  if (!isMainWindow || timer) return () => undefined;
  timer = setInterval(() => void schedulePass(), TICK_MS);
  void startupPasses()
    .catch((e) => console.warn("[scheduler] start-up passes failed:", String(e)))
    .then(() => schedulePass(Date.now(), CATCH_UP_MAX));
  return () => {
    if (timer) clearInterval(timer);
    timer = null;
  };
}
