// The prompt lane: a typed prompt is dropped, settles a question, runs one
// action (at once or after a yes), or goes to the agent loop.

import type { Outcome } from "../core/actionBus";
import { foregroundRunner, type AgentHint } from "./seam";
import type { ActionSpec } from "./types";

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

const actions = new Map<string, ActionSpec>();

export function registerAction(spec: ActionSpec): () => void {
  actions.set(spec.id, spec);
  return () => unregisterAction(spec.id);
}
export function unregisterAction(id: string): void {
  actions.delete(id);
}
export const getAction = (id: string) => actions.get(id);
export const listActions = () => [...actions.values()];

function toAgent(prompt: string, hint: AgentHint): RouteResult {
  const run = foregroundRunner();
  return { kind: "agent", hint, done: Promise.resolve(run ? run(prompt, hint) : undefined) };
}

export async function routePrompt(text: string, ctx: RouteContext): Promise<RouteResult> {
  void ctx;
  return toAgent(text, { reason: "router not ready", topActionIds: [] });
}

export const dispatchUserPrompt = routePrompt;

export async function dispatchByActionId(id: string, args: Record<string, unknown> = {}, opts: { prompt?: string } = {}): Promise<Outcome | null> {
  const a = actions.get(id);
  if (!a?.handler) return null;
  const out = await a.handler(args, { surface: "*", prompt: opts.prompt, depth: 0, runAction: async () => ({ kind: "unhandled" }) });
  return out && "kind" in out ? out : { kind: "acted" };
}
