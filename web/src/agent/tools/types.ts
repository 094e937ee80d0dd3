// The shapes a tool table is made of. A surface's tools are entries: the
// declaration the model sees and the dispatcher the page runs. The canvas
// tables' entry type is the base; the registry adds what only it reads.

import type { MediaResult, ToolEntry as CanvasToolEntry, ToolRuntime as CanvasToolRuntime } from "../../canvas/tools";
import type { RunContext, ToolMode } from "./families";
import type { ActLedger } from "./ledger";

export type { MediaResult };

export interface PropertySchema {
  type: string;
  description?: string;
  enum?: readonly unknown[];
  items?: unknown;
  properties?: unknown;
}

export interface ToolDef {
  name: string;
  description: string;
  inputSchema: { type: "object"; properties: Record<string, PropertySchema>; required?: string[] };
  mode?: ToolMode;
  tier?: "system";
}

/**
 * How a tool wants the user asked: "card" asks on the consent card even for
 * acts the gate would not hold, "exempt" never asks, "own" asks in its own way.
 */
export interface ToolConsent {
  kind: "card" | "exempt" | "own";
}

/** A refusal a dispatcher answers instead of text. */
export interface Refusal {
  message: string;
}

export type ToolOutput = string | MediaResult | Refusal;

export interface ToolEntry {
  def: ToolDef;
  dispatch: (input: Record<string, unknown>, runtime: DispatchRuntime) => Promise<ToolOutput> | ToolOutput;
  consent?: ToolConsent;
}

/** A grant of acts an agent holds (standing approval for a class of irreversible acts). */
export interface ActGrant {
  capability: string;
  /** Addresses, "@domain", bare domains or path prefixes; empty covers everything. */
  scope: readonly string[];
  perActCap?: number | null;
  cumulativeCap?: number | null;
  /** "day", "week", … ; absent: the run. */
  period?: string | null;
  /** Epoch ms. */
  expiry?: number | null;
  /** Acts already counted against the cumulative cap in the current period. */
  used?: number;
}

/** The approval gate a background run carries. */
export interface GateSettings {
  agentName: string;
  grants: readonly ActGrant[];
  /** What is left of the run's money budget, in dollars (absent: no budget). */
  remainingBudgetUsd?: number | null;
  /** The gate decides but never suspends (a caller that cannot park the run). */
  suppressSuspension?: boolean;
  /** A sub-run cannot suspend: its suspensions answer "needs_approval". */
  subRun?: boolean;
  scheduleId?: string | null;
  /** The run's slot in the act ledger: a schedule's fire ("<scheduleId>@<fire time>"), else the schedule, else the run. */
  slot?: string;
  onGrantConsumed?: (actClass: string, acts: number) => void;
}

export interface RunBinding {
  pageId?: string | null;
  kind?: string | null;
  title?: string | null;
}

/** What a dispatcher is given about the run it serves. */
export interface DispatchRuntime extends CanvasToolRuntime {
  runId?: string;
  modelSeesImages?: boolean;
  binding?: RunBinding | null;
  effects?: unknown;
  admission?: unknown;
  callContext?: unknown;
  invokeAgent?: (agentId: string, prompt: string) => Promise<string>;
  agentId?: string | null;
  toolGrants?: readonly string[] | null;
  projectRound?: unknown;
  systemAgent?: boolean;
  forbidKinds?: readonly string[];
  gate?: GateSettings | null;
  signal?: AbortSignal;
  attachments?: unknown;
  verifyArtifactAim?: unknown;
  context?: RunContext;
  /** Where irreversible acts are recorded (default: the journal). */
  actLedger?: ActLedger;
}

/** A media result as the loop carries it to the next request. */
export interface MediaEnvelope {
  __media: MediaResult;
}

// Compile-time check that a canvas table's entries are registry entries.
const _canvasEntryFits = (e: CanvasToolEntry): ToolEntry => e;
void _canvasEntryFits;
