// The research-run driver: walks a compiled research plan (create the page,
// then one landing per section) through admission, tickets, the controller
// and landing, and leaves the run either closed or resumable.

import {
  admit,
  attemptBoundGuard,
  budgetGuard,
  claim,
  dispatchWithTicket,
  noteDispatched,
  readmit,
  realSleep,
  recordedResolutionOf,
} from "./admission";
import type { Admission, Budget, ClaimRefusal, Sleep, Target, Ticket } from "./admission";
import { RunController } from "./controller";
import type { BoundaryVerdict } from "./controller";
import { markStopping, publishHolds } from "./holds";
import { parseTargetId } from "./identity";
import { landWithTicket } from "./landing";
import type { LandingAdapter } from "./landing";
import { LEASE_POLL_MS } from "./leases";
import { finishWithVerdicts } from "./recovery";
import { prepareLanding } from "./relation";
import { compileResearchPlan, readyNodes, storedPlan } from "./researchPlan";
import type { Manifest, PlanNode, ResearchPlan } from "./researchPlan";
import { finishRun, refinishRun } from "./runJournal";
import { runStore } from "./runStore";
import type { RunStore } from "./runStore";
import { testSeams } from "../core/testSeams";

export const SHALLOW_PROFILE = {
  name: "shallow",
  searchLimit: 4,
  maxIterations: 2,
  toolCalls: 0,
  rubric: false,
  modelCallTimeoutMs: 120_000,
  nodeWatchdogMs: 180_000,
} as const;
export const STALL_LIMIT = 3;
export const RELEASE_RETRY_MS = 30_000;

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface SectionResult {
  markdown: string;
  sources: Array<{ url: string; title: string }>;
  usage?: { inputTokens: number };
}

/** Writes one section (injected: the research writer). */
export type SectionWriter = (o: {
  section: string;
  plan: ResearchPlan;
  profile: typeof SHALLOW_PROFILE;
  signal: AbortSignal;
  onDispatched: () => void;
}) => Promise<SectionResult>;

/** What the driver needs of the mounted workspace. */
export interface DriverPages {
  /** The canvas type of a mounted page, or null when it is not mounted. */
  canvasTypeOf(packId: string): string | null;
  /** Makes a page with that id (a no-op when it exists); answers the title it got. */
  create(packId: string, title: string, canvasType: string): Promise<string>;
  /** A snapshot of the origin page (its outline and revision), read under the lease. */
  snapshot(packId: string): unknown;
  newPageId(): string;
  /** The adapter that lands a creation: commits the page with a level-1 heading of its title. */
  createAdapter(o: { packId: string; title: string; canvasType: string; nodeId: string; runId: string }): LandingAdapter;
  /** The adapter that appends a section's stored Markdown to a document. */
  sectionAdapter(packId: string): LandingAdapter;
}

export interface DriveOptions {
  runId: string;
  wsId: string;
  origin: Target;
  door: "prompt" | "background";
  manifest: Manifest;
  fallbackTitle: string;
  caps?: { maxInputTokens?: number; maxModelCalls?: number; deadlineMs?: number };
  writer: SectionWriter;
  pages: DriverPages;
  signal?: AbortSignal;
  now?: () => number;
  sleep?: Sleep;
  store?: RunStore;
}

export type DriverOutcome =
  | { status: "completed"; terminal: string; verdict: "pass" | "unknown"; pageId: string | null; title: string | null }
  | { status: "cancelled"; resumable: true }
  | { status: "interrupted"; reason: string; resumable: true }
  | { status: "parked"; askId: string; blocked: number }
  | { status: "spend_cap_reached" }
  | { status: "skipped"; reason: string; target?: string }
  | { status: "refused"; reason: string; ask?: string };

type StepResult = { transient?: string };

const live = new Map<string, ResearchDriver>();
const retained = new Set<ResearchDriver>();

