// The run controller: watches the leases (heartbeat), the model call's
// time-out, a hung step, cancellation and the budget, and at each boundary
// turns what happened into recorded attempt outcomes and at most one stop.

import type { Admission, Budget } from "./admission";
import { discardAttempt, failAttempt } from "./admission";
import { LEASE_TTL_MS } from "./leases";
import { readyNodes } from "./researchPlan";
import type { ResearchPlan } from "./researchPlan";
import { finishRun } from "./runJournal";
import { runStore } from "./runStore";
import type { RunStore, RunSnapshot } from "./runStore";
import { parseTargetId } from "./identity";

export const CONTROLLER_TICK_MS = 1_000;
export const HEARTBEAT_RACE_MS = 15_000;

export type ControllerEvent =
  | { kind: "stream:cut"; nodeId: string; reason: string; by: "controller" | "transport" }
  | { kind: "dispatch:unreachable"; nodeId: string; reason: string; by: "controller" | "transport" }
  | { kind: "cancel"; reason: string; nodeId: string | null }
  | { kind: "tool:hang"; nodeId: string; afterMs: number }
  | { kind: "lease:renew_fail"; targets: string[] }
  | { kind: "boot" }
  | { kind: "budget"; reason: string };

export type BoundaryVerdict =
  | { verdict: "go" }
  | { verdict: "stop"; stop: "cancelled" | "interrupted" | "budget"; reason: string; blocked?: string[] };

const SETTLED_OR_COMMITTING = new Set(["committing", "committed", "outcome_unknown", "superseded", "blocked", "failed_terminal"]);

export interface ControllerOptions {
  runId: string;
  door: "prompt" | "background";
  admission: Admission | null;
  budget?: Budget | null;
  now?: () => number;
  ttlMs?: number;
  store?: RunStore;
}

export class RunController {
  readonly runId: string;
  readonly door: "prompt" | "background";
  admission: Admission | null;
  readonly budget: Budget | null;
  private readonly now: () => number;
  private readonly ttlMs: number;
  private readonly store: RunStore;
  private queue: Array<{ seq: number; event: ControllerEvent }> = [];
  readonly log: Array<{ seq: number; event: ControllerEvent }> = [];
  private seq = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  private nextBeatAt: number;
  private call: { nodeId: string; controller: AbortController; deadline: number; timeoutMs: number } | null = null;
  private watchdog: { nodeId: string; due: number; ms: number } | null = null;
  private budgetSeen = false;
  private running: Promise<unknown> | null = null;

  constructor(o: ControllerOptions) {
    this.runId = o.runId;
    this.door = o.door;
    this.admission = o.admission;
    this.budget = o.budget ?? null;
    this.now = o.now ?? Date.now;
    this.ttlMs = o.ttlMs ?? LEASE_TTL_MS;
    this.store = o.store ?? runStore();
    this.nextBeatAt = this.now() + this.beatInterval();
  }

  private beatInterval(): number {
    return Math.max(1, Math.floor(this.ttlMs / 3));
  }

  get isStopped(): boolean {
    return this.stopped;
  }

  private push(event: ControllerEvent): void {
    const entry = { seq: ++this.seq, event };
    this.queue.push(entry);
    this.log.push(entry);
  }

  /** Starts the tick; it runs while the controller is not stopped. */
  start(): void {
    if (this.stopped || this.timer) return;
    const loop = () => {
      this.timer = null;
      if (this.stopped) return;
      void this.tick().finally(() => {
        if (!this.stopped && !this.timer) this.timer = setTimeout(loop, CONTROLLER_TICK_MS);
      });
    };
    this.timer = setTimeout(loop, CONTROLLER_TICK_MS);
  }

