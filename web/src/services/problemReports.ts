// User problem reports and the satisfaction pulse. The context travels with
// the report; the core redacts and queues it.

import { bugReportUser } from "../commands/diagnostics";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { recentLogs } from "./diagnosticsBridge";

export interface LastRun {
  prompt: string;
  status: string;
  durationMs: number;
  target?: string;
}

/** What other areas contribute to a report's context (the agent runtime fills the run parts). */
export interface ProblemContextSources {
  app(): string | undefined;
  pageTitle(): string | undefined;
  lastRun(): LastRun | null;
  queuedCommands(): number;
  recentDecisions(): unknown[];
  lastRunVerification(): { story: unknown; verification: unknown } | null;
}

let sources: ProblemContextSources = {
  app: () => undefined,
  pageTitle: () => undefined,
  lastRun: () => null,
  queuedCommands: () => 0,
  recentDecisions: () => [],
  lastRunVerification: () => null,
};

export function registerProblemContext(s: Partial<ProblemContextSources>): void {
  sources = { ...sources, ...s };
}

export interface ProblemContext {
  app: string;
  pageTitle: string;
  lastRun: LastRun | null;
  queuedCommands: number;
  recentDecisions: unknown[];
  recentLogs: string[];
  lastRunVerification: { story: unknown; verification: unknown } | null;
}

export function collectTelemetry(): ProblemContext {
  const safe = <T>(f: () => T, d: T): T => {
    try {
      return f() ?? d;
    } catch {
      return d;
    }
  };
  const run = safe(sources.lastRun, null);
  return {
    app: safe(sources.app, undefined) ?? "doc",
    pageTitle: safe(sources.pageTitle, undefined) ?? "",
    lastRun: run ? { ...run, prompt: run.prompt.slice(0, 500) } : null,
    queuedCommands: safe(sources.queuedCommands, 0),
    recentDecisions: safe(sources.recentDecisions, []),
    recentLogs: recentLogs(),
    lastRunVerification: safe(sources.lastRunVerification, null),
  };
}

export type BugSource = "menu" | "voice" | "thumbs-up" | "thumbs-down" | "pulse";

/** The message of a report (exported for tests). */
export function bugMessage(source: BugSource, note: string | undefined, ctx: ProblemContext): string {
  const n = note?.trim();
  if (n) return n;
  if (source === "thumbs-up" || source === "thumbs-down") return `${source} on run: ${ctx.lastRun?.prompt ?? "(no run)"}`;
  if (source === "menu") return `bug report via Bug Reporter agent from ${ctx.app} canvas`;
  return `bug report from ${ctx.app} canvas`;
}

export async function fileBug(opts: { source: BugSource; note?: string }): Promise<number | null> {
  const ctx = collectTelemetry();
  try {
    const id = await bugReportUser(
      `user:${opts.source}`,
      bugMessage(opts.source, opts.note, ctx),
      JSON.stringify(ctx),
      opts.source === "pulse" || opts.source === "thumbs-up" ? "low" : "medium",
    );
    toast(opts.source === "thumbs-up" ? "Glad it landed — thanks, noted." : "Filed — thank you. It goes straight to Corvane engineering.", 3000);
    return id;
  } catch (e) {
    toast(`Couldn't file the report: ${errorText(e)}`, 3500);
    return null;
  }
}

export type PulseRating = "great" | "good" | "fine" | "bad";

export async function filePulse(rating: PulseRating): Promise<void> {
  try {
    await bugReportUser("user:pulse", `pulse: ${rating}`, rating === "bad" ? JSON.stringify(collectTelemetry()) : null, rating === "bad" ? "medium" : "low");
    toast(rating === "bad" ? "Noted — and sorry. Engineering sees this." : "Thanks — noted.", 2200);
  } catch {
    // ignored
  }
}