/** The text the agent loop answers with. */
export function replyText(o: DriverOutcome): string {
  switch (o.status) {
    case "completed":
      return `Researched ${JSON.stringify(o.title ?? "")} — ${o.terminal} (${o.verdict}).`;
    case "cancelled":
      return "The research run was cancelled at its boundary.";
    case "interrupted":
      return `The research run was interrupted (${o.reason}); continue re-admits it.`;
    case "parked":
      return `The research run is parked on ${o.askId} (${o.blocked} section(s) waiting on the budget); the answer resumes it.`;
    case "spend_cap_reached":
      return "The research run reached its spend cap.";
    case "skipped":
      return `The research run was skipped: ${o.reason} on ${o.target ?? "its page"}.`;
    case "refused":
      return `The research run compiled nothing: ${o.reason}.`;
  }
}

export class ResearchDriver {
  admission: Admission | null = null;
  controller: RunController | null = null;
  plan: ResearchPlan | null = null;
  private takeOverLatch: string | null = null;
  private budget: Budget;
  private readonly now: () => number;
  private readonly sleep: Sleep;
  private readonly store: RunStore;
  private createdPage: { packId: string; title: string } | null = null;
  private releaseTimer: ReturnType<typeof setTimeout> | null = null;
  resumable = false;
  private stopReason: string | null = null;

  constructor(private o: DriveOptions) {
    this.now = o.now ?? Date.now;
    this.sleep = o.sleep ?? realSleep;
    this.store = o.store ?? runStore();
    this.budget = { ...(o.caps ?? {}), ledger: [], startedMs: this.now() };
  }

  get runId(): string {
    return this.o.runId;
  }

  private publish(): void {
    const pages = (this.admission?.admittedSet() ?? [])
      .map((t) => parseTargetId(t))
      .flatMap((t) => (t?.kind === "pack" ? [t.packId] : []));
    publishHolds(this.runId, pages);
  }

  private startController(a: Admission): RunController {
    const c = new RunController({ runId: this.runId, door: this.o.door, admission: a, budget: this.budget, now: this.now, store: this.store });
    this.controller = c;
    c.start();
    this.o.signal?.addEventListener("abort", () => c.cancel("esc"), { once: true });
    if (this.takeOverLatch) c.cancel(this.takeOverLatch);
    return c;
  }

  /** The origin's snapshot: the lease precedes the read. */
  private buildTargetSnapshot(): unknown {
    if (!this.admission) {
      throw new Error("buildTargetSnapshot: no admission — the lease precedes the read (design §3.1); admit() first");
    }
    const id = `pack:${this.o.origin.packId}`;
    if (!this.admission.holds(id)) {
      throw new Error(`buildTargetSnapshot: the admission does not hold ${id} — the lease precedes the read of THAT pack (design §3.1, L1)`);
    }
    return this.o.pages.snapshot(this.o.origin.packId);
  }

  async drive(): Promise<DriverOutcome> {
    const a = await admit({ runId: this.runId, door: this.o.door, targets: [this.o.origin], nowMs: this.now, signal: this.o.signal, sleep: this.sleep });
    if (a.status !== "admitted") {
      await finishRun(this.runId, { status: a.status, error: a.reason });
      return a.status === "cancelled" ? { status: "cancelled", resumable: true } : { status: "skipped", reason: a.reason, target: a.targetId };
    }
    this.admission = a.admission;
    this.publish();
    this.startController(a.admission);
    this.buildTargetSnapshot();
    const compiled = await compileResearchPlan(
      { runId: this.runId, manifest: this.o.manifest, admission: a.admission, origin: this.o.origin, fallbackTitle: this.o.fallbackTitle },
      this.store,
    );
    if (!compiled.ok) {
      this.stopReason = `compile:${compiled.reason}`;
      return { status: "refused", reason: compiled.reason, ask: compiled.ask };
    }
    this.plan = compiled.plan;
    const originId = `pack:${this.o.origin.packId}`;
    if (!compiled.plan.nodes.some((n) => n.targetId === originId)) {
      await a.admission.release(originId).catch(() => undefined);
      this.publish();
    }
    return this.sweep();
  }

