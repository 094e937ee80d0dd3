// The action runner: one action's handler run with its depth guard, its
// answer mapped to an outcome, shown when it should be, and audited.

import type { Outcome } from "../core/actionBus";
import { recordActivity } from "../core/activity";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { localGet } from "../core/storage/local";
import { toast } from "../core/toast";
import { BUILD_MAX_DEPTH, DEFAULT_MAX_DEPTH } from "./constants";
import type { Kernel } from "./kernel";
import { MAX_DEPTH_KEY } from "./settings";
import type { ActionContext, ActionSpec, LegacyOutcome } from "./types";

const log = areaLogger("quorin");

export const UNWIRED = "That command isn't wired up — logged as a bug.";
export const TOO_DEEP = "Stopped — that set off too many chained actions. Try doing the step directly.";
export const LEGACY_FAILED = "That didn't run — it couldn't use that input. Try rephrasing.";
export const UNHANDLED = "Nothing is open here that can do that — open the right canvas and try again.";

/** The chain limit: the local setting, else the build's, else 4. */
export function maxActionDepth(): number {
  for (const raw of [localGet(MAX_DEPTH_KEY), BUILD_MAX_DEPTH]) {
    const v = Number(raw ?? "");
    if (raw && Number.isInteger(v) && v > 0) return v;
  }
  return DEFAULT_MAX_DEPTH;
}

/** Runs a connected source's tool; null when the source is not connected. */
export type SourceToolRunner = (source: string, tool: string, args: Record<string, unknown>) => Promise<Outcome | string> | null;
let sourceRunner: SourceToolRunner | null = null;
export function setSourceToolRunner(fn: SourceToolRunner | null): void {
  sourceRunner = fn;
}

/** An action's answer as an outcome (the older `{ok}` / `{error}` form mapped). */
export function toOutcome(raw: Outcome | LegacyOutcome | void | undefined | string): Outcome {
  if (raw === undefined || raw === null) return { kind: "noop", reason: "no answer" };
  if (typeof raw === "string") return raw.startsWith("(") ? { kind: "error", msg: raw } : { kind: "acted", note: raw };
  if ("kind" in raw) {
    if (raw.kind === "unhandled") return { kind: "tell", msg: UNHANDLED };
    return raw;
  }
  if ("ok" in raw) return raw.ok ? { kind: "acted" } : { kind: "tell", msg: LEGACY_FAILED };
  if ("error" in raw) return { kind: "error", msg: String(raw.error) };
  return { kind: "acted" };
}

const writesOrDeletes = (a: ActionSpec) => (a.effects ?? []).some((e) => e.kind === "write" || e.kind === "delete");

function show(o: Outcome): Outcome {
  if (o.kind === "unhandled" || ("surfaced" in o && o.surfaced)) return o;
  if (o.kind === "tell") toast(o.msg, 3500);
  else if (o.kind === "ask" || o.kind === "error") toast(o.msg, 4000, { important: true });
  else return o;
  return { ...o, surfaced: true };
}

export interface RunOptions {
  surface: string;
  prompt?: string;
  depth?: number;
  /** Who started the run, for the audit ("prompt", "action", "tool" …). */
  source?: string;
}

/** Runs one action's handler (or its source's tool) as a hop of a chain. */
export async function runAction(kernel: Kernel, id: string, args: Record<string, unknown>, o: RunOptions): Promise<Outcome> {
  const started = performance.now();
  const depth = o.depth ?? 0;
  const spec = kernel.getAction(id);
  let out: Outcome;
  if (!spec) {
    log.error(`unwired action "${id}" was asked to run`);
    out = { kind: "error", msg: UNWIRED };
  } else if (depth >= maxActionDepth()) {
    log.warn(`action chain too deep at "${id}" (depth ${depth})`);
    out = { kind: "error", msg: TOO_DEEP };
  } else {
    const ctx: ActionContext = {
      surface: o.surface,
      prompt: o.prompt,
      depth,
      runAction: (next, nextArgs = {}) => runAction(kernel, next, nextArgs, { ...o, depth: depth + 1, source: "action" }),
    };
    try {
      if (spec.handler) out = toOutcome(await spec.handler(args, ctx));
      else {
        const dot = id.indexOf(".");
        const source = id.slice(0, dot);
        const pending = sourceRunner?.(source, id.slice(dot + 1), args) ?? null;
        out = pending === null ? { kind: "error", msg: `"${source}" isn't connected — that tool can't run right now.` } : toOutcome(await pending);
      }
    } catch (e) {
      out = { kind: "error", msg: `"${id}" failed: ${e instanceof Error ? e.message : String(e)}` };
    }
    if (out.kind === "noop" && !out.deliberate && writesOrDeletes(spec)) {
      kernel.undelivered += 1;
      log.warn(`action "${id}" declared a change but answered noop: ${out.reason}`);
      out = { kind: "tell", msg: spec.label ? `Tried to ${spec.label.toLowerCase()} — nothing changed. Logged as a possible bug.` : "Tried that — nothing changed. Logged as a possible bug." };
    }
    kernel.maturity.signal(id, out.kind === "acted" || out.kind === "tell" || (out.kind === "noop" && out.deliberate === true), o.surface);
  }
  out = show(out);
  recordActivity({
    label: `action.${id}`,
    source: o.source ?? "prompt",
    latencyMs: Math.round(performance.now() - started),
    level: out.kind === "error" ? "error" : "info",
    detail: out.kind === "acted" ? (out.note ?? "acted") : out.kind === "noop" ? out.reason : out.kind === "unhandled" ? "unhandled" : out.msg,
  });
  return out;
}
