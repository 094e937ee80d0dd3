// A finished agent turn as an outcome: status, result, verdicts before it
// and receipts after it, checked against what the run declared and what
// really happened.

import type { LoopResult, TraceEntry } from "../agent/loop";
import type { Deliverable, RunManifest } from "../agent/declaration/manifest";
import { actsPerformed, isSuccessResult } from "../agent/tools/acts";

export type OutcomeStatus = "completed" | "completed_with_gaps" | "failed" | "cancelled" | "spend_cap_reached" | "partial-irreversible" | "suspended";

export interface Outcome {
  status: OutcomeStatus;
  result: string;
  verdicts: string[];
  receipts: string[];
  landed: string[];
  error: string | null;
  producedArtifacts: boolean;
  hasSubstantiveAnswer: boolean;
  stoppedReason: string;
  verification?: RunVerification;
}

export interface RunVerification {
  analytical: { checks: number; failed: string[]; durable: "present" | "absent" | "stalled" | "error" | "skipped"; counted: Record<string, number> };
  visual: { verdict: string; detail: string } | null;
  context: { trace: Array<{ tool: string; keys: string[] }>; traceTotal: number; aimedSurface: string; wroteSurfaces: string[]; binding: "none" | "unbound" | "bound" | "minted" };
}

const TRACE_KEEP = 24;

export const OUTCOME_FALLBACK = "(the agent could not complete this request)";
export const CANCELLED_TEXT = "(cancelled by you)";
export const SUPERSEDED_TEXT = "(cancelled — a new prompt superseded this run while it was waiting for your approval)";
export const SUPERSEDED_ERROR = "superseded by a new prompt while waiting for approval";

/** The text shown and journalled: verdicts, the result, then the receipts. */
export function receiptText(o: Pick<Outcome, "verdicts" | "result" | "receipts">): string {
  return [...o.verdicts, o.result, ...o.receipts].filter((l) => l.trim() !== "").join("\n");
}

// The landing tools: a success of any other tool also counts as having produced something.
const LANDING = /^agent_tools_(doc_|pack_create|mutate_|artifact_|sheet_|slides_|canvas_context_)/;
const EXPORT = "agent_tools_doc_export_both";

const okCalls = (trace: readonly TraceEntry[]) => trace.filter((t) => t.ok && isSuccessResult(t.result));

function producedArtifacts(trace: readonly TraceEntry[]): boolean {
  return okCalls(trace).some((t) => LANDING.test(t.call.name) || t.call.name === EXPORT || !/^agent_tools_/.test(t.call.name) || isWriteLike(t));
}

function isWriteLike(t: TraceEntry): boolean {
  const acts = actsPerformed(t.call.name, (t.call.input ?? {}) as Record<string, unknown>, t.result);
  return acts.some((a) => a === "write" || a === "save" || a === "send" || a === "delete" || a === "memory");
}

const firstLine = (s: string) => s.split("\n")[0] ?? "";
const resultsLine = (trace: readonly TraceEntry[]) =>
  okCalls(trace)
    .map((t) => firstLine(t.result).trim())
    .filter(Boolean)
    .join(" · ");

const SIGN_PREFIXES = ["✓ visually verified", "✓ looked and fixed", "✓ verified", "⚠ verify:", "⚠ render defect reported", "⚠ not done —", "— Forgot from", "— nothing to forget", "— nothing was forgotten"];

/** The model may not write the runtime's own verification signs into its answer. */
export function stripVerificationSigns(text: string): string {
  return text
    .split("\n")
    .filter((l) => !SIGN_PREFIXES.some((p) => l.trimStart().startsWith(p)))
    .join("\n")
    .trim();
}

function abortFallback(reason: string | undefined, message: string | undefined): { text: string; error: string } {
  if (reason === "superseded") return { text: SUPERSEDED_TEXT, error: SUPERSEDED_ERROR };
  if (reason === "watchdog") return { text: `(stopped: ${message ?? "watchdog"})`, error: `stopped by the watchdog — ${message ?? ""}`.trimEnd() };
  return { text: CANCELLED_TEXT, error: "cancelled by the user" };
}

