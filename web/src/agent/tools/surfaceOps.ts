// Tools that act on the canvas on screen send a page event of the action bus
// and turn its answer into the result the model reads: a refusal in
// parentheses whenever nothing acted.

import { dispatchDomAction, type Outcome } from "../../core/actionBus";

export const SURFACE_OP_EVENTS = ["halm:doc-op", "halm:sheet-op", "halm:slides-op", "halm:canvas-op"] as const;
export type SurfaceOpEvent = (typeof SURFACE_OP_EVENTS)[number];

export function outcomeToResult(tool: string, outcome: Outcome): string {
  switch (outcome.kind) {
    case "acted":
      return outcome.note?.trim() || (outcome.receipt !== undefined ? JSON.stringify(outcome.receipt) : "Done.");
    case "tell":
      return outcome.msg;
    case "ask":
      return `(${tool}: ${outcome.msg}${outcome.options?.length ? ` — options: ${outcome.options.join(" | ")}` : ""})`;
    case "error":
      return `(${tool}: ${outcome.msg})`;
    case "noop":
      return `(${tool}: nothing changed — ${outcome.reason})`;
    case "unhandled":
      return `(${tool}: no canvas on screen took this — open the page it is meant for first)`;
  }
}

/** Sends a surface operation to the mounted canvas and answers the tool's result. */
export function dispatchSurfaceOp(tool: string, event: SurfaceOpEvent | string, detail: Record<string, unknown>): string {
  return outcomeToResult(tool, dispatchDomAction(event, { ...detail, tool }));
}