  async resume(): Promise<DriverOutcome> {
    // An answered budget ask comes back with the caps it raised; what was spent stays spent.
    this.budget = { ...(this.o.caps ?? {}), ledger: this.budget.ledger, startedMs: this.budget.startedMs };
    const again = await readmit({ runId: this.runId, door: this.o.door, wsId: this.o.wsId, doorTarget: this.o.origin, nowMs: this.now, sleep: this.sleep });
    if (again.status !== "admitted") {
      this.resumable = true;
      return { status: "skipped", reason: again.reason, target: again.targetId };
    }
    this.admission = again.admission;
    this.publish();
    this.startController(again.admission);
    this.buildTargetSnapshot();
    const compiled = await compileResearchPlan(
      { runId: this.runId, manifest: this.o.manifest, admission: again.admission, origin: this.o.origin, fallbackTitle: this.o.fallbackTitle },
      this.store,
    );
    if (!compiled.ok) return { status: "refused", reason: compiled.reason, ask: compiled.ask };
    this.plan = compiled.plan;
    return this.sweep();
  }

  private async states(): Promise<Map<string, string>> {
    const snap = await this.store.getRun(this.runId);
    return new Map((snap?.nodes ?? []).map((n) => [n.nodeId, n.state]));
  }

  private async sweep(): Promise<DriverOutcome> {
    const plan = this.plan!;
    const c = this.controller!;
    let stalls = 0;
    for (;;) {
      const states = await this.states();
      const step = readyNodes(plan, states)[0];
      if (!step) return this.close();
      let v = await c.boundary(plan);
      if (v.verdict === "stop") return this.afterStop(v);
      const before = states.get(step.nodeId);
      let r = await this.runStep(step);
      let polls = 0;
      const limit = Math.max(1, Math.ceil(this.admission!.ttlMs / LEASE_POLL_MS));
      while (r.transient) {
        if (polls >= limit) {
          const reason = `${r.transient || "claim_transient"}: ${step.nodeId} after ${polls} poll(s) of ${LEASE_POLL_MS} ms`;
          return this.interrupt(reason);
        }
        await this.sleep(LEASE_POLL_MS);
        polls += 1;
        await c.beat();
        v = await c.boundary(plan);
        if (v.verdict === "stop") return this.afterStop(v);
        r = await this.runStep(step);
      }
      v = await c.boundary(plan);
      if (v.verdict === "stop") return this.afterStop(v);
      const after = (await this.states()).get(step.nodeId);
      if (after === before) {
        stalls += 1;
        if (stalls >= STALL_LIMIT) return this.interrupt(`stalled: ${step.nodeId} (${after ?? "no row"})`);
      } else stalls = 0;
    }
  }

  private async interrupt(reason: string): Promise<DriverOutcome> {
    await finishRun(this.runId, { status: "interrupted", error: reason });
    await this.controller?.quiesce();
    this.resumable = true;
    return { status: "interrupted", reason: reason.split(":")[0]!, resumable: true };
  }

  private async afterStop(v: Extract<BoundaryVerdict, { verdict: "stop" }>): Promise<DriverOutcome> {
    if (v.stop === "cancelled") {
      this.resumable = true;
      return { status: "cancelled", resumable: true };
    }
    if (v.stop === "interrupted") {
      this.resumable = true;
      return { status: "interrupted", reason: v.reason.split(":")[0]!, resumable: true };
    }
    const states = await this.states();
    const snap = await this.store.getRun(this.runId);
    const budgetBlocked = (snap?.nodes ?? []).filter((n) => n.state === "blocked" && n.errorClass === "budget").length;
    if (budgetBlocked === 0 && readyNodes(this.plan!, states).length === 0) return this.close();
    if (this.o.door === "background") return { status: "spend_cap_reached" };
    const askId = `ask-budget-${this.runId}`;
    await this.store.parkAsk(this.o.origin.packId, this.runId, askId);
    await this.controller!.park();
    this.publish();
    this.resumable = true;
    return { status: "parked", askId, blocked: budgetBlocked };
  }

