// The prompt lane: a typed prompt is dropped, settles a question, runs one
// action (at once or after a yes), or goes to the agent loop.

import type { Outcome } from "../core/actionBus";
import { areaLogger, debugPromptStats, debugTrace } from "../core/diagnostics/areaLogger";
import { toast } from "../core/toast";
import { ActionSpecError } from "./actions";
import { Kernel, type DispatchResult, type KernelOptions } from "./kernel";
import { isRisky } from "./resolver";
import { runAction } from "./runner";
import { foregroundRunner, promptLaneHost, type AgentHint } from "./seam";
import { loadRouterSettings, routerSwitchedOff } from "./settings";
import { isNoisePrompt, wordCount } from "./text";
import type { ActionSpec, ActionTarget, IdentifierKind } from "./types";
import { testSeams } from "../core/testSeams";

const log = areaLogger("quorin");

export const STARTING_UP = "Halm is still starting up — try that again in a second.";
export const STILL_LINING_UP = "Still lining up the change — one moment, then confirm.";
export const CANCELLED = "Cancelled.";
export const READY_WAIT_MS = 4000;
const QUESTION_MS = 12_000;
export const LONG_PROMPT_CHARS = 160;
export const LONG_PROMPT_WORDS = 24;

export interface RouteContext {
  surface: string;
  selection?: string;
  recent?: string[];
  refs?: unknown[];
  /** Not a user's own prompt: kept out of the recent prompts. */
  internal?: boolean;
  /** Straight to the agent loop. */
  skipQuorin?: boolean;
}

export type RouteResult =
  | { kind: "dropped"; reason: string }
  | { kind: "settled" }
  | { kind: "cancelled"; message: string }
  | { kind: "queued" }
  | { kind: "ran"; actionId: string; outcome: Outcome }
  | { kind: "staged"; actionId: string; question: string; options: string[] }
  | { kind: "asked"; actionId?: string; question: string; options?: string[] }
  | { kind: "agent"; hint: AgentHint; done: Promise<unknown> };

// ---- the kernel and the page's actions

const pageActions = new Map<string, ActionSpec>();
let kernel: Kernel | null = null;
let generation = 0;
let readyWaiters: Array<() => void> = [];

function tryRegister(k: Kernel, def: ActionSpec): boolean {
  try {
    k.register(def);
    return true;
  } catch (e) {
    if (e instanceof ActionSpecError) console.error(e.message);
    else console.error(`quorin.register: "${def.id}" failed:`, e);
    return false;
  }
}

/** Registers an action of the page; the returned function removes it. */
export function registerAction(def: ActionSpec): () => void {
  pageActions.set(def.id, def);
  if (kernel) tryRegister(kernel, def);
  return () => {
    if (pageActions.get(def.id) === def) unregisterAction(def.id);
  };
}

export function unregisterAction(id: string): void {
  pageActions.delete(id);
  kernel?.unregister(id);
}

export const listActions = () => (kernel ? kernel.listActions() : [...pageActions.values()]);

/** The kernel once set up, else null. */
export const routerKernel = () => kernel;

/**
 * Builds the kernel and registers every action of the page. A set-up that a
 * reset overtakes is discarded.
 */
export async function setupRouterKernel(opts: KernelOptions = {}): Promise<Kernel> {
  const mine = ++generation;
  const k = new Kernel(opts);
  let ok = 0;
  let rejected = 0;
  for (const def of pageActions.values()) if (tryRegister(k, def)) ok += 1;
  else rejected += 1;
  await k.settled();
  if (mine !== generation) throw new Error("router set-up was reset");
  console.info(`quorin: registered ${ok} actions, ${rejected} rejected, registry ${k.registryVersion()}`);
  kernel = k;
  const waiters = readyWaiters;
  readyWaiters = [];
  for (const w of waiters) w();
  return k;
}

/** Drops the kernel and pending questions (tests, and a reset during set-up). */
function resetRouter(opts: { keepActions?: boolean } = {}): void {
  generation += 1;
  kernel = null;
  pending = null;
  if (!opts.keepActions) pageActions.clear();
}

