// Feeds a turn's loop events into the activity centre: one sink per run.

import {
  agentIteration,
  agentRoundRetry,
  agentTextDelta,
  agentToolArgProgress,
  agentToolEnd,
  agentToolStart,
  modelCallOpened,
  modelCallSettled,
  type ToolEndEntry,
} from "./store";

/** The loop's events, as a turn emits them (the discriminator may be `type` or `kind`). */
export type LoopEvent =
  | { type: "iteration"; index: number; maxIterations: number }
  | { type: "text"; delta: string }
  | { type: "tool_start"; call: { id?: string; name: string; input?: unknown } }
  | { type: "tool_arg_progress"; name: string; bytes: number }
  | { type: "tool_end"; entry: ToolEndEntry }
  | { type: "round_retry"; index: number; maxIterations: number; attempt: number; reason: string; discardedText?: number; discardedCalls?: number }
  | { type: "navigate"; target: unknown };

export interface IntakeOptions {
  agentId?: string | null;
  /** Where a `navigate` event goes (the shell switches to the surface the turn wrote to). */
  onNavigate?: (target: unknown) => void;
  now?: () => number;
}

/** The `onEvent` of a run: posts each loop event into the activity centre. */
export function activityIntake(runId: string, opts: IntakeOptions = {}): (ev: LoopEvent | Record<string, unknown>) => void {
  const agentId = opts.agentId ?? null;
  const now = opts.now ?? Date.now;
  return (raw) => {
    const ev = raw as Record<string, unknown>;
    const type = (ev.type ?? ev.kind) as string;
    switch (type) {
      // A round starts with its model call; the first thing the model sends
      // settles it, so "waiting on the model" shows only while nothing comes.
      case "iteration":
        agentIteration(runId, Number(ev.index), Number(ev.maxIterations ?? ev.max), agentId);
        modelCallOpened(runId);
        break;
      case "text":
        modelCallSettled(runId);
        agentTextDelta(runId, String(ev.delta ?? ""), agentId);
        break;
      case "tool_start":
        modelCallSettled(runId);
        agentToolStart(runId, ev.call as { id?: string; name: string; input?: unknown }, agentId);
        break;
      case "tool_arg_progress":
        modelCallSettled(runId);
        agentToolArgProgress(runId, String(ev.name), Number(ev.bytes), now());
        break;
      case "tool_end":
        agentToolEnd(runId, ev.entry as ToolEndEntry, agentId);
        break;
      case "round_retry":
        agentRoundRetry(runId, { index: Number(ev.index), maxIterations: Number(ev.maxIterations), attempt: Number(ev.attempt), reason: String(ev.reason ?? "") }, agentId);
        modelCallOpened(runId);
        break;
      case "navigate":
        opts.onNavigate?.(ev.target);
        break;
    }
  };
}
