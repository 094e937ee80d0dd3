// The schedule store: one schedule per agent with its trigger, standing
// manifest and grants, and the last 50 fires.

import { createPersistedStore } from "../core/storage/persisted";
import type { ActGrant } from "../agent/tools/types";
import { rebindScheduleManifest, setDeclarationSeams, type RunManifest } from "../agent";
import { newScheduleId } from "./store";
import { nextDueAt, type Trigger } from "./timing";
import { testSeams } from "../core/testSeams";

export type FireStatus = "started" | "ok" | "failed" | "skipped" | "interrupted";

export interface Schedule {
  id: string;
  agentId: string;
  trigger: Trigger;
  agent_tools_output_notify_both: boolean;
  cooldownMs?: number;
  cloudPromoted?: boolean;
  enabled: boolean;
  createdAt: number;
  lastRunAt?: number;
  lastRunStatus?: "ok" | "failed" | "skipped";
  lastRunError?: string;
  nextDueAt: number | null;
  failureCount: number;
  manifest?: RunManifest;
  grants?: ActGrant[];
}

export interface FireRecord {
  id: string;
  scheduleId: string;
  agentId: string;
  startedAt: number;
  endedAt?: number;
  status: FireStatus;
  summary: string;
  error?: string;
  /** The agent run this fire started (for the stall check). */
  runId?: string;
}

export const RECENT_FIRES = 50;
export const INTERRUPTED_TEXT = "interrupted — app closed mid-run";

interface ScheduleState {
  schedules: Schedule[];
  recentRuns: FireRecord[];
}

export const useScheduleStore = createPersistedStore<ScheduleState>({
  name: "halm:scheduling-v1",
  version: 0,
  defaults: { schedules: [], recentRuns: [] },
});

const get = () => useScheduleStore.getState();
const set = (f: (s: ScheduleState) => Partial<ScheduleState>) => useScheduleStore.setState(f);
const rand = () => Math.random().toString(36).slice(2, 7);
const newFireId = (now: number) => `run-${now.toString(36)}-${rand()}`;
const keep = (runs: FireRecord[]) => runs.slice(0, RECENT_FIRES);
const patch = (id: string, f: (s: Schedule) => Partial<Schedule>) => set((st) => ({ schedules: st.schedules.map((s) => (s.id === id ? { ...s, ...f(s) } : s)) }));

export const byId = (id: string) => get().schedules.find((s) => s.id === id);
export const byAgentId = (agentId: string) => get().schedules.find((s) => s.agentId === agentId);

export interface UpsertOptions {
  notify?: boolean;
  cooldownMs?: number;
  manifest?: RunManifest;
  grants?: ActGrant[];
}

/**
 * Creates or replaces an agent's schedule. The next due time counts from now:
 * counted from the creation time an edited daily schedule would be due at once.
 */
export function upsertForAgent(agentId: string, trigger: Trigger, o: UpsertOptions = {}, now = Date.now()): Schedule {
  const prior = byAgentId(agentId);
  const next: Schedule = {
    id: prior?.id ?? newScheduleId(now),
    agentId,
    trigger,
    agent_tools_output_notify_both: o.notify ?? prior?.agent_tools_output_notify_both ?? true,
    cooldownMs: o.cooldownMs ?? prior?.cooldownMs,
    cloudPromoted: prior?.cloudPromoted,
    enabled: true,
    createdAt: prior?.createdAt ?? now,
    lastRunAt: prior?.lastRunAt,
    lastRunStatus: prior?.lastRunStatus,
    lastRunError: prior?.lastRunError,
    nextDueAt: nextDueAt(trigger, now),
    failureCount: 0,
    manifest: o.manifest ?? prior?.manifest,
    grants: o.grants ?? prior?.grants,
  };
  set((s) => ({ schedules: prior ? s.schedules.map((x) => (x.id === prior.id ? next : x)) : [...s.schedules, next] }));
  return next;
}

export function setManifestForAgent(agentId: string, manifest: RunManifest | undefined): void {
  const s = byAgentId(agentId);
  if (s) patch(s.id, () => ({ manifest }));
}
/** Where a re-declared standing manifest lands: the agent's schedule. */
export const wireScheduleManifests = () => setDeclarationSeams({ setScheduleManifest: (agentId, m) => setManifestForAgent(agentId, m ?? undefined) });

/**
 * Binds a scheduled agent's schedule to what its instructions declare now,
 * after the schedule is made or the instructions change; without it each fire
 * would declare afresh, or keep deliverables the instructions no longer name.
 */