  private async close(): Promise<DriverOutcome> {
    const { status, verdicts } = await finishWithVerdicts(this.runId, null, this.store);
    const stored = (await this.store.getRun(this.runId))?.run.status;
    if (stored && stored !== status) await refinishRun(this.runId, { status, verdicts });
    await this.controller?.quiesce();
    await this.admission?.releaseAll(this.now());
    this.publish();
    this.resumable = false;
    return {
      status: "completed",
      terminal: status,
      verdict: verdicts.every((v) => v.verdict === "pass") ? "pass" : "unknown",
      pageId: this.createdPage?.packId ?? this.o.origin.packId,
      title: this.createdPage?.title ?? null,
    };
  }

  private guards(nodeId: string) {
    return [attemptBoundGuard(this.runId, nodeId), budgetGuard(this.budget, this.now)];
  }

  private async ensureRow(step: PlanNode, targetId: string, packId: string | null): Promise<void> {
    const snap = await this.store.getRun(this.runId);
    if (snap?.nodes.some((n) => n.nodeId === step.nodeId)) return;
    await prepareLanding(this.runId, { nodeId: step.nodeId, packId, targetKind: step.targetKind, targetId }, this.store);
  }

  private async refusedClaim(step: PlanNode, r: ClaimRefusal, targetId: string, packId: string | null): Promise<StepResult> {
    if (r.kind === "transient") return { transient: r.reason };
    const block = async (state: string, errorClass: string) => {
      await this.ensureRow(step, targetId, packId);
      await this.store.setNodeState({ runId: this.runId, nodeId: step.nodeId, state, errorClass, observedRevision: null }).catch(() => undefined);
    };
    if (r.reason === "attempts_exhausted" || r.reason === "execution_bound") await block("failed_terminal", r.reason);
    else if (r.reason === "prepare_refused") await block("blocked", r.error.startsWith("target_kind") ? "target_kind" : "target_missing");
    else if (r.reason === "budget") this.controller!.observeBudget(r.error);
    else await block("blocked", r.reason);
    return {};
  }

  private runStep(step: PlanNode): Promise<StepResult> {
    return step.kind === "create" ? this.createStep(step) : this.sectionStep(step);
  }

  private async createStep(step: PlanNode): Promise<StepResult> {
    const a = this.admission!;
    const recorded = await recordedResolutionOf(this.runId, step.nodeId);
    const packId = recorded?.packId ?? a.resolutionOf(step.nodeId)?.target.packId ?? this.o.pages.newPageId();
    const target = { wsId: this.o.wsId, packId };
    const targetId = `pack:${packId}`;
    const begun = await a.beginCreate(step.nodeId, target, this.now());
    if (!begun.ok) {
      if (begun.reason === "lease_held") return { transient: "lease_held" };
      a.failCreate(step.nodeId);
      await this.refusedClaim(step, { kind: "blocked", reason: begun.reason, error: begun.reason }, targetId, packId);
      return {};
    }
    this.publish();
    const canvasType = step.canvasType ?? "doc";
    const title = await this.o.pages.create(packId, step.title, canvasType);
    this.createdPage = { packId, title };
    const c = await claim(a, { nodeId: step.nodeId, targetId }, { guards: this.guards(step.nodeId), nowMs: this.now });
    if (!c.ok) {
      if (c.kind === "blocked" && !["attempts_exhausted", "execution_bound", "budget"].includes(c.reason)) a.failCreate(step.nodeId);
      return this.refusedClaim(step, c, targetId, packId);
    }
    await prepareLanding(this.runId, { nodeId: step.nodeId, packId, targetKind: "pack-create", targetId, content: { kind: "create", title, canvasType } }, this.store);
    const adapter = this.o.pages.createAdapter({ packId, title, canvasType, nodeId: step.nodeId, runId: this.runId });
    const landed = await landWithTicket({ packId, runId: this.runId, nodeId: step.nodeId }, adapter, c.ticket, { now: this.now, store: this.store });
    if (landed.state === "committed") a.completeCreate(step.nodeId);
    return {};
  }