  async tick(): Promise<void> {
    const now = this.now();
    if (this.admission && now >= this.nextBeatAt) {
      this.nextBeatAt = now + this.beatInterval();
      await this.beat();
    }
    if (this.call && now >= this.call.deadline) {
      const { nodeId, timeoutMs, controller } = this.call;
      this.push({ kind: "stream:cut", nodeId, reason: `model call timed out after ${timeoutMs} ms`, by: "controller" });
      this.call = null;
      controller.abort(new Error(`model-call timeout (${timeoutMs} ms)`));
    }
    if (this.watchdog && now >= this.watchdog.due) {
      const { nodeId, ms } = this.watchdog;
      this.watchdog = null;
      this.push({ kind: "tool:hang", nodeId, afterMs: ms });
      if (this.call) {
        this.call.controller.abort(new Error(`watchdog: ${nodeId} did not reach its boundary within ${ms} ms`));
        this.call = null;
      }
    }
  }

  /** The abort signal of one model call, cut by the controller after `timeoutMs`. */
  wire(nodeId: string, timeoutMs: number): AbortSignal {
    const controller = new AbortController();
    this.call = { nodeId, controller, deadline: this.now() + timeoutMs, timeoutMs };
    return controller.signal;
  }
  wireDone(): void {
    this.call = null;
  }
  reportWire(kind: "stream:cut" | "dispatch:unreachable", nodeId: string, reason: string): void {
    this.push({ kind, nodeId, reason, by: "transport" });
  }
  armWatchdog(nodeId: string, ms: number): void {
    this.watchdog = { nodeId, due: this.now() + ms, ms };
  }
  clearWatchdog(): void {
    this.watchdog = null;
  }
  cancel(reason = "user"): void {
    this.push({ kind: "cancel", reason, nodeId: this.call?.nodeId ?? null });
    if (this.call) {
      this.call.controller.abort(new Error(`cancelled (${reason})`));
      this.call = null;
    }
  }
  observeBudget(reason: string): void {
    if (this.budgetSeen) return;
    this.budgetSeen = true;
    this.push({ kind: "budget", reason });
  }
  boot(): void {
    this.push({ kind: "boot" });
  }

  /** One heartbeat, raced against 15,000 ms; lost leases queue a renew failure. */
  async beat(): Promise<void> {
    const a = this.admission;
    if (!a) return;
    const targets = a.admittedSet();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const late = new Promise<{ ok: boolean; lost: string[]; missed: string[] }>((resolve) => {
      timer = setTimeout(() => resolve({ ok: true, lost: [], missed: targets }), HEARTBEAT_RACE_MS);
    });
    const work = a.heartbeat(this.now());
    this.running = work;
    try {
      const r = await Promise.race([work, late]);
      if (!r.ok && r.lost.length > 0) this.push({ kind: "lease:renew_fail", targets: r.lost });
    } finally {
      clearTimeout(timer);
      if (this.running === work) this.running = null;
    }
  }

