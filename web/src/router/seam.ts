// What the prompt bar hands the router and what the router hands back: the
// foreground runner (a prompt the router does not own goes to the agent
// loop through it) and the bar's own state the lane consults.

/** Why a prompt went to the agent loop, with the router's best guesses. */
export interface AgentHint {
  reason: string;
  decisionKind?: string;
  topActionIds: string[];
}

export type ForegroundRunner = (prompt: string, hint: AgentHint) => unknown;

let runner: ForegroundRunner | null = null;

/** The prompt bar registers its foreground run here; null removes it. */
export function setForegroundRunner(fn: ForegroundRunner | null): void {
  runner = fn;
}

export function foregroundRunner(): ForegroundRunner | null {
  return runner;
}

/** The prompt bar's state the lane needs; every member is optional. */
export interface PromptLaneHost {
  /** Adds a prompt to the recent prompts. */
  rememberPrompt?(text: string): void;
  /** A foreground run is active. */
  isRunActive?(): boolean;
  /** Cancels the active run and drops the queue. */
  cancelRun?(): void;
  /** Queues a prompt behind the active run. */
  enqueue?(text: string): void;
  /** Offers a typed answer to a question the bar is waiting on; true when it settled one. */
  answerPending?(text: string): boolean;
  /** Offers a prompt to the open choice overlay; true when it picked or dismissed. */
  pickChoice?(text: string): boolean;
}

let host: PromptLaneHost = {};

export function setPromptLaneHost(h: PromptLaneHost | null): void {
  host = h ?? {};
}

export function promptLaneHost(): PromptLaneHost {
  return host;
}
