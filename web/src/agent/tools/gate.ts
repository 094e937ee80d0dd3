// The approval gate: whether an irreversible act of a run may go ahead, must
// wait for the user, or is denied; and the record a waiting act is kept in.

import { testSeams } from "../../core/testSeams";
import { actCountOf, declaredEffects, needsConfirmation, recipientsOf, type GateClass } from "./acts";
import type { ActGrant, GateSettings } from "./types";

export type GateDecision =
  | { kind: "auto"; reason: string; grant?: ActGrant }
  | { kind: "suspend"; suspendKind: "approval" | "spend"; reason: string }
  | { kind: "deny"; reason: string };

export interface GateCall {
  name: string;
  input: Record<string, unknown>;
  actClass: GateClass;
  /** Whether the act kind is a mail send (its verb reads "email"). */
  mail?: boolean;
}

/** The lane: "headless" runs cannot ask anyone, "headed" ones ask on the card. */
export type Lane = "headless" | "headed";

export function spendOf(input: Record<string, unknown>): number {
  for (const k of ["amountUsd", "amount"]) {
    const v = input[k];
    const n = typeof v === "number" ? v : typeof v === "string" ? Number(v) : NaN;
    if (Number.isFinite(n) && n > 0) return n;
  }
  return 0;
}

/** The targets a grant's scope must cover: the recipients, else the path or target. */
export function targetsOf(input: Record<string, unknown>): string[] {
  const r = recipientsOf(input);
  if (r.length) return r;
  for (const k of ["path", "target"]) if (typeof input[k] === "string" && (input[k] as string).trim()) return [(input[k] as string).trim()];
  return [];
}

function scopeCovers(scope: string, target: string): boolean {
  const s = scope.trim().toLowerCase();
  const t = target.trim().toLowerCase();
  if (!s) return false;
  if (t.includes("@")) {
    if (s.startsWith("@")) return t.endsWith(s);
    if (s.includes("@")) return s === t;
    if (s.includes("/")) return false;
    const domain = t.slice(t.lastIndexOf("@") + 1);
    return domain === s || domain.endsWith(`.${s}`);
  }
  if (s.startsWith("@") || s.includes("@")) return false;
  const base = s.replace(/\/+$/, "");
  return t === base || t.startsWith(`${base}/`);
}

/** Whether a grant's scope covers every target (an empty scope covers everything; a scoped grant needs targets). */
export function grantCovers(g: ActGrant, targets: readonly string[]): boolean {
  if (!g.scope.length) return true;
  if (!targets.length) return false;
  return targets.every((t) => g.scope.some((s) => scopeCovers(s, t)));
}

const VERBS: Record<string, string> = {
  show: "show",
  write: "write",
  save: "save",
  send: "send to",
  reply: "reply to",
  draft: "draft",
  schedule: "schedule",
  delete: "delete",
  meta: "change",
  memory: "remember",
};

function denial(agent: string, call: GateCall, tail: string): string {
  const verb = call.actClass === "send" && call.mail ? "email" : (VERBS[call.actClass] ?? call.actClass);
  const targets = targetsOf(call.input);
  const what = targets.length ? `${verb} ${targets.join(", ")}` : verb.replace(/ to$/, "");
  return `${agent} may not ${what} — ${tail}; edit the agent to allow it`;
}

// What the policy let through without asking in this session of the page.
let sessionSpentUsd = 0;

/**
 * The gate's decision. Spend beyond the run's budget and a grant's
 * cumulative cap suspend in either lane (a background run waits for the
 * user's approval). Without a covering grant, or where the policy wants the
 * user asked, a headless run is denied with the reason to edit the agent and
 * a headed one is suspended to ask on the card.
 */
