// The seam between dispatch and whatever shows the consent card: dispatch
// places a request and waits for its answer; the activity centre installs the
// asker that shows the card.

import type { ToolDef } from "./types";

export interface ConsentRequest {
  runId: string | null;
  tool: Pick<ToolDef, "name" | "description" | "inputSchema">;
  args: Record<string, unknown>;
  /** Runs the approved call with exactly these arguments; answers the tool's result. */
  dispatch: (finalArgs: Record<string, unknown>) => Promise<string>;
  /** Re-validates edited arguments and re-aims the target: the new description, or why the edit is refused. */
  restage: (args: Record<string, unknown>) => Promise<{ args: Record<string, unknown>; description: string } | { refused: string }>;
  signal?: AbortSignal;
}

export type ConsentAsker = (req: ConsentRequest) => Promise<string>;

export const STOPPED_BEFORE_ANSWER = "(stopped before you answered — nothing was changed)";
export const NO_CARD = (name: string) => `(tool "${name}" needs your approval, but no approval card can be shown here — nothing was changed)`;

let asker: ConsentAsker | null = null;

export function setConsentAsker(a: ConsentAsker | null): ConsentAsker | null {
  const before = asker;
  asker = a;
  return before;
}

export const consentAsker = () => asker;

let autoMode: () => boolean = () => false;

/** Where the prompt bar's auto-mode switch is read from. */
export function setAutoModeProbe(probe: () => boolean): () => void {
  const before = autoMode;
  autoMode = probe;
  return () => {
    autoMode = before;
  };
}

export const autoModeOn = () => {
  try {
    return autoMode();
  } catch {
    return false;
  }
};
