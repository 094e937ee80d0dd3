// The shapes the intent router works with: actions the surfaces register,
// candidates and decisions of one routing, and its trace.

import type { Outcome } from "../core/actionBus";

export type Flow = "in" | "out" | "both" | "fetch";
export type EffectKind = "read" | "write" | "delete" | "network" | "spend" | "side_effect";
export type Reversibility = "free" | "undo_within_s" | "destructive";

export interface Effect {
  kind: EffectKind;
  scope?: string;
  reversibility: Reversibility;
}

/** The arguments a match gives, or null when the match does not name something this action acts on. */
export type ExtractFn = (match: RegExpMatchArray) => Record<string, unknown> | null;
export type PatternSpec = RegExp | string | { pattern: RegExp | string; extract?: ExtractFn };

export type IdentifierKind = "agent" | "workspace" | "pack" | "notes-list" | "app" | "resource-record";

export interface SchemaProperty {
  type?: string;
  description?: string;
  enum?: readonly unknown[];
  "x-identifier"?: IdentifierKind;
  [k: string]: unknown;
}

export interface InputSchema {
  type?: "object";
  properties?: Record<string, SchemaProperty>;
  required?: string[];
}

export interface ResourceSpec {
  source: string;
  binding: string;
  fallback?: string;
  maxLen?: number;
}

/** What an action's handler may answer besides an outcome: the older `{ok}` / `{error}` form. */
export type LegacyOutcome = { ok: boolean; error?: string } | { error: string };

/** The context an action runs in. */
export interface ActionContext {
  surface: string;
  prompt?: string;
  selection?: string;
  recent?: string[];
  refs?: unknown[];
  /** How many actions started this one (0 for a prompt's own action). */
  depth: number;
  /** Runs another action as a hop of this chain. */
  runAction(id: string, args?: Record<string, unknown>): Promise<Outcome>;
}

/** What a staged action would act on; a changed `key` on confirmation refuses the act. */
export interface ActionTarget {
  key: string;
  summary: string;
  /** The question in the action's own words, when it has them; else one is made from the label and summary. */
  question?: string;
  /** A fuller yes the question asks for ("yes, delete it"); a plain yes answers too. */
  yes?: string;
  /** The buttons under the question (Yes/No unless said). */
  options?: string[];
}

export interface ActionSpec {
  id: string;
  surface: "*" | string | string[];
  label: string;
  description: string;
  examples: string[];
  flow: Flow;
  effects?: Effect[];
  patterns?: PatternSpec[];
  crossSurfaceTriggers?: Array<RegExp | string>;
  inputSchema?: InputSchema;
  resources?: ResourceSpec[];
  /** The rest of the prompt is the action's content (a whole-prompt match stays single-step). */
  contentTail?: boolean;
  opensReviewSurface?: boolean;
  handlesMissing?: boolean;
  schemaVersion?: number;
  /** Produces new material: a pattern nominates it, the agent loop does the work. */
  generative?: boolean;
  /** Register as probationary instead of mature. */
  probationary?: boolean;
  handler?: (args: Record<string, unknown>, ctx: ActionContext) => Outcome | LegacyOutcome | void | Promise<Outcome | LegacyOutcome | void>;
  /** For staged actions: what the action would act on now, or null when nothing. */
  resolveTarget?: (args: Record<string, unknown>, ctx: ActionContext) => ActionTarget | null | Promise<ActionTarget | null>;
  /** For staged actions: what to tell when the act cannot be done at all, said before anything is asked. */
  refusal?: (args: Record<string, unknown>) => string | null | Promise<string | null>;
}

export type Maturity = "mature" | "probationary" | "deprecated" | "discovered" | "quarantined" | "archived" | "rejected";
export type CandidateSource = "regex" | "exact" | "ann" | "llm";

export interface Candidate {
  actionId: string;
  args: Record<string, unknown>;
  score: number;
  source: CandidateSource;
  rationale?: string;
  maturity?: Maturity;
  signalCount?: number;
}

/** Candidates of one action merged: best score, the union of arguments, every source. */
export interface MergedCandidate {
  actionId: string;
  args: Record<string, unknown>;
  score: number;
  sources: CandidateSource[];
  /** A regular expression matched the whole prompt. */
  fullMatch: boolean;
  rationale?: string;
  maturity?: Maturity;
  signalCount?: number;
}

export type DecisionKind = "dispatch" | "preview" | "ask" | "escalate" | "reject";

export interface Decision {
  kind: DecisionKind;
  primary: MergedCandidate | null;
  alternates: MergedCandidate[];
  confidence: number;
  margin: number;
  reason: string;
  needsArgs?: string[];
  question?: string;
  options?: string[];
  spans?: Record<string, { start: number; end: number }>;
  budget: { latencyMs: number; decisionLatencyMs: number };
}

export interface DispatchContext {
  surface: string;
  selection?: string;
  recent?: string[];
  refs?: unknown[];
}

export interface Trace {
  id: string;
  ts: number;
  prompt: string;
  context: { surface: string; recent: string[]; selectionLen: number };
  candidates: MergedCandidate[];
  decision: Decision;
  registryVersion: string;
  outcome?: string;
}

export interface Correction {
  promptHash: string;
  surface: string;
  correctActionId: string;
  ts: number;
  source: string;
}