export function decideGate(call: GateCall, gate: Pick<GateSettings, "agentName" | "grants" | "remainingBudgetUsd">, lane: Lane, now = Date.now()): GateDecision {
  const spend = spendOf(call.input);
  if (spend > 0 && gate.remainingBudgetUsd !== undefined && gate.remainingBudgetUsd !== null && spend > gate.remainingBudgetUsd)
    return {
      kind: "suspend",
      suspendKind: "spend",
      reason: `spend $${spend.toFixed(2)} exceeds the remaining run budget of $${gate.remainingBudgetUsd.toFixed(2)} — extend or stop`,
    };

  const acts = actCountOf(call.input);
  const targets = targetsOf(call.input);
  const ofClass = gate.grants.filter((g) => g.capability === call.actClass);
  const live = ofClass.filter((g) => g.expiry === undefined || g.expiry === null || g.expiry > now);
  const grant = live.find((g) => grantCovers(g, targets) && (g.perActCap === undefined || g.perActCap === null || acts <= g.perActCap));
  if (grant) {
    const used = grant.used ?? 0;
    if (grant.cumulativeCap !== undefined && grant.cumulativeCap !== null && used + acts > grant.cumulativeCap)
      return {
        kind: "suspend",
        suspendKind: "approval",
        reason: `${call.actClass} would exceed your grant (${used + acts}/${grant.cumulativeCap} this ${grant.period || "run"}) — approve to send anyway`,
      };
    return { kind: "auto", reason: `pre-authorized by grant ${grant.capability}${grant.scope.length ? ` (${grant.scope.join(", ")})` : ""}`, grant };
  }

  const declared = declaredEffects(call.name, call.input);
  // A call that names an amount spends it, whatever else it declares.
  const effects = declared && spend > 0 ? [...declared, { kind: "spend" as const, reversibility: "destructive" as const }] : declared;
  let reason: string;
  if (!effects) {
    reason = `${call.name} is an irreversible ${call.actClass} action with no declared effects — requires your approval (fail-closed)`;
  } else if (effects.some((e) => needsConfirmation(e, spend, sessionSpentUsd))) {
    reason = `${call.name} is an irreversible ${call.actClass} action — requires your approval`;
  } else {
    sessionSpentUsd += spend;
    return { kind: "auto", reason: "the policy lets this act through (undoable)" };
  }
  if (lane === "headed") return { kind: "suspend", suspendKind: spend > 0 ? "spend" : "approval", reason };
  const verb = call.actClass === "send" && call.mail ? "email" : (VERBS[call.actClass] ?? call.actClass);
  const capped = live.find((g) => grantCovers(g, targets) && g.perActCap !== undefined && g.perActCap !== null && acts > g.perActCap);
  const tail = !ofClass.length
    ? `its instructions grant no ${call.actClass}`
    : capped
      ? `it may ${verb.replace(/ to$/, "")} at most ${capped.perActCap} at a time`
      : live.some((g) => g.scope.length)
      ? `it may ${verb} only ${[...new Set(live.flatMap((g) => g.scope))].join(", ")}`
      : `no standing ${call.actClass} grant covers it`;
  return { kind: "deny", reason: denial(gate.agentName, call, tail) };
}

// ---- the suspension record

export interface StagedTarget {
  /** What kind of thing the act aims at ("page", "slide", "rows", "workspace" …), for texts. */
  site: string;
  /** The frozen target's identity (page id, slide id, tab and span, workspace id). */
  target: Record<string, unknown>;
  /** A hash of the target's content when it was frozen. */
  preImage: string;
  /** "<summary> on “<title>”". */
  summary: string;
}

export interface Suspension {
  gateId: string;
  runId: string | null;
  agentId: string | null;
  scheduleId: string | null;
  kind: "approval" | "spend" | "input";
  toolName: string;
  toolInput: Record<string, unknown>;
  actClass: GateClass | null;
  reason: string;
  expiresAt: number;
  createdAt: number;
  slot: string;
  estimatedSpend: number;
  staged: StagedTarget | null;
}

let gateCounter = 0;
const HOUR = 3_600_000;

export function expiryOf(kind: Suspension["kind"], actClass: GateClass | null, now: number): number {
  if (actClass === "send" || actClass === "reply") return now + 6 * HOUR;
  if (actClass === "delete") return now + 24 * HOUR;
  return now + (kind === "spend" ? 6 : 24) * HOUR;
}

export function makeSuspension(p: {
  runId?: string | null;
  agentId?: string | null;
  scheduleId?: string | null;
  /** The run's ledger slot, when it has its own (a schedule's fire). */
  slot?: string;
  kind: Suspension["kind"];
  toolName: string;
  toolInput: Record<string, unknown>;
  actClass: GateClass | null;
  reason: string;
  staged?: StagedTarget | null;
  now?: number;
}): Suspension {
  const now = p.now ?? Date.now();
  return {
    gateId: `gate-${now.toString(36)}-${(gateCounter++).toString(36)}`,
    runId: p.runId ?? null,
    agentId: p.agentId ?? null,
    scheduleId: p.scheduleId ?? null,
    kind: p.kind,
    toolName: p.toolName,
    toolInput: p.toolInput,
    actClass: p.actClass,
    reason: p.reason,
    expiresAt: expiryOf(p.kind, p.actClass, now),
    createdAt: now,
    slot: p.slot || p.scheduleId || p.runId || "",
    estimatedSpend: spendOf(p.toolInput),
    staged: p.staged ?? null,
  };
}


const _resetSessionSpend = () => {
  sessionSpentUsd = 0;
};

// What tests may reset or replace here; they take it from ./gate.test-support.
declare global {
  interface HalmTestSeams {
    "agent/tools/gate": { _resetSessionSpend: typeof _resetSessionSpend };
  }
}
testSeams("agent/tools/gate", { _resetSessionSpend });
