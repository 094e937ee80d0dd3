// The schedule tick: start-up passes, a catch-up pass, then a pass a minute
// that fires every due schedule through the agent runner. It runs in the
// main window only: a pop-out running it too would close a live run's journal
// entry as interrupted and fire due schedules a second time, and each fire has
// its own slot, so the act ledger would not stop a duplicate send.

import { agentById, failInterruptedRuns } from "./store";
import { byId, markFireStarted, markFired, reconcileStartedRuns, useScheduleStore, INTERRUPTED_TEXT, type Schedule } from "./schedules";
import { expireGates, notifyUser, runNamedAgent, type RunOptions } from "./runner";
import { isDue, nextDueAt } from "./timing";

export const TICK_MS = 60_000;
export const CATCH_UP_MAX = 3;
const SUMMARY_MAX = 200;

const firing = new Set<string>();

/** What a fire reports to the user; the notification service picks the channel. */
export type OutcomeNotifier = (o: { agentName: string; status: string; result: string; notify: boolean; silent: boolean }) => void;
let notifier: OutcomeNotifier = ({ agentName, status, result, notify, silent }) => {
  const failed = status !== "completed" && status !== "completed_with_gaps";
  // failures always notify; a silent agent's success is only recorded
  if (!failed && (!notify || silent)) return;
  notifyUser(result.slice(0, SUMMARY_MAX) || status, agentName);
};
export const setOutcomeNotifier = (n: OutcomeNotifier) => (notifier = n);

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
    markFireStarted(id, { firedAtMs: now, nextDueAt: next });
    try {
      const out = await runNamedAgent({ ...seams, agent, scheduleId: id, grants: s.grants, slot: `${id}@${now}`, firedAtMs: now });
      const r = out.run;
      if (r.status === "suspended") return markFired(id, { ok: false, skipped: true, firedAtMs: now, summary: "suspended — awaiting approval" });
      if (r.status === "skipped") return markFired(id, { ok: false, skipped: true, firedAtMs: now, summary: r.result.slice(0, SUMMARY_MAX) });
      const ok = r.status === "completed" || r.status === "completed_with_gaps" || r.status === "partial-irreversible";
      markFired(id, { ok, firedAtMs: now, error: ok ? undefined : r.error ?? r.result, summary: (ok ? r.result : r.error ?? r.result).slice(0, SUMMARY_MAX) });
      notifier({ agentName: agent.name, status: r.status, result: r.result, notify: s.agent_tools_output_notify_both, silent: agent.delivery?.channel === "silent" });
    } catch (e) {
      const msg = e instanceof Error ? e.message : String(e);
      markFired(id, { ok: false, firedAtMs: now, error: msg, summary: `(failed: ${msg.slice(0, 100)})` });
    }
  } finally {
    firing.delete(id);
  }
}

/** One pass: expired gates, then every due schedule (at most `max`). */
export async function schedulePass(now = Date.now(), max = Infinity, seams: Partial<RunOptions> = {}): Promise<number> {
  expireGates(now);
  const due = useScheduleStore.getState().schedules.filter((s: Schedule) => isDue(s, now)).slice(0, max);
  await Promise.all(due.map((s) => fireSchedule(s.id, now, seams)));
  return due.length;
}

/** The start-up passes: runs cut by the app's closing, then gate expiry. */
export function startupPasses(now = Date.now()): void {
  const runs = failInterruptedRuns("interrupted (app closed mid-run)", "interrupted", INTERRUPTED_TEXT);
  const fires = reconcileStartedRuns(now);
  if (runs || fires) console.info(`[scheduler] ${INTERRUPTED_TEXT}: ${runs} run(s), ${fires} fire(s)`);
  expireGates(now);
}

let timer: ReturnType<typeof setInterval> | null = null;

export function installScheduleTick(isMainWindow: boolean): () => void {
  if (!isMainWindow || timer) return () => undefined;
  startupPasses();
  void schedulePass(Date.now(), CATCH_UP_MAX);
  timer = setInterval(() => void schedulePass(), TICK_MS);
  return () => {
    if (timer) clearInterval(timer);
    timer = null;
  };
}