  private async sectionStep(step: PlanNode): Promise<StepResult> {
    const a = this.admission!;
    const c = this.controller!;
    const resolved = a.resolveTarget(step.targetId, this.now());
    const packId = resolved.ok ? resolved.target.packId : null;
    const claimed = await claim(a, { nodeId: step.nodeId, targetId: step.targetId }, {
      guards: this.guards(step.nodeId),
      nowMs: this.now,
      prepare: async ({ target }) => {
        const type = this.o.pages.canvasTypeOf(target.packId);
        if (type === null) {
          return { state: "refused", error: `target_missing: ${target.packId} is not in the mounted workspace — a section landing needs its page here; nothing was executed or written` };
        }
        if (type !== "doc") {
          return { state: "refused", error: `target_kind: ${target.packId} is a ${type} pack — a section landing needs a doc (no ${type} section adapter); nothing was executed or written` };
        }
        return { state: "prepared" };
      },
    });
    const targetId = resolved.ok ? resolved.targetId : step.targetId;
    if (!claimed.ok) return this.refusedClaim(step, claimed, targetId, packId);
    const ticket: Ticket = claimed.ticket;
    const page = ticket.target.packId;
    const ref = { packId: page, runId: this.runId, nodeId: step.nodeId };
    const row = (await this.store.getRun(this.runId))?.nodes.find((n) => n.nodeId === step.nodeId);
    if (!row?.contentBlobHash) {
      c.armWatchdog(step.nodeId, SHALLOW_PROFILE.nodeWatchdogMs);
      const signal = c.wire(step.nodeId, SHALLOW_PROFILE.modelCallTimeoutMs);
      try {
        const done = await dispatchWithTicket(ticket, ref, () =>
          this.o.writer({
            section: step.title,
            plan: this.plan!,
            profile: SHALLOW_PROFILE,
            signal,
            onDispatched: () => void noteDispatched(this.runId, step.nodeId, page, this.now()),
          }),
        this.now);
        if (!done.ok) return {};
        const section = done.value;
        if (section.usage) this.budget.ledger.push({ inputTokens: section.usage.inputTokens });
        await prepareLanding(
          this.runId,
          { nodeId: step.nodeId, packId: page, targetKind: "document", targetId: `pack:${page}`, content: { op: "append", markdown: `## ${step.title}\n\n${section.markdown}`, sources: section.sources } },
          this.store,
        );
        const over = budgetGuard(this.budget, this.now)();
        if (over && !(over instanceof Promise)) c.observeBudget(over.error);
      } catch (e) {
        if (!signal.aborted) c.reportWire("stream:cut", step.nodeId, errorText(e));
        return {};
      } finally {
        c.wireDone();
      }
    }
    await landWithTicket(ref, this.o.pages.sectionAdapter(page), ticket, { now: this.now, store: this.store });
    c.clearWatchdog();
    return {};
  }

  /** The user edits a held page, or the switch went off: stop at the boundary and let go of the pages. */
  async takeOver(why: "human" | "switch"): Promise<void> {
    const reason = why === "human" ? "take-over: the human edits the page" : "the switch turned OFF";
    const held = this.admission?.admittedSet().length ?? 0;
    if (held === 0 && why === "human" && this.controller) return;
    markStopping(this.runId);
    if (!this.controller) {
      this.takeOverLatch = why === "switch" ? "the switch turned OFF during admission" : reason;
      return;
    }
    if (this.controller.isStopped) {
      await this.releaseWithRetry();
      return;
    }
    this.controller.cancel(reason);
    this.stopReason = reason;
  }