  stop(): void {
    this.stopped = true;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.call) {
      this.call.controller.abort(new Error("run ended"));
      this.call = null;
    }
  }

  async quiesce(): Promise<void> {
    this.stop();
    this.admission?.retireHeartbeats();
    if (this.running) await this.running.catch(() => undefined);
  }

  async park(): Promise<void> {
    await this.quiesce();
    await this.admission?.park(this.now());
  }

  /** Takes the queued events at a boundary and decides whether the run goes on. */
  async boundary(plan: ResearchPlan | null = null): Promise<BoundaryVerdict> {
    this.clearWatchdog();
    const events = this.queue.sort((x, y) => x.seq - y.seq);
    this.queue = [];
    if (events.length === 0) return { verdict: "go" };
    const snap = await this.store.getRun(this.runId);
    const stateOf = (id: string) => snap?.nodes.find((n) => n.nodeId === id)?.state;
    const open = (id: string) => !SETTLED_OR_COMMITTING.has(stateOf(id) ?? "");
    const packOf = (id: string) => {
      const n = snap?.nodes.find((x) => x.nodeId === id);
      return n?.packId ?? snap?.run.packId ?? null;
    };
    const record = async (nodeId: string, by: "controller" | "transport", why: string) => {
      if (by === "transport") await failAttempt(this.runId, nodeId, packOf(nodeId), why);
      else await discardAttempt(this.runId, nodeId, packOf(nodeId), why);
      this.admission?.retireTickets(nodeId);
    };
    let verdict: BoundaryVerdict = { verdict: "go" };
    const decide = (v: BoundaryVerdict) => {
      if (verdict.verdict === "go") verdict = v;
    };
    for (const { event: e } of events) {
      switch (e.kind) {
        case "stream:cut":
        case "dispatch:unreachable":
          if (open(e.nodeId)) await record(e.nodeId, e.by, `${e.kind}: ${e.reason}`);
          break;
        case "cancel":
          if (e.nodeId && open(e.nodeId)) await record(e.nodeId, "controller", `cancel: ${e.reason}`);
          decide({ verdict: "stop", stop: "cancelled", reason: e.reason });
          break;
        case "tool:hang":
          if (open(e.nodeId)) await record(e.nodeId, "controller", `tool:hang after ${e.afterMs} ms`);
          decide({ verdict: "stop", stop: "interrupted", reason: `watchdog: ${e.nodeId}` });
          break;
        case "lease:renew_fail":
          decide({ verdict: "stop", stop: "interrupted", reason: `lease_lost: ${e.targets.join(",")}` });
          break;
        case "boot": {
          const inFlight = snap ? inFlightNode(snap) : null;
          if (inFlight) await record(inFlight, "controller", "boot: the process died with this attempt in flight");
          decide({ verdict: "stop", stop: "interrupted", reason: "boot" });
          break;
        }
        case "budget":
          decide({ verdict: "stop", stop: "budget", reason: e.reason });
          break;
      }
    }
    const v = verdict as BoundaryVerdict;
    if (v.verdict === "go") return v;
    if (v.stop === "budget" && plan && snap) v.blocked = await this.blockReady(plan, snap);
    if (!(v.stop === "budget" && this.door === "prompt")) {
      const status = v.stop === "budget" ? "spend_cap_reached" : v.stop;
      await finishRun(this.runId, { status, error: v.reason });
      await this.quiesce();
      await this.admission?.releaseAll(this.now());
    }
    return v;
  }

  /** Gives every ready step a node and blocks it on the budget. */
  private async blockReady(plan: ResearchPlan, snap: RunSnapshot): Promise<string[]> {
    const states = new Map(snap.nodes.map((n) => [n.nodeId, n.state]));
    const blocked: string[] = [];
    for (const step of readyNodes(plan, states)) {
      if (!states.has(step.nodeId)) {
        let targetId = step.targetId;
        const t = parseTargetId(step.targetId);
        if (t?.kind === "pending" && this.admission) {
          const r = this.admission.resolveTarget(step.targetId, this.now());
          if (r.ok) targetId = r.targetId;
        }
        const packId = parseTargetId(targetId)?.kind === "pack" ? targetId.slice(5) : snap.run.packId;
        await this.store.prepareNode({
          runId: this.runId, nodeId: step.nodeId, packId, ownerRunId: snap.run.ownerRunId, opId: step.nodeId,
          opPathPrefix: snap.run.opPathPrefix, planVersion: snap.run.planVersion, kind: "landing",
          targetKind: step.targetKind, targetId, baseRevision: null, remoteOpId: null, contentJson: null, contentSchemaVersion: 1,
        });
      }
      await this.store.setNodeState({ runId: this.runId, nodeId: step.nodeId, state: "blocked", errorClass: "budget", observedRevision: null });
      blocked.push(step.nodeId);
    }
    return blocked;
  }
}

/** The node whose dispatched attempt had not reached an outcome when the process died. */
function inFlightNode(snap: RunSnapshot): string | null {
  const count = (nodeId: string, kind: string) => snap.outputs.filter((o) => o.nodeId === nodeId && o.outputKind === kind).length;
  const ids = [...new Set(snap.outputs.filter((o) => o.outputKind === "attempt_dispatched").map((o) => o.nodeId!))];
  for (const id of ids) {
    const node = snap.nodes.find((n) => n.nodeId === id);
    const stored = node?.contentBlobHash ? 1 : 0;
    if (count(id, "attempt_dispatched") > count(id, "attempt_discarded") + count(id, "attempt_failed") + stored) return id;
  }
  return null;
}