function waitReady(ms: number): Promise<Kernel | null> {
  if (kernel) return Promise.resolve(kernel);
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      resolve(kernel);
    };
    const timer = setTimeout(() => {
      readyWaiters = readyWaiters.filter((w) => w !== done);
      resolve(kernel);
    }, ms);
    readyWaiters.push(done);
  });
}

// ---- identifiers checked against live lists

type IdentifierSource = () => string[] | Promise<string[]>;
const identifierSources = new Map<IdentifierKind, IdentifierSource>();

/** Where the live names of one identifier kind come from (workspaces, agents …). */
export function setIdentifierSource(kind: IdentifierKind, source: IdentifierSource | null): void {
  if (source) identifierSources.set(kind, source);
  else identifierSources.delete(kind);
}

// ---- questions the lane waits on

type Pending =
  | { kind: "staged"; actionId: string; args: Record<string, unknown>; surface: string; prompt: string; ready: boolean; target: ActionTarget | null }
  | { kind: "args"; actionId: string; args: Record<string, unknown>; missing: string[]; surface: string; prompt: string }
  | { kind: "identifier"; actionId: string; args: Record<string, unknown>; field: string; options: string[]; surface: string; prompt: string }
  | { kind: "held"; actionId: string; answer: (yes: boolean) => string | null };

let pending: Pending | null = null;

/**
 * Holds a yes/no question that a tool staged for the user (a write over cells
 * that hold data): the next "yes" or "no" typed into the prompt bar answers
 * it, as a button on screen may. `answer` says what happened, or null when
 * the question was already closed. Anything else typed leaves the question
 * open, because the run that asked has ended and waits on nobody. The
 * returned function lets the question go when it is answered elsewhere or
 * lapses.
 */
export function holdQuestion(actionId: string, answer: (yes: boolean) => string | null): () => void {
  const p: Pending = { kind: "held", actionId, answer };
  pending = p;
  return () => {
    if (pending === p) pending = null;
  };
}

/** The question the lane is waiting on, if any. */
const pendingQuestion = () => (pending ? { kind: pending.kind, actionId: pending.actionId } : null);

