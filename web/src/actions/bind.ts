// A plug-in function as a router action's handler.

import { acted, fail, type Outcome } from "../core/actionBus";
import type { Effect } from "../router";
import { dispatchFunction, pluginOfFunction } from "./registry";

export interface BindContext {
  prompt?: string;
  /** The routed action's effects: destructive or spending ones never recover arguments. */
  effects?: Effect[];
  /** The page the prompt was given over (the overlay's base frame). */
  frame?: unknown;
  runId?: string | null;
}

/** Opens an overlay plug-in on the stack; installed by the shell. */
let overlayOpener: ((pluginId: string, state: unknown, baseFrame: unknown, runId: string | null) => void) | null = null;
export const setOverlayOpener = (f: typeof overlayOpener) => void (overlayOpener = f);

/** An overlay awaiting acceptance: what its confirm button does ("add to calendar") and how to confirm, as that button does. */
export interface OverlayAccept {
  action: string;
  confirm(): void;
}

/** The top overlay, when it awaits acceptance; the shell keeps the hook on the overlay's entry. */
export interface AwaitingOverlay {
  top(): OverlayAccept | null;
  /** Closes the top overlay when it is the one awaiting acceptance. */
  close(): void;
  subscribe(f: () => void): () => void;
}

const noAwaitingOverlay: AwaitingOverlay = { top: () => null, close: () => {}, subscribe: () => () => {} };
let awaiting = noAwaitingOverlay;
export const setAwaitingOverlay = (a: AwaitingOverlay | null) => void (awaiting = a ?? noAwaitingOverlay);
export const awaitingOverlay = (): AwaitingOverlay => awaiting;

const risky = (effects: Effect[] = []) => effects.some((e) => e.reversibility === "destructive" || e.kind === "spend");

export function bindFunction(fnId: string) {
  return async (args: Record<string, unknown>, ctx: BindContext = {}): Promise<Outcome> => {
    const plugin = pluginOfFunction(fnId);
    let input = args;
    if (Object.keys(args).length === 0) {
      if (risky(ctx.effects)) {
        // A destructive act never takes what it acts on from a guess at the prompt's words.
        console.warn(`[bindFunction] REFUSED arg recovery for "${fnId}" — the action is destructive or spends`);
      } else if (plugin && ctx.prompt) {
        for (const intent of plugin.intents ?? []) {
          if (intent.functionId !== fnId) continue;
          const m = ctx.prompt.match(intent.pattern);
          if (!m) continue;
          try {
            input = intent.extract(m, ctx.frame);
            break;
          } catch {
            // An extractor that throws is passed over.
          }
        }
      }
    }
    if (plugin?.mode === "overlay") {
      if (!overlayOpener) return fail(`${plugin.label} cannot be opened here.`);
      const state = plugin.prefill ? plugin.prefill(input, ctx.frame) : input;
      overlayOpener(plugin.id, state, ctx.frame ?? null, ctx.runId ?? null);
      return acted(`opened ${plugin.label}`);
    }
    try {
      const r = await dispatchFunction(fnId, input, { triggeredBy: "intent" });
      return acted(r.summary || `ran ${fnId}`);
    } catch (e) {
      return fail(e instanceof Error ? e.message : String(e));
    }
  };
}
