// The page action bus: named page events ("halm:" + kebab-case) whose every
// dispatch gets an answer, surfaced to the user where it should be seen.

import { areaLogger } from "./diagnostics/areaLogger";
import { localGet, localSet } from "./storage/local";
import { KEYS } from "./storage/registry";
import { toast } from "./toast";

export type Outcome =
  | { kind: "acted"; note?: string; receipt?: unknown; surfaced?: boolean }
  | { kind: "tell"; msg: string; surfaced?: boolean }
  | { kind: "ask"; msg: string; options?: string[]; surfaced?: boolean }
  | { kind: "error"; msg: string; surfaced?: boolean }
  | { kind: "noop"; reason: string; deliberate?: true; surfaced?: boolean }
  | { kind: "unhandled" };

export const acted = (note?: string, receipt?: unknown): Outcome => ({ kind: "acted", note, receipt });
export const tell = (msg: string): Outcome => ({ kind: "tell", msg });
export const ask = (msg: string, options?: string[]): Outcome => ({ kind: "ask", msg, options });
export const fail = (msg: string): Outcome => ({ kind: "error", msg });
export const noop = (reason: string): Outcome => ({ kind: "noop", reason });
export const nothingToDo = (reason: string): Outcome => ({ kind: "noop", reason, deliberate: true });

class MissingInput {
  constructor(readonly question: string) {}
}
export const isMissingInput = (v: unknown): v is MissingInput => v instanceof MissingInput;

export type Need = <T>(value: T | null | undefined, question: string) => T;
const need: Need = (value, question) => {
  if (value === null || value === undefined || (typeof value === "string" && value.trim() === "")) {
    throw new MissingInput(question);
  }
  return value;
};

const log = areaLogger("gate");

// ---- the gate switch

export function isGateEnabled(): boolean {
  const v = localGet(KEYS.gateEnabled);
  return !(v === "false" || v === "0");
}

export function setGateEnabled(on: boolean): void {
  localSet(KEYS.gateEnabled, on ? "true" : "false");
  log.info(`gate ${on ? "ENABLED" : "DISABLED (pass-through — surfacing suppressed)"}`);
}

if (typeof window !== "undefined") {
  (window as unknown as { halmGate: unknown }).halmGate = {
    enable: () => setGateEnabled(true),
    disable: () => setGateEnabled(false),
    status: () => (isGateEnabled() ? "enabled" : "disabled"),
  };
}

function surface(text: string, ms: number, important = false): boolean {
  if (!isGateEnabled()) return false;
  toast(text, ms, { important });
  return true;
}