/** The outcome of a loop result before any check. */
export function baseOutcome(r: LoopResult, o: { adapterName?: string; watchdogMessage?: string } = {}): Outcome {
  const text = stripVerificationSigns(r.text ?? "");
  const produced = producedArtifacts(r.trace);
  const receipts: string[] = [];
  for (const t of okCalls(r.trace)) if (t.call.name === "agent_tools_memory_forget_headed") receipts.push(`— ${firstLine(t.result)}`);
  const base = { verdicts: [] as string[], receipts, landed: [] as string[], producedArtifacts: produced, hasSubstantiveAnswer: text !== "", stoppedReason: r.stoppedReason };
  const results = resultsLine(r.trace);
  if (r.stoppedReason === "aborted") {
    const fb = abortFallback(r.abortReason, o.watchdogMessage);
    const result = text || (produced && results ? `⚠ stopped: aborted — ${results}` : fb.text);
    return { ...base, status: "cancelled", result, error: fb.error };
  }
  if (r.stoppedReason === "spend_cap_reached") {
    const s = r.spend ?? { inputTokens: 0, cap: 0 };
    const why = `${s.inputTokens} input tokens ≥ the cap of ${s.cap}`;
    const result = text || (produced && results ? `⚠ stopped: spend cap reached — ${results}` : `(stopped: spend cap reached — ${why}; no further model call)`);
    return { ...base, status: "spend_cap_reached", result, error: `spend cap reached — ${why}` };
  }
  if (text) return { ...base, status: "completed", result: text, error: null };
  if (r.stoppedReason === "ask") return { ...base, status: "completed", result: "(waiting for your reply)", error: null };
  if (r.stoppedReason === "no_tool_support")
    return { ...base, status: "failed", result: `(${o.adapterName ?? "this model"} doesn't support tool calls — switch Intelligent model in Settings → AI Models)`, error: "no tool support" };
  if (produced) {
    const line = r.stoppedReason === "final" ? results : `⚠ stopped: ${r.stoppedReason} — ${results}`;
    return { ...base, status: "completed", result: "", receipts: [...receipts, line], error: null };
  }
  return { ...base, status: "failed", result: `(stopped: ${r.stoppedReason})`, error: `agent loop ended without final answer (${r.stoppedReason})` };
}

/** A turn whose loop threw. */
export function thrownOutcome(error: string, landed: readonly string[]): Outcome {
  const base = { verdicts: [], receipts: [], producedArtifacts: landed.length > 0, hasSubstantiveAnswer: false, stoppedReason: "exception", error };
  if (landed.length) return { ...base, status: "completed_with_gaps", result: `⚠ the run stopped before it could finish — ${error}`, landed: [...landed], receipts: [...landed] };
  return { ...base, status: "failed", result: `(failed: ${error})`, landed: [] };
}

// ---- reconciliation

export interface ReconcileContext {
  lane: "foreground" | "background";
  manifest: RunManifest | null;
  /** Whether the page the run came from still exists. */
  originExists: boolean;
  /** Creates a document from text the run produced but did not save; answers the receipt. */
  hostComplete?: (title: string, text: string) => Promise<string>;
  /** Landings recorded on the run's ledger. */
  ledgerLandings?: number;
  /** Lines of what landed ("landed: …", "exported: …"). */
  landed?: readonly string[];
  /** A prompt door's answer meant for the panel (not to be saved as a document). */
  panelReply?: boolean;
  /** The surface the run was aimed at. */
  aimedSurface?: string;
  /** Saves the workspace and probes the last written page's row; absent when analytical checks are off. */
  durableCheck?: (pageId: string) => Promise<Durable>;
}

export type Durable = "present" | "absent" | "stalled" | "error" | "skipped";