export function rebindStanding(a: { id: string; instructions: string; toolGrants?: readonly string[] }): Promise<void> {
  if (!byAgentId(a.id)) return Promise.resolve();
  return rebindScheduleManifest(a.id, a.instructions, a.toolGrants).then(
    () => undefined,
    (e) => console.warn("[scheduler] standing manifest not declared:", e),
  );
}
export const removeForAgent = (agentId: string) => set((s) => ({ schedules: s.schedules.filter((x) => x.agentId !== agentId) }));
export const setEnabled = (id: string, enabled: boolean) => patch(id, () => ({ enabled }));

export function markFireStarted(id: string, o: { firedAtMs: number; nextDueAt: number | null; runId?: string; agentRunId?: string }): FireRecord | null {
  const s = byId(id);
  if (!s) return null;
  const rec: FireRecord = {
    id: o.runId ?? newFireId(o.firedAtMs),
    scheduleId: id,
    agentId: s.agentId,
    startedAt: o.firedAtMs,
    status: "started",
    summary: "(running…)",
    ...(o.agentRunId ? { runId: o.agentRunId } : {}),
  };
  set((st) => ({
    schedules: st.schedules.map((x) => (x.id === id ? { ...x, nextDueAt: o.nextDueAt, lastRunAt: o.firedAtMs } : x)),
    recentRuns: keep([rec, ...st.recentRuns]),
  }));
  return rec;
}

export interface FiredOptions {
  ok: boolean;
  firedAtMs: number;
  nextDueAt?: number | null;
  error?: string;
  summary?: string;
  skipped?: boolean;
}

/** Finishes a fire: skipped keeps the failure count, ok resets it, a failure adds one. */
export function markFired(id: string, o: FiredOptions, now = Date.now()): void {
  const s = byId(id);
  if (!s) return;
  const status = o.skipped ? "skipped" : o.ok ? "ok" : "failed";
  const failureCount = o.skipped ? s.failureCount : o.ok ? 0 : s.failureCount + 1;
  set((st) => {
    const started = st.recentRuns.findIndex((r) => r.scheduleId === id && r.status === "started" && r.startedAt === o.firedAtMs);
    const done: FireRecord = {
      ...(started >= 0 && st.recentRuns[started].runId ? { runId: st.recentRuns[started].runId } : {}),
      id: started >= 0 ? st.recentRuns[started].id : newFireId(o.firedAtMs),
      scheduleId: id,
      agentId: s.agentId,
      startedAt: o.firedAtMs,
      endedAt: now,
      status,
      summary: o.summary ?? "",
      error: o.error,
    };
    const recentRuns = started >= 0 ? st.recentRuns.map((r, i) => (i === started ? done : r)) : keep([done, ...st.recentRuns]);
    return {
      recentRuns,
      schedules: st.schedules.map((x) =>
        x.id === id
          ? { ...x, lastRunAt: o.firedAtMs, lastRunStatus: status, lastRunError: o.error, failureCount, nextDueAt: o.nextDueAt === undefined ? x.nextDueAt : o.nextDueAt }
          : x,
      ),
    };
  });
}

/** A suspended fire that will not resume becomes failed. */
export const resolveSuspendedFire = (id: string, o: { firedAtMs: number; error?: string; summary?: string }) =>
  markFired(id, { ok: false, firedAtMs: o.firedAtMs, error: o.error, summary: o.summary });

export function markRunInterrupted(runId: string, summary: string, now = Date.now()): void {
  set((st) => ({ recentRuns: st.recentRuns.map((r) => (r.id === runId ? { ...r, status: "interrupted" as const, summary, endedAt: now } : r)) }));
}

/** Every fire still "started" when the app starts was cut by its closing. */
export function reconcileStartedRuns(now = Date.now()): number {
  let n = 0;
  set((st) => ({
    recentRuns: st.recentRuns.map((r) => (r.status === "started" ? (n++, { ...r, status: "interrupted" as const, summary: INTERRUPTED_TEXT, endedAt: now }) : r)),
  }));
  return n;
}

const resetSchedulesForTests = () => useScheduleStore.setState({ schedules: [], recentRuns: [] });

// What tests may reset or replace here; they take it from ./schedules.test-support.
declare global {
  interface HalmTestSeams {
    "agents/schedules": { resetSchedulesForTests: typeof resetSchedulesForTests };
  }
}
testSeams("agents/schedules", { resetSchedulesForTests });