function errorMessage(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

/** Runs a body with `need` and surfaces its result. */
export function gate(label: string, body: (need: Need) => Outcome | undefined | void): Outcome {
  let out: Outcome | undefined | void;
  try {
    out = body(need);
  } catch (e) {
    if (isMissingInput(e)) {
      log.info(`${label} ask (missing input): ${e.question}`);
      const surfaced = surface(e.question, 4000, true);
      return { kind: "ask", msg: e.question, surfaced };
    }
    log.error(`${label} threw: ${errorMessage(e)}`);
    const msg = `Something went wrong (${label}).`;
    return { kind: "error", msg, surfaced: surface(msg, 4000, true) };
  }
  if (out && typeof (out as unknown as PromiseLike<unknown>).then === "function") {
    // Asynchronous work was started; it reports later through notices.
    out = acted("started");
  }
  if (!out) {
    log.warn(`${label} SILENT — handler returned no outcome`);
    const surfaced = surface("That didn't do anything.", 3500);
    return { kind: "error", msg: `That didn't do anything (${label}).`, surfaced };
  }
  switch (out.kind) {
    case "acted":
      log.info(`${label} acted${out.note ? `: ${out.note}` : ""}`);
      return out;
    case "tell":
      log.info(`${label} tell: ${out.msg}`);
      return { ...out, surfaced: surface(out.msg, 3500) };
    case "ask":
      log.info(`${label} ask: ${out.msg}`);
      return { ...out, surfaced: surface(out.msg, 4000, true) };
    case "error":
      log.warn(`${label} error: ${out.msg}`);
      return { ...out, surfaced: surface(out.msg, 4000, true) };
    case "noop":
      log.info(`${label} noop: ${out.reason}`);
      return out;
    default:
      return out;
  }
}

// ---- dispatch

export const BROADCAST_EVENTS = new Set([
  "halm:doc-op",
  "halm:doc-format",
  "halm:doc-act",
  "halm:doc-replace",
  "halm:doc-select",
  "halm:doc-transform",
  "halm:doc-embed-artifact",
  "halm:doc-embed-control",
  "halm:select",
  "halm:sheet-op",
  "halm:sheet-action",
  "halm:sheet-find",
  "halm:sheet-highlight",
  "halm:sheet-semantic",
  "halm:sheet-write",
  "halm:sheet-format",
  "halm:slides-op",
  "halm:slide-action",
  "halm:slide-nav",
  "halm:slide-tool",
  "halm:slides-find",
  "halm:slides-semantic",
  "halm:slide-format",
  "halm:canvas-op",
  "halm:photos-show-index",
  "halm:photos-select-index",
  "halm:photos-set-sort",
  "halm:photos-number-page",
  "halm:photos-live-numbers",
  "halm:photos-face-search",
  "halm:photos-people-together",
  "halm:calendar-op",
  "halm:email-op",
  "halm:stacks-set-view",
  "halm:agent-canvas-focus-agent",
  "halm:set-prompt",
  "halm:leftpanel-view",
  "halm:open-context",
  "halm:prompt-stats",
  "halm:router-dispatch",
  "halm:page-content-external",
  "halm:voice-stop",
]);

// The two answer slots: the event being dispatched and its answer.
let slotEvent: Event | null = null;
let slotAnswer: Outcome | undefined;
let slotRan = false;

export type DomActionHandler<D = Record<string, unknown>> = (
  event: CustomEvent<D>,
  need: Need,
) => Outcome | undefined | void;

/** Listens to a page event; the handler's outcome is the dispatch's answer. */
export function onDomAction<D = Record<string, unknown>>(name: string, handler: DomActionHandler<D>): () => void {
  const listener = (ev: Event) => {
    const mine = ev === slotEvent;
    if (mine) slotRan = true;
    const outcome = gate(name, (n) => handler(ev as CustomEvent<D>, n));
    if (mine) slotAnswer = outcome;
  };
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}

/** Dispatches a page event synchronously and answers the outcome its handler produced. */
export function dispatchDomAction(name: string, detail: unknown = {}, opts: { broadcast?: boolean } = {}): Outcome {
  const saved = { slotEvent, slotAnswer, slotRan };
  const ev = new CustomEvent(name, { detail });
  slotEvent = ev;
  slotAnswer = undefined;
  slotRan = false;
  let answer: Outcome | undefined;
  let ran = false;
  try {
    window.dispatchEvent(ev);
  } finally {
    answer = slotAnswer;
    ran = slotRan;
    slotEvent = saved.slotEvent;
    slotAnswer = saved.slotAnswer;
    slotRan = saved.slotRan;
  }
  if (answer) return answer;
  if (ran) return { kind: "error", msg: `Handler for ${name} returned no outcome.`, surfaced: false };
  if (opts.broadcast || BROADCAST_EVENTS.has(name)) {
    log.debug(`broadcast ${name} — no gated listener mounted (expected for pub/sub)`);
    return { kind: "unhandled" };
  }
  log.error(`DEAD DISPATCH: ${name} — fired but no gated handler acked (ghost)`);
  const msg = `That didn't do anything (${name}).`;
  return { kind: "error", msg, surfaced: surface(msg, 3500) };
}