const YES = /^(?:y|yes|yeah|yep|yup|sure|ok|okay|confirm|do it|go ahead|please do|yes please)[.!]*$/i;
const NO = /^(?:n|no|nope|nah|cancel|stop|don't|do not|never ?mind)[.!]*$/i;
/** The cancel phrases of the prompt bar: a run in flight stops, and the app's cancel action answers the rest. */
export const CANCEL_PHRASES = /^(?:cancel|stop|abort|halt|never ?mind|cancel (?:that|it|this|the run)|stop (?:that|it|this|the run))[.!]*$/i;

/** "Yes, delete it!" answers a question that asked for “yes, delete it”: case, commas and end marks aside. */
const sameWords = (said: string, asked: string) => {
  const words = (t: string) => t.toLowerCase().replace(/[^\p{L}\p{N}\s]/gu, " ").trim().split(/\s+/).join(" ");
  return words(said) === words(asked);
};

export const isCancelWord = (text: string) => CANCEL_PHRASES.test(text.trim());
/** A yes-like or no-like answer to a question the page asked ("yes", "go ahead"; "no", "never mind"). */
export const isYesWord = (text: string) => YES.test(text.trim());
export const isNoWord = (text: string) => NO.test(text.trim());

async function settle(text: string): Promise<RouteResult | null> {
  const p = pending;
  if (!p || !kernel) return null;
  const k = kernel;
  const t = text.trim();
  if (p.kind === "held") {
    if (!YES.test(t) && !NO.test(t)) return null;
    pending = null;
    const said = p.answer(YES.test(t));
    if (said === null) {
      const outcome: Outcome = { kind: "tell", msg: "That question is no longer open — nothing was changed." };
      toast(outcome.msg, 3500);
      return { kind: "ran", actionId: p.actionId, outcome: { ...outcome, surfaced: true } };
    }
    toast(said, 3500);
    return YES.test(t) ? { kind: "ran", actionId: p.actionId, outcome: { kind: "acted", note: said, surfaced: true } } : { kind: "cancelled", message: said };
  }
  if (p.kind === "staged") {
    if (YES.test(t) || (p.target?.yes !== undefined && sameWords(t, p.target.yes))) {
      if (!p.ready) {
        toast(STILL_LINING_UP, 3500);
        return { kind: "settled" };
      }
      pending = null;
      const def = k.getAction(p.actionId);
      if (def?.resolveTarget && p.target) {
        const now = await def.resolveTarget(p.args, actionCtx(p.surface, p.prompt));
        if (!now || now.key !== p.target.key) {
          const outcome: Outcome = { kind: "error", msg: `Stopped — what “${def.label}” was aimed at (${p.target.summary}) changed while I waited for your answer, so nothing was run.` };
          toast(outcome.msg, 4000, { important: true });
          return { kind: "ran", actionId: p.actionId, outcome: { ...outcome, surfaced: true } };
        }
      }
      const outcome = await runAction(k, p.actionId, { ...p.args, confirm: true }, { surface: p.surface, prompt: p.prompt });
      return { kind: "ran", actionId: p.actionId, outcome };
    }
    if (NO.test(t)) {
      pending = null;
      toast(CANCELLED, 3500);
      return { kind: "cancelled", message: CANCELLED };
    }
    pending = null; // anything else is a new prompt; the staged act is dropped
    return null;
  }
  if (NO.test(t) && CANCEL_PHRASES.test(t)) {
    pending = null;
    toast(CANCELLED, 3500);
    return { kind: "cancelled", message: CANCELLED };
  }
  pending = null;
  if (p.kind === "args") {
    const args = { ...p.args, [p.missing[0]]: t };
    const rest = p.missing.slice(1);
    if (rest.length > 0) return askArgs(k, p.actionId, args, rest, p.surface, p.prompt);
    return commit(k, p.actionId, args, p.surface, p.prompt);
  }
  const pick = p.options.find((o) => o.toLowerCase() === t.toLowerCase()) ?? p.options.filter((o) => o.toLowerCase().includes(t.toLowerCase()))[0];
  if (!pick) {
    const outcome: Outcome = { kind: "tell", msg: `None of those is “${t}” — nothing was run.` };
    toast(outcome.msg, 3500);
    return { kind: "ran", actionId: p.actionId, outcome: { ...outcome, surfaced: true } };
  }
  return commit(k, p.actionId, { ...p.args, [p.field]: pick }, p.surface, p.prompt);
}

function actionCtx(surface: string, prompt: string) {
  return { surface, prompt, depth: 0, runAction: (id: string, args: Record<string, unknown> = {}) => runAction(kernel!, id, args, { surface, prompt, depth: 1, source: "action" }) };
}

function askArgs(k: Kernel, actionId: string, args: Record<string, unknown>, missing: string[], surface: string, prompt: string): RouteResult {
  const def = k.getAction(actionId);
  const question = `${def?.label ? `${def.label} — what` : "What"} should the ${missing[0]} be?`;
  pending = { kind: "args", actionId, args, missing, surface, prompt };
  return { kind: "asked", actionId, question };
}

/** Checks identifier arguments against the live names; answers a question when one is ambiguous or unknown. */
async function checkIdentifiers(def: ActionSpec, args: Record<string, unknown>, surface: string, prompt: string): Promise<RouteResult | null> {
  for (const [field, prop] of Object.entries(def.inputSchema?.properties ?? {})) {
    const kind = prop["x-identifier"];
    const value = args[field];
    if (!kind || typeof value !== "string" || value.trim() === "") continue;
    const source = identifierSources.get(kind);
    if (!source) continue;
    const names = await source();
    const lower = value.trim().toLowerCase();
    const exact = names.find((n) => n.toLowerCase() === lower);
    if (exact) {
      args[field] = exact;
      continue;
    }
    const near = names.filter((n) => n.toLowerCase().includes(lower) || lower.includes(n.toLowerCase()));
    if (near.length === 1) {
      args[field] = near[0];
      continue;
    }
    const options = (near.length > 0 ? near : names).slice(0, 8);
    pending = { kind: "identifier", actionId: def.id, args, field, options, surface, prompt };
    return {
      kind: "asked",
      actionId: def.id,
      question: near.length > 0 ? `Which ${kind} did you mean — ${options.map((o) => `“${o}”`).join(", ")}?` : `There is no ${kind} called “${value}”. Which one did you mean?`,
      options,
    };
  }
  return null;
}

async function targetOf(def: ActionSpec, args: Record<string, unknown>, surface: string, prompt: string): Promise<ActionTarget | null> {
  try {
    return (await def.resolveTarget?.(args, actionCtx(surface, prompt))) ?? null;
  } catch (e) {
    log.warn(`target of "${def.id}" not resolved: ${e instanceof Error ? e.message : String(e)}`);
    return null;
  }
}

/**
 * Runs an action through the gates: risky acts are staged behind a yes/no, the
 * rest run at once. With `noTarget`, an action whose target cannot be found
 * hands over to it instead of running or refusing.
 */
async function commit(k: Kernel, actionId: string, args: Record<string, unknown>, surface: string, prompt: string, policyGate = false, noTarget?: () => RouteResult): Promise<RouteResult> {
  const def = k.getAction(actionId);
  if (!def) return { kind: "ran", actionId, outcome: await runAction(k, actionId, args, { surface, prompt }) };
  const hasConfirm = def.inputSchema?.properties?.confirm !== undefined;
  if ((isRisky(def) || policyGate) && !hasConfirm && !def.opensReviewSurface) {
    const refused = await def.refusal?.(args);
    if (refused) {
      toast(refused, 3500);
      return { kind: "ran", actionId, outcome: { kind: "tell", msg: refused, surfaced: true } };
    }
    const p: Pending = { kind: "staged", actionId, args, surface, prompt, ready: false, target: null };
    pending = p;
    const target = await targetOf(def, args, surface, prompt);
    if (pending !== p) return { kind: "dropped", reason: "superseded" };
    if (def.resolveTarget && !target) {
      pending = null;
      if (noTarget) return noTarget();
      const outcome: Outcome = { kind: "tell", msg: `I couldn't tell what “${def.label}” should act on, so nothing was changed.` };
      toast(outcome.msg, 3500);
      return { kind: "ran", actionId, outcome: { ...outcome, surfaced: true } };
    }
    p.target = target;
    p.ready = true;
    const question = target?.question ?? (target ? `${def.label}: ${target.summary}? Answer yes to go ahead or no to cancel.` : `${def.label}? Answer yes to go ahead or no to cancel.`);
    return { kind: "staged", actionId, question, options: target?.options ?? ["Yes", "No"] };
  }
  if (noTarget && def.resolveTarget && !(await targetOf(def, args, surface, prompt))) return noTarget();
  return { kind: "ran", actionId, outcome: await runAction(k, actionId, args, { surface, prompt }) };
}

// ---- the agent loop

function toAgent(prompt: string, hint: AgentHint): RouteResult {
  const run = foregroundRunner();
  if (!run) log.warn(`no foreground runner for an agent prompt (${prompt.length} chars, ${hint.reason})`);
  let done: Promise<unknown>;
  try {
    done = Promise.resolve(run ? run(prompt, hint) : undefined);
  } catch (e) {
    done = Promise.reject(e);
  }
  done.catch(() => undefined);
  return { kind: "agent", hint, done };
}

const IMPORT_EXT = "pdf|doc|docx|txt|md|markdown|csv|tsv|ics|xls|xlsx|ppt|pptx|rtf";
const SHORTCUTS: Array<{ reason: string; test: (t: string, ctx: RouteContext) => boolean }> = [
  { reason: "artifact-retry", test: (t, ctx) => /^retry[.!]*$/i.test(t) && (ctx.refs ?? []).some((r) => (r as { kind?: unknown } | null)?.kind === "artifact") },
  { reason: "summarise", test: (t) => /^(?:please\s+)?(?:summari[sz]e|sum up|tl;?dr|give me a summary|write a summary)\b/i.test(t) },
  { reason: "file-import", test: (t) => /\b(?:import|load|open|bring in|read|add|upload|attach|insert)\b/i.test(t) && new RegExp(`@\\S+\\.(?:${IMPORT_EXT})\\b`, "i").test(t) },
  {
    reason: "calendar-removal",
    test: (t) => /\b(?:delete|remove|cancel|clear|drop)\b/i.test(t) && /\b(?:events?|meetings?|appointments?|calendar)\b/i.test(t),
  },
  {
    reason: "photos",
    test: (t, ctx) => ctx.surface === "photos" && /\b(?:people|persons?|faces?|duplicates?|dupes|clean ?up|text in)\b/i.test(t),
  },
  { reason: "long-prompt", test: (t) => (t.length >= LONG_PROMPT_CHARS || wordCount(t) >= LONG_PROMPT_WORDS) && !isCancelWord(t) },
];

const MEMORY_FORGET = /\b(?:forget|don't remember|do not remember|stop remembering)\b/i;
const FORGET_ACTIONS = new Set(["sheet.delete_tab", "resource.memory.remove"]);

function summary(r: DispatchResult): string {
  const d = r.decision;
  const m = d.margin;
  return `route ${d.kind} ${d.primary?.actionId ?? "-"} · conf ${d.confidence.toFixed(2)} m${m >= 0 ? "+" : ""}${m.toFixed(2)} · ${Math.round(d.budget.latencyMs)}ms`;
}

/**
 * The prompt lane: one typed prompt, routed. The bar is cleared on Enter, so
 * a question the lane now waits on is shown here: a prompt never vanishes
 * without an answer, a question or an agent run.
 */
export async function routePrompt(text: string, ctx: RouteContext): Promise<RouteResult> {
  const r = await routeOnce(text, ctx);
  // A question stays up long enough to be read and answered; a yes/no one can be answered on the notice itself.
  if (r.kind === "staged")
    toast(r.question, QUESTION_MS, { important: true, action: { label: "Yes", onClick: () => void routePrompt("yes", { surface: ctx.surface, internal: true }) } });
  else if (r.kind === "asked") toast(r.question, QUESTION_MS, { important: true });
  return r;
}

async function routeOnce(text: string, ctx: RouteContext): Promise<RouteResult> {
  const prompt = text.trim();
  const host = promptLaneHost();
  // An open choice overlay takes "three", "0" or "never mind" before anything is routed.
  if (prompt !== "" && !ctx.internal && host.pickChoice?.(prompt)) return { kind: "settled" };
  if (prompt === "" || isNoisePrompt(prompt)) return { kind: "dropped", reason: "noise" };
  if (!ctx.internal) host.rememberPrompt?.(prompt);

  const off = routerSwitchedOff();
  const k = off ? kernel : await waitReady(READY_WAIT_MS);
  if (!k && !off) {
    toast(STARTING_UP, 3500);
    return { kind: "dropped", reason: "not-ready" };
  }

  const settled = await settle(prompt);
  if (settled) return settled;
  if (host.answerPending?.(prompt)) return { kind: "settled" };

  if (host.isRunActive?.()) {
    if (isCancelWord(prompt)) {
      host.cancelRun?.();
      toast(CANCELLED, 3500);
      return { kind: "cancelled", message: CANCELLED };
    }
    host.enqueue?.(prompt);
    return { kind: "queued" };
  }

  if (ctx.skipQuorin || off || !k) return toAgent(prompt, { reason: ctx.skipQuorin ? "skip-router" : "router-off", topActionIds: [] });
  for (const s of SHORTCUTS) if (s.test(prompt, ctx)) return toAgent(prompt, { reason: s.reason, topActionIds: [] });

  const settings = loadRouterSettings();
  const tier0 = settings.tier0Enabled;
  let r: DispatchResult;
  try {
    r = await k.dispatch(
      { prompt, context: { surface: ctx.surface, selection: ctx.selection, recent: ctx.recent, refs: ctx.refs } },
      {
        tiers: {
          regex: tier0 && settings.quorinRegexEnabled,
          exact: tier0 && settings.quorinRegexEnabled,
          ann: tier0 && settings.quorinAnnEnabled,
          llm: settings.llmRouterEnabled && (settings.quorinLocalLlmEnabled || settings.quorinRemoteLlmEnabled) && wordCount(prompt) <= 7,
        },
      },
    );
  } catch (e) {
    log.warn(`routing failed (${prompt.length} chars): ${e instanceof Error ? e.message : String(e)}`);
    return toAgent(prompt, { reason: "router-error", topActionIds: [] });
  }
  const line = summary(r);
  console.info(line);
  const d = r.decision;
  // Debug builds (or "halm:debug") also trace the runners-up and show the decision over the bar.
  debugTrace(`[router] alternates: ${d.alternates.map((c) => `${c.actionId} ${c.score.toFixed(2)}`).join(", ") || "none"}`);
  debugPromptStats(line);
  const top = d.primary;
  const hint = (reason: string): AgentHint => ({ reason, decisionKind: d.kind, topActionIds: [top, ...d.alternates].filter(Boolean).slice(0, 3).map((c) => c!.actionId) });

  if ((d.kind === "dispatch" || d.kind === "preview") && top) {
    const def = k.getAction(top.actionId)!;
    if (def.generative && top.sources.includes("regex")) return toAgent(prompt, hint("nominate-not-dispatch"));
    if (FORGET_ACTIONS.has(top.actionId) && MEMORY_FORGET.test(prompt)) return toAgent(prompt, hint("memory-forget-veto"));
    // Confirmation must come from the user, never from the router's reading of the prompt.
    const args = { ...top.args };
    delete args.confirm;
    const asked = await checkIdentifiers(def, args, ctx.surface, prompt);
    if (asked) return asked;
    // What the prompt names does not exist for this action: the prompt meant something else.
    const result = await commit(k, top.actionId, args, ctx.surface, prompt, r.policyGate, () => toAgent(prompt, hint("no-target")));
    if (result.kind === "ran") k.setOutcome(r.trace.id, result.outcome.kind);
    else if (result.kind === "staged") k.setOutcome(r.trace.id, "staged");
    return result;
  }
  if (d.kind === "ask" && d.needsArgs?.length && top) {
    const args = { ...top.args };
    delete args.confirm;
    pending = { kind: "args", actionId: top.actionId, args, missing: d.needsArgs, surface: ctx.surface, prompt };
    return { kind: "asked", actionId: top.actionId, question: d.question ?? "one more detail — reply to continue" };
  }
  return toAgent(prompt, hint(d.reason));
}


/**
 * Runs one action directly (menus, palettes, other actions' buttons). Waits
 * for the router to be ready; an unknown id is ignored.
 */
export async function dispatchByActionId(id: string, args: Record<string, unknown> = {}, opts: { prompt?: string; surface?: string } = {}): Promise<Outcome | null> {
  const k = await waitReady(READY_WAIT_MS);
  if (!k) {
    toast(STARTING_UP, 3500);
    return null;
  }
  if (!k.getAction(id)) return null;
  const r = await commit(k, id, { ...args }, opts.surface ?? "*", opts.prompt ?? "");
  if (r.kind === "ran") return r.outcome;
  if (r.kind === "staged") return { kind: "ask", msg: r.question, options: r.options };
  if (r.kind === "asked") return { kind: "ask", msg: r.question, options: r.options };
  return null;
}

// What tests may reset or replace here; they take it from ./lane.test-support.
declare global {
  interface HalmTestSeams {
    "router/lane": { resetRouter: typeof resetRouter; pendingQuestion: typeof pendingQuestion };
  }
}
testSeams("router/lane", { resetRouter, pendingQuestion });
