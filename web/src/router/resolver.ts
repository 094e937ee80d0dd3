// The resolver: from the merged candidates of one prompt to a decision.

import { atLeast, type ResolverConstants } from "./constants";
import { maturityAdjustment } from "./maturity";
import { isCompound, isGenerativeShape } from "./text";
import type { ActionSpec, Decision, Maturity, MergedCandidate } from "./types";

export interface ResolveInput {
  prompt: string;
  surface: string;
  candidates: MergedCandidate[];
  action: (id: string) => ActionSpec | undefined;
  maturity: (id: string) => Maturity;
  constants: ResolverConstants;
}

export type Resolution = Omit<Decision, "budget">;

export function servesSurface(a: Pick<ActionSpec, "surface">, surface: string): boolean {
  if (a.surface === "*") return true;
  if (Array.isArray(a.surface)) return a.surface.includes(surface) || a.surface.includes("*");
  return a.surface === surface;
}

const toRe = (p: RegExp | string) => (typeof p === "string" ? new RegExp(p, "i") : p);

export const isRisky = (a: ActionSpec) => (a.effects ?? []).some((e) => e.reversibility === "destructive" || e.kind === "spend");
const writesSafely = (a: ActionSpec) =>
  (a.effects ?? []).some((e) => e.kind === "write") && !(a.effects ?? []).some((e) => e.reversibility === "destructive" || e.kind === "spend");

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

function decide(kind: Decision["kind"], reason: string, ranked: MergedCandidate[], margin: number, extra: Partial<Resolution> = {}): Resolution {
  return { kind, primary: ranked[0] ?? null, alternates: ranked.slice(1, 4), confidence: ranked[0]?.score ?? 0, margin, reason, ...extra };
}

export function resolve(inp: ResolveInput): Resolution {
  const { prompt, surface, constants: k } = inp;
  if (prompt.trim().length < 2) return decide("reject", "prompt too short to be actionable", [], 0);

  const ranked: MergedCandidate[] = [];
  for (const c of inp.candidates) {
    const a = inp.action(c.actionId);
    if (!a || !servesSurface(a, surface)) continue;
    let score = c.score + maturityAdjustment(inp.maturity(c.actionId));
    if (a.surface !== "*" && c.fullMatch) score += k.inSurfaceBonus;
    if (a.surface === "*" && (a.crossSurfaceTriggers ?? []).some((t) => toRe(t).test(prompt))) score += k.crossSurfaceBonus;
    ranked.push({ ...c, score: clamp01(score) });
  }
  ranked.sort((x, y) => y.score - x.score || (x.actionId < y.actionId ? -1 : 1));
  const top = ranked[0];
  const margin = top ? top.score - (ranked[1]?.score ?? 0) : 0;

  if (top && isGenerativeShape(prompt) && top.score < k.tauDispatch) return decide("escalate", "generative shape — pass through to free-form generation", ranked, margin);
  if (!top) return decide("escalate", "no candidates from Tier 0", ranked, 0);
  const topAction = inp.action(top.actionId)!;

  if (isCompound(prompt) && !(top.fullMatch && topAction.contentTail))
    return decide("escalate", "compound prompt — multiple actions required, escalating to agent loop", ranked, margin);

  const loneAnn = top.sources.length === 1 && top.sources[0] === "ann";
  let decisiveAnn = false;
  if (loneAnn) {
    if (!(atLeast(top.score, k.tauAnnDispatch) && atLeast(margin, k.muDecisive)))
      return decide(
        "escalate",
        `lone ANN below precision bar (score ${top.score.toFixed(2)} vs ${k.tauAnnDispatch}, margin ${margin.toFixed(2)} vs ${k.muDecisive})`,
        ranked,
        margin,
      );
    decisiveAnn = true;
  }

  if (top.sources.length === 1 && top.sources[0] === "regex" && !top.fullMatch && writesSafely(topAction))
    return decide("escalate", "lone partial regex on a write action — needs a second opinion", ranked, margin);

  const second = ranked[1];
  if (!top.fullMatch && !atLeast(margin, k.muDecisive) && second && atLeast(second.score, k.tauAlternative)) {
    const options = ranked.slice(0, 4).map((c) => c.actionId);
    return decide("ask", `tie between ${options.join(", ")} (margin ${margin.toFixed(2)})`, ranked, margin, { options });
  }

  if (atLeast(top.score, k.tauPreview) || decisiveAnn) {
    const risky = isRisky(topAction);
    if ((atLeast(top.score, k.tauDispatch) || decisiveAnn) && !risky) return decide("dispatch", decisiveAnn ? "decisive ANN match" : "confident match", ranked, margin);
    return decide("preview", risky ? "action has risky effects (write/delete/spend)" : "sub-dispatch confidence", ranked, margin);
  }
  return decide("escalate", `top score ${top.score.toFixed(2)} below preview floor ${k.tauPreview}`, ranked, margin);
}
