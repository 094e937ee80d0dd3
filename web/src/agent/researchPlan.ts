// The compiled plan of a research run: one create step when the run makes
// its page, then one landing per section. The plan is stored once as the
// run's "plan" output; a different plan for the same run is a conflict.

import { isAdmission } from "./admission";
import type { Admission, Target } from "./admission";
import { sha256Text } from "./identity";
import { runStore } from "./runStore";
import type { RunStore } from "./runStore";

export interface PlanNode {
  nodeId: string;
  kind: "create" | "landing";
  targetKind: "pack-create" | "document";
  targetId: string;
  title: string;
  dependsOn: string[];
  canvasType?: string;
}

export interface ResearchPlan {
  planId: string;
  planVersion: string;
  deliverableIdx: number;
  nodes: PlanNode[];
}

export interface Deliverable {
  kind: string;
  intent?: string;
  forbidden?: boolean;
  sections?: string[];
  target?: string;
}

export interface Manifest {
  deliverables?: Deliverable[];
}

export type CompileResult =
  | { ok: true; plan: ResearchPlan }
  | { ok: false; reason: string; ask?: string; count?: number; target?: string; priorPlanId?: string; planId?: string };

/** A section title as a heading: one line, trimmed, without leading markup. */
export function cleanSectionTitle(t: string): string {
  return t.replace(/\s+/g, " ").replace(/^#+\s*/, "").trim();
}

const CANVAS: Record<string, string> = { new: "doc", sheet: "sheet", deck: "slides" };

function planJson(p: Omit<ResearchPlan, "planId">): string {
  return JSON.stringify({
    planVersion: p.planVersion,
    deliverableIdx: p.deliverableIdx,
    nodes: p.nodes.map((n) => {
      const row: unknown[] = [n.nodeId, n.kind, n.targetKind, n.targetId, n.title, [...n.dependsOn]];
      if (n.kind === "create" && n.canvasType) row.push(n.canvasType);
      return row;
    }),
  });
}

export async function compileResearchPlan(
  o: { runId: string; manifest: Manifest; admission: unknown; origin: Target | null; fallbackTitle: string },
  store: RunStore = runStore(),
): Promise<CompileResult> {
  if (!isAdmission(o.admission)) return { ok: false, reason: "forged_admission" };
  const a: Admission = o.admission;
  const writes = (o.manifest.deliverables ?? [])
    .map((d, i) => ({ d, i }))
    .filter(({ d }) => d.kind === "write" && d.intent === "research" && !d.forbidden);
  if (writes.length === 0) return { ok: false, reason: "no_research_write" };
  if (writes.length > 1) {
    return {
      ok: false,
      reason: "multiple_research_writes",
      count: writes.length,
      ask: `${writes.length} research documents were declared; this run researches one — which?`,
    };
  }
  const { d, i } = writes[0]!;
  const fallback = cleanSectionTitle(o.fallbackTitle);
  const sections = d.sections && d.sections.length > 0 ? d.sections : [fallback || "Overview"];
  const target = d.target ?? "new";
  let nodes: PlanNode[];
  if (target === "active") {
    if (!o.origin) {
      return { ok: false, reason: "not_admitted", target: "active", ask: "write to the active document? this run was opened with no document bound" };
    }
    const id = `pack:${o.origin.packId}`;
    if (!a.holds(id)) {
      return { ok: false, reason: "not_admitted", target: id, ask: `write to ${o.origin.packId}? it is not among the documents this run may write` };
    }
    nodes = sections.map((s, k) => ({
      nodeId: `rs-${k + 1}`, kind: "landing", targetKind: "document", targetId: id, title: cleanSectionTitle(s), dependsOn: [],
    }));
  } else {
    const named = target.startsWith("named:") ? target.slice("named:".length) : null;
    const canvasType = named !== null ? "doc" : CANVAS[target];
    if (!canvasType) {
      return {
        ok: false,
        reason: "not_admitted",
        target,
        ask: `write a research document to ${JSON.stringify(target)}? only new, named:<title>, sheet or deck can be researched section by section`,
      };
    }
    const title = (named ?? o.fallbackTitle).trim() || "Untitled";
    const create: PlanNode = { nodeId: "w-create", kind: "create", targetKind: "pack-create", targetId: "pending:w-create", title, dependsOn: [] };
    if (canvasType !== "doc") create.canvasType = canvasType;
    nodes = [
      create,
      ...sections.map((s, k): PlanNode => ({
        nodeId: `rs-${k + 1}`, kind: "landing", targetKind: "document", targetId: "pending:w-create", title: cleanSectionTitle(s), dependsOn: ["w-create"],
      })),
    ];
  }
  const body = { planVersion: "v1", deliverableIdx: i, nodes };
  const planId = (await sha256Text(planJson(body))).slice(0, 16);
  const plan: ResearchPlan = { planId, ...body };

  const stored = await storedPlan(o.runId, store);
  if (stored) {
    if (stored.planId !== planId) return { ok: false, reason: "plan_conflict", priorPlanId: stored.planId, planId };
    return { ok: true, plan: stored.plan };
  }
  await store.putOutput({
    packId: o.origin?.packId ?? null, runId: o.runId, seq: null, outputKind: "plan", nodeId: null, attemptNo: null,
    toolCallId: null, name: planId, schemaVersion: 1,
    content: JSON.stringify({ planId, planVersion: plan.planVersion, nodeIds: nodes.map((n) => n.nodeId), plan }),
  });
  const back = await storedPlan(o.runId, store);
  if (!back || back.planId !== planId) return { ok: false, reason: "plan_conflict", priorPlanId: back?.planId ?? "none", planId };
  return { ok: true, plan };
}

/** The run's first stored plan, by seq. */
export async function storedPlan(runId: string, store: RunStore = runStore()): Promise<{ planId: string; plan: ResearchPlan } | null> {
  const snap = await store.getRun(runId);
  const first = snap?.outputs.filter((x) => x.outputKind === "plan").sort((x, y) => x.seq - y.seq)[0];
  if (!first) return null;
  const text = await store.getBlob(first.blobHash);
  if (text === null) return null;
  try {
    const v = JSON.parse(text) as { planId: string; plan: ResearchPlan };
    return { planId: v.planId, plan: v.plan };
  } catch {
    return null;
  }
}

/** The steps that may run now, in plan order. */
export function readyNodes(plan: ResearchPlan, states: ReadonlyMap<string, string>): PlanNode[] {
  return plan.nodes.filter((n) => {
    const s = states.get(n.nodeId);
    if (s !== undefined && s !== "prepared" && s !== "failed_retryable") return false;
    return n.dependsOn.every((d) => states.get(d) === "committed");
  });
}