  /** After the drive: quiesce, release, and finish a run left open. */
  async settle(outcome: DriverOutcome | null, error?: unknown): Promise<DriverOutcome> {
    await this.controller?.quiesce();
    let released = false;
    if (this.admission && !this.admission.parked && this.admission.admittedSet().length > 0) {
      const r = await this.admission.releaseAll(this.now());
      released = r.released.length > 0;
    }
    this.publish();
    const run = (await this.store.getRun(this.runId).catch(() => null))?.run;
    const parked = this.admission?.parked ?? false;
    let out = outcome;
    if (error !== undefined) {
      this.resumable = true;
      out = { status: "interrupted", reason: "error", resumable: true };
    }
    if (run?.status === "open" && !parked && (released || this.stopReason || error !== undefined)) {
      if (this.stopReason?.startsWith("compile:")) await finishRun(this.runId, { status: "skipped", error: this.stopReason });
      else {
        const reason = error !== undefined ? `error: ${errorText(error)}` : `${this.stopReason ?? "released"}: ${out?.status ?? "settled"}`;
        await finishRun(this.runId, { status: "interrupted", error: reason });
        this.resumable = true;
      }
    }
    await this.releaseWithRetry();
    return out!;
  }

  private async releaseWithRetry(): Promise<void> {
    if (!this.admission || this.admission.admittedSet().length === 0) {
      this.forget();
      return;
    }
    const r = await this.admission.releaseAll(this.now());
    this.publish();
    if (r.stillHeld.length === 0) {
      this.forget();
      return;
    }
    retained.add(this);
    if (!this.releaseTimer) {
      this.releaseTimer = setTimeout(() => {
        this.releaseTimer = null;
        void this.releaseWithRetry();
      }, RELEASE_RETRY_MS);
    }
  }

  private forget(): void {
    retained.delete(this);
    if (!this.resumable && live.get(this.runId) === this) live.delete(this.runId);
  }
}

const driving = new Set<string>();

/** Drives a research run; one live driver per run. */
export async function driveResearchRun(o: DriveOptions): Promise<DriverOutcome> {
  const store = o.store ?? runStore();
  if (driving.has(o.runId)) {
    console.warn(`[research-run] refused a second entry for run ${o.runId}: it is live (a driver is walking its plan)`);
    return { status: "skipped", reason: "already_live" };
  }
  if (!live.has(o.runId) && (await storedPlan(o.runId, store))) return { status: "skipped", reason: "run_not_live" };
  const d = new ResearchDriver(o);
  live.set(o.runId, d);
  return run(d, () => d.drive());
}

/** Resumes a resumable run after its ask was answered, or on a continue. */
export async function resumeResearchRun(runId: string, patch: Partial<DriveOptions> = {}): Promise<DriverOutcome> {
  const d = live.get(runId);
  if (!d || !d.resumable) return { status: "skipped", reason: "run_not_live" };
  if (driving.has(runId)) return { status: "skipped", reason: "already_live" };
  Object.assign((d as unknown as { o: DriveOptions }).o, patch);
  return run(d, () => d.resume());
}

async function run(d: ResearchDriver, work: () => Promise<DriverOutcome>): Promise<DriverOutcome> {
  driving.add(d.runId);
  try {
    let out: DriverOutcome;
    try {
      out = await work();
    } catch (e) {
      return await d.settle(null, e);
    }
    return await d.settle(out);
  } finally {
    driving.delete(d.runId);
  }
}

/** The human takes over a held page: the run holding it stops at its boundary. */
export async function takeOverPage(pageId: string): Promise<void> {
  for (const d of live.values()) {
    if (d.admission?.holds(`pack:${pageId}`)) await d.takeOver("human");
  }
}

/** The research-run switch went off: every driving run is taken over. */
export async function takeOverAll(): Promise<void> {
  for (const d of live.values()) if (driving.has(d.runId)) await d.takeOver("switch");
}

export const liveDriver = (runId: string) => live.get(runId);
const _resetDriversForTests = () => {
  live.clear();
  retained.clear();
  driving.clear();
};

// What tests may reset or replace here; they take it from ./researchDriver.test-support.
declare global {
  interface HalmTestSeams {
    "agent/researchDriver": { _resetDriversForTests: typeof _resetDriversForTests };
  }
}
testSeams("agent/researchDriver", { _resetDriversForTests });