export const STALLED_VERDICT = "⚠ verify: the save lane stalled — the write may not be durable yet; check the workspace before quitting.";
export const ABSENT_VERDICT = "⚠ verify: the write did NOT land durably — its database row is missing. The content on screen is not saved.";

const targetOf = (d: Deliverable) => `${d.kind}:${d.target ?? ""}`.replace(/:$/, "");
const cond = (d: Deliverable) => (d.condition ? ` (condition: ${d.condition})` : "");

function performedKinds(trace: readonly TraceEntry[]): Set<string> {
  const out = new Set<string>();
  for (const t of trace) {
    const skipped = t.result.startsWith("(skipped: duplicate");
    if (!skipped && !(t.ok && isSuccessResult(t.result))) continue;
    for (const a of actsPerformed(t.call.name, (t.call.input ?? {}) as Record<string, unknown>, t.result)) out.add(a);
  }
  return out;
}

/** Text the run wrote to documents, else its answer. */
function producedText(r: LoopResult, o: Outcome, panelReply: boolean): string {
  const written = okCalls(r.trace)
    .filter((t) => LANDING.test(t.call.name))
    .map((t) => {
      const i = (t.call.input ?? {}) as Record<string, unknown>;
      return typeof i.content === "string" ? i.content : typeof i.markdown === "string" ? i.markdown : typeof i.text === "string" ? i.text : "";
    })
    .join("\n")
    .trim();
  if (written) return written;
  if (panelReply || /isn't connected|not connected/i.test(o.result)) return "";
  return o.hasSubstantiveAnswer ? o.result : "";
}

export function titleFor(d: Deliverable, text: string): string {
  const named = d.target?.startsWith("named:") ? d.target.slice(6).trim() : "";
  const heading = /^#{1,6}\s+(.+)$/m.exec(text)?.[1]?.trim() ?? "";
  const first = text.split("\n").find((l) => l.trim() !== "")?.trim() ?? "";
  return Array.from(named || heading || first || "Run output").slice(0, 80).join("");
}

const CLAIMS_WRITE = /\b(i(?:'ve| have)?|has been|have been|was|were|is now)\s+(?:now\s+)?(created|saved|sent|written|added|wrote|drafted)\b|\b(created|saved|sent)\s+(?:the|a|your)\b/i;
const IS_QUESTION = (s: string) => s.trim().endsWith("?");

/** Checks a finished turn against its manifest and what landed. */
export async function reconcile(r: LoopResult, base: Outcome, ctx: ReconcileContext): Promise<Outcome> {
  const o: Outcome = { ...base, verdicts: [...base.verdicts], receipts: [...base.receipts], landed: [...(ctx.landed ?? [])] };
  const skipChecks = r.stoppedReason === "aborted" || r.stoppedReason === "ask";
  const fg = ctx.lane === "foreground";
  if (!skipChecks && ctx.manifest) {
    try {
      const acts = performedKinds(r.trace);
      const forbidden = ctx.manifest.deliverables.filter((d) => d.forbid);
      for (const d of forbidden) if (acts.has(d.kind)) o.verdicts.push(`⚠ forbidden action occurred: ${d.kind}`);
      const blocking: string[] = [];
      const answerIsQuestion = IS_QUESTION(o.result);
      const drafted = acts.has("draft");
      for (const d of ctx.manifest.deliverables) {
        if (d.forbid || acts.has(d.kind)) continue;
        const name = targetOf(d);
        const isBlocking = !d.condition && !answerIsQuestion;
        if (d.kind === "write" && (d.target === "new" || d.target?.startsWith("named:"))) {
          const text = producedText(r, o, !!ctx.panelReply);
          const min = d.target === "new" ? 200 : 40;
          if (fg && !d.condition && ctx.originExists && Array.from(text).length > min && ctx.hostComplete) {
            const got = await ctx.hostComplete(titleFor(d, text), text);
            o.receipts.push(`— declared but not produced by the run: ${name} (host-completed: ${firstLine(got)})`);
            continue;
          }
          if (!fg) o.receipts.push(`— declared but not produced: ${name} — needs your attention${cond(d)}`);
          else o.receipts.push(`— declared but not produced: ${name}${cond(d)}`);
          if (isBlocking && fg) blocking.push(`${d.target === "new" ? "the new document" : `"${d.target!.slice(6)}"`} was not created`);
        } else if (d.kind === "send" || d.kind === "reply") {
          if (fg && drafted) o.verdicts.push("✉ Not sent yet — the compose card is waiting for your Send (↵ on the empty bar, or Send on the card).");
          else o.receipts.push(`— declared but NOT sent: ${name} — needs your action${cond(d)}`);
          if (isBlocking && !fg) blocking.push(`the email to ${d.target || "the recipient"} was not sent`);
        } else if (d.kind === "save") {
          o.receipts.push(`— declared but not produced: ${name}${cond(d)}`);
          if (isBlocking && fg) blocking.push(`${d.target || "the file"} was not saved`);
        } else if (d.kind === "memory") {
          o.receipts.push(`— declared but not produced: ${name}${cond(d)}`);
          if (isBlocking) blocking.push(`${d.target || "the note"} was not saved to memory`);
        } else if (d.kind === "delete") {
          o.receipts.push(`— declared but NOT deleted: ${name} — needs your action${cond(d)}`);
        }
      }
      const limitStop = r.stoppedReason === "max_iterations" || r.stoppedReason === "budget_exceeded" || r.stoppedReason === "spend_cap_reached";
      if (blocking.length && !(ctx.lane === "background" && limitStop)) {
        o.status = "failed";
        o.verdicts.push(`⚠ not done — ${blocking.join("; ")}`);
        o.error = "declared deliverable not produced";
      }
    } catch (e) {
      console.warn("[reconcile] manifest verification failed — receipt is unverified:", e instanceof Error ? e.message : String(e));
    }
  }
  if (r.trace.some((t) => t.result.startsWith("(this action was already attempted"))) {
    o.status = "partial-irreversible";
    o.verdicts.push("⚠ partly done — an irreversible action was attempted but its outcome is UNKNOWN; verify externally before retrying.");
  }
  const denials = r.trace.filter((t) => t.result.startsWith("(denied: ")).map((t) => t.result.slice("(denied: ".length).replace(/\)$/, ""));
  if (denials.length) {
    o.status = "failed";
    o.verdicts.push(`⛔ denied: ${denials.join("; ")}`);
  }
  if (!skipChecks) {
    const writes = okCalls(r.trace).filter(isWriteLike);
    if ((ctx.ledgerLandings ?? 0) > 0 && writes.length === 0)
      o.verdicts.push(`⚠ verify: the trace shows no successful side effect while ${ctx.ledgerLandings} write landing(s) are on the ledger — the outcome and the ledger contradict`);
    const drafted = performedKinds(r.trace).has("draft");
    if (o.status === "completed" && CLAIMS_WRITE.test(o.result) && writes.length === 0 && !drafted && (ctx.ledgerLandings ?? 0) === 0 && o.landed.length === 0) {
      o.status = "failed";
      o.error = "ghost write-claim: no write behind the reply";
      o.verdicts.push("⚠ verify: the reply says something was created, saved or sent, but this run made no write and nothing was created");
    }
  }
  o.receipts.push(...o.landed.filter((l) => !o.receipts.includes(l)));
  o.verification = verificationOf(r, ctx);
  const visual = skipChecks ? null : visualVerdictOf(r);
  if (visual) {
    o.verification.visual = visual;
    o.verdicts.push(visualLine(visual));
  }
  const written = r.binding?.pageId ?? null;
  if (!skipChecks && ctx.durableCheck && written && okCalls(r.trace).some((t) => isWriteLike(t) && LANDING.test(t.call.name))) {
    let durable: Durable;
    try {
      durable = await ctx.durableCheck(written);
    } catch {
      durable = "error";
    }
    const a = o.verification.analytical;
    a.durable = durable;
    a.checks += 1;
    if (durable === "stalled") {
      a.failed.push("the save lane stalled");
      o.verdicts.push(STALLED_VERDICT);
    } else if (durable === "absent") {
      a.failed.push("the write did not land durably");
      o.verdicts.push(ABSENT_VERDICT);
      if (fg) {
        o.status = "failed";
        o.error = "write did not land durably";
      }
    }
  }
  return o;
}

export type VisualVerdict = "visual-pass" | "visual-fixed" | "visual-flagged" | "visual-refused" | "visual-defect-reported";

const REPORT_TOOL = "verification_report";
const REFUSED_REWRITE = "(verify: vision observations REPORT";

/** What the verify step of a run found, or null when the run had none. */
export function visualVerdictOf(r: Pick<LoopResult, "trace" | "verifyStartIndex">): { verdict: VisualVerdict; detail: string } | null {
  if (r.verifyStartIndex === undefined) return null;
  const step = r.trace.slice(r.verifyStartIndex);
  const reports = step.filter((t) => t.call.name === REPORT_TOOL);
  const accepted = reports.filter((t) => t.ok);
  const notes = (t: TraceEntry | undefined) => {
    const i = (t?.call.input ?? {}) as { notes?: unknown; verdict?: unknown };
    return typeof i.notes === "string" ? i.notes.trim() : "";
  };
  if (!accepted.length) {
    if (reports.length) return { verdict: "visual-refused", detail: firstLine(reports[reports.length - 1].result) };
    return { verdict: "visual-flagged", detail: "no verification_report call — the verify step did not close" };
  }
  const report = accepted[accepted.length - 1];
  const detail = notes(report);
  if (step.some((t) => t.result.startsWith(REFUSED_REWRITE))) return { verdict: "visual-defect-reported", detail };
  if (((report.call.input ?? {}) as { verdict?: unknown }).verdict === "flagged") return { verdict: "visual-flagged", detail };
  const at = step.indexOf(report);
  if (step.some((t, i) => i !== at && t.ok && isSuccessResult(t.result) && isWriteLike(t))) return { verdict: "visual-fixed", detail };
  return { verdict: "visual-pass", detail };
}

/** The verdict line a visual verdict puts before the result. */
export function visualLine(v: { verdict: VisualVerdict; detail: string }): string {
  switch (v.verdict) {
    case "visual-pass":
      return "✓ visually verified (looked at the result)";
    case "visual-fixed":
      return `✓ looked and fixed one visible problem (${v.detail})`;
    case "visual-defect-reported":
      return `⚠ render defect reported — the data verified but the screen disagrees (${v.detail}); content was NOT rewritten`;
    default:
      return `⚠ ${v.verdict}: ${v.detail}`;
  }
}

function surfaceOfTool(name: string): string | null {
  const m = /^agent_tools_(doc|sheet|slides|mutate|pack|artifact|canvas_context)_/.exec(name);
  if (!m) return null;
  return m[1] === "mutate" || m[1] === "pack" ? "doc" : m[1] === "canvas_context" ? "canvas" : m[1];
}

function verificationOf(r: LoopResult, ctx: ReconcileContext): RunVerification {
  const trace = r.trace.map((t) => ({ tool: t.call.name, keys: Object.keys((t.call.input ?? {}) as object) }));
  const wrote = new Set<string>();
  for (const t of okCalls(r.trace)) if (isWriteLike(t)) wrote.add(surfaceOfTool(t.call.name) ?? "other");
  return {
    analytical: { checks: 0, failed: [], durable: "skipped", counted: {} },
    visual: null,
    context: {
      trace: trace.slice(-TRACE_KEEP),
      traceTotal: trace.length,
      aimedSurface: ctx.aimedSurface ?? "unknown",
      wroteSurfaces: [...wrote],
      binding: r.binding ? "bound" : "unbound",
    },
  };
}
