// A finished agent turn as an outcome: status, result, verdicts before it
// and receipts after it, checked against what the run declared and what
// really happened.

import type { ExportLanding, Landing, LoopResult, TraceEntry } from "../agent/loop";
import type { Deliverable, RunManifest } from "../agent/declaration/manifest";
import { actsPerformed, isSuccessResult } from "../agent/tools/acts";
import { testSeams } from "../core/testSeams";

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
  // a forget that removed nothing is said by the manifest check ("— nothing to forget: …")
  for (const t of okCalls(r.trace)) if (t.call.name === "agent_tools_memory_forget_headed" && !/— nothing (to forget|changed)$/.test(firstLine(t.result))) receipts.push(`— ${firstLine(t.result)}`);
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

/** A page as the landing lines and checks see it. */
export interface LandedPage {
  title: string;
  canvasType: string;
  content?: unknown;
  global?: boolean;
}
export type PageLookup = (pageId: string) => LandedPage | null;

/** The "landed: …" and "exported: …" lines of what a turn left behind. */
export function landedLines(landings: readonly Landing[], exports: readonly ExportLanding[], pageOf: PageLookup = () => null): string[] {
  const out: string[] = [];
  for (const l of landings) {
    const page = l.pageId ? pageOf(l.pageId) : null;
    const surface = page?.canvasType || l.surface;
    const title = page?.title || l.titleHint;
    out.push(`landed: ${l.op} — ${l.detail} (${title ? `${surface} ${title}` : surface})`);
  }
  for (const e of exports) out.push(e.bytes === null ? `exported: ${e.path}` : `exported: ${e.path} (${e.bytes} bytes)`);
  return out;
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
  /** The pages the landings name, for their lines and the checks over them. */
  pageOf?: PageLookup;
  /** The titles of the workspace's global surfaces (Home and the apps with one instance). */
  globalTitles?: () => string[];
  /** Whether the checks over the last landings run (the analytical behaviour setting). */
  analytical?: boolean;
  /** Keeps the visual verdict on the artifact page the run wrote, where its build strip shows it. */
  keepVisual?: (pageId: string, v: { verdict: VisualVerdict; detail: string }) => void;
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

const FORGET_TOOL = "agent_tools_memory_forget_headed";
const EMPTY_FORGET = /— nothing (to forget|changed)$/;
const SERVICE_LIST = "agent_tools_service_list_services_both";
const SERVICE_CALL = "agent_tools_service_call_both";
const WHOLE_REWRITE = /^(replace|rewrite|replace_all|overwrite)$/;
const REFUSED_REPLACE = /refused[^\n]*(replace|rewrite)|(replace|rewrite)[^\n]*refused/i;

const forgetCalls = (trace: readonly TraceEntry[]) => okCalls(trace).filter((t) => t.call.name === FORGET_TOOL);
const inputOf = (t: TraceEntry) => (t.call.input ?? {}) as Record<string, unknown>;

/** Services a listing in this run showed as not connected, as "<id> (<label>)" pairs. */
function unconfiguredServices(trace: readonly TraceEntry[]): Array<{ id: string; label: string }> {
  const out: Array<{ id: string; label: string }> = [];
  for (const t of trace) {
    if (t.call.name !== SERVICE_LIST) continue;
    const lines = t.result.split("\n");
    lines.forEach((l, i) => {
      const m = /^- (\S+) \((.+)\)$/.exec(l);
      if (m && /NOT CONFIGURED/.test(lines[i + 1] ?? "")) out.push({ id: m[1], label: m[2] });
    });
  }
  return out;
}

/** Pages written in full more than once in this run. */
function wholeRewrites(landings: readonly Landing[], pageOf?: PageLookup): Array<{ title: string; n: number }> {
  const per = new Map<string, { title: string; n: number }>();
  for (const l of landings) {
    if (!WHOLE_REWRITE.test(l.op)) continue;
    const k = l.pageId ?? l.titleHint;
    const title = (l.pageId && pageOf?.(l.pageId)?.title) || l.titleHint || "the page";
    const e = per.get(k) ?? { title, n: 0 };
    e.n += 1;
    per.set(k, e);
  }
  return [...per.values()];
}

const quotedTitles = (ls: readonly Landing[], pageOf?: PageLookup) =>
  [...new Set(ls.map((l) => (l.pageId && pageOf?.(l.pageId)?.title) || l.titleHint).filter(Boolean))].map((t) => `"${t}"`).join(", ");

async function checkManifest(r: LoopResult, o: Outcome, ctx: ReconcileContext, manifest: RunManifest): Promise<void> {
  const fg = ctx.lane === "foreground";
  const forgets = forgetCalls(r.trace);
  const emptyForgets = forgets.filter((t) => EMPTY_FORGET.test(firstLine(t.result)));
  const acts = performedKinds(r.trace);
  // a forget that removed nothing did not delete
  if (forgets.length && forgets.length === emptyForgets.length && !okCalls(r.trace).some((t) => t.call.name !== FORGET_TOOL && isWriteLike(t) && actsPerformed(t.call.name, inputOf(t), t.result).includes("delete"))) acts.delete("delete");
  for (const d of manifest.deliverables.filter((x) => x.forbid)) if (acts.has(d.kind)) o.verdicts.push(`⚠ forbidden action occurred: ${d.kind}`);
  const blocking: string[] = [];
  const answerIsQuestion = IS_QUESTION(o.result);
  const drafted = acts.has("draft");
  const landings = r.landings ?? [];
  const declaredSends = manifest.deliverables.filter((d) => !d.forbid && (d.kind === "send" || d.kind === "reply")).length;
  const serviceSends = okCalls(r.trace).filter((t) => /^agent_tools_service_/.test(t.call.name) && actsPerformed(t.call.name, inputOf(t), t.result).includes("send")).length;
  const servedUrls = okCalls(r.trace)
    .filter((t) => t.call.name === SERVICE_CALL || /^agent_tools_service_/.test(t.call.name))
    .map((t) => JSON.stringify(t.call.input ?? {}));
  const unconfigured = unconfiguredServices(r.trace);
  const serviceNote = (d: Deliverable) => {
    const hay = `${d.target ?? ""} ${d.condition ?? ""}`.toLowerCase();
    const s = unconfigured.find((u) => hay.includes(u.id.toLowerCase()) || hay.includes(u.label.toLowerCase()));
    return s ? ` (${s.label} isn't connected — Settings → Integrations)` : "";
  };
  for (const d of manifest.deliverables) {
    if (d.forbid || acts.has(d.kind)) continue;
    const name = targetOf(d);
    const isBlocking = !d.condition && !answerIsQuestion;
    if (d.kind === "write" && (d.target === "new" || d.target?.startsWith("named:"))) {
      // what the run delivered went out through services instead
      if (serviceSends > declaredSends) continue;
      const named = d.target.startsWith("named:") ? d.target.slice(6).trim() : "";
      const text = producedText(r, o, !!ctx.panelReply);
      const min = d.target === "new" ? 200 : 40;
      const enough = !d.condition && Array.from(text).length > min;
      let saveFailed = false;
      if (fg && enough && ctx.originExists && ctx.hostComplete) {
        const got = await ctx.hostComplete(titleFor(d, text), text).catch((e: unknown) => `(${e instanceof Error ? e.message : String(e)})`);
        if (!got.trim().startsWith("(")) {
          o.receipts.push(`— declared but not produced by the run: ${name} (host-completed: ${firstLine(got)})`);
          continue;
        }
        saveFailed = true;
      }
      if (!fg && enough) o.receipts.push(`— declared but not produced: ${name} — needs your attention`);
      else if (named)
        o.verdicts.push(
          !enough && !saveFailed
            ? `⚠ Nothing was written to "${named}" — the run finished without producing any content to save. Try again, or paste the source into the doc first.`
            : `⚠ "${named}" was not created — the generated content could not be saved to a doc.`,
        );
      else o.receipts.push(`— declared but not produced: ${name}${cond(d)}`);
      if (isBlocking && fg) blocking.push(`${named ? `"${named}"` : "the new document"} was not created${serviceNote(d)}`);
    } else if (d.kind === "write") {
      o.receipts.push(`— declared but not produced: ${name}${cond(d)}`);
    } else if (d.kind === "send" || d.kind === "reply") {
      if (fg && drafted) o.verdicts.push("✉ Not sent yet — the compose card is waiting for your Send (↵ on the empty bar, or Send on the card).");
      else o.receipts.push(`— declared but NOT sent: ${name} — needs your action${cond(d)}`);
      if (isBlocking && !fg) blocking.push(`the email to ${d.target || "the recipient"} was not sent${serviceNote(d)}`);
    } else if (d.kind === "save") {
      const url = /^https?:\/\//.test(d.target ?? "") ? d.target! : null;
      if (url && servedUrls.some((u) => u.includes(url))) continue;
      o.receipts.push(`— declared but not produced: ${name}${cond(d)}`);
      if (isBlocking && fg) blocking.push(`${d.target || "the file"} was not saved${serviceNote(d)}`);
    } else if (d.kind === "memory") {
      o.receipts.push(`— declared but not produced: ${name}${cond(d)}`);
      if (isBlocking) blocking.push(`${d.target || "the note"} was not saved to memory`);
    } else if (d.kind === "delete") {
      const memoryTarget = /memory/i.test(d.target ?? "") || forgets.length > 0;
      if (memoryTarget && emptyForgets.length) for (const t of emptyForgets) o.receipts.push(`— nothing to forget: ${forgetWhat(t)}`);
      else if (memoryTarget && CLAIMS_FORGET.test(o.result)) o.receipts.push("— nothing was forgotten — no forget ran; memory is unchanged");
      else o.receipts.push(`— declared but NOT deleted: ${name} — needs your action${cond(d)}`);
      if (isBlocking && memoryTarget) blocking.push(`${d.target && !/^memory$/i.test(d.target) ? d.target : "the memory"} was not forgotten`);
    }
  }
  // repeated writes and writes elsewhere than declared
  const writesPerTarget = new Map<string, number>();
  for (const d of manifest.deliverables) if (d.kind === "write" && !d.forbid) writesPerTarget.set(d.target ?? "", (writesPerTarget.get(d.target ?? "") ?? 0) + 1);
  const refusedReplace = r.trace.filter((t) => !isSuccessResult(t.result) && REFUSED_REPLACE.test(t.result)).length;
  if ([...writesPerTarget.values()].some((n) => n >= 2) && refusedReplace >= 1) {
    const pages = quotedTitles(landings, ctx.pageOf) || [...writesPerTarget.keys()].join(", ");
    o.verdicts.push(`⚠ several writes were declared to one target while a repeated whole-document replace was refused — check ${pages}`);
  }
  for (const w of wholeRewrites(landings, ctx.pageOf))
    if (w.n > 1) o.verdicts.push(`⚠ ${w.title} was rewritten in full ${w.n} times during this run — only the last version is kept; check that nothing earlier was lost.`);
  const creates = landings.filter((l) => l.op === "create" || l.op === "duplicate");
  const edits = landings.filter((l) => l.op !== "create" && l.op !== "duplicate");
  const declares = (t: string) => manifest.deliverables.some((d) => d.kind === "write" && !d.forbid && d.target === t);
  if (declares("active") && creates.length && !edits.length) o.verdicts.push(`⚠ this run was to write the open page but only created new pages: ${quotedTitles(creates, ctx.pageOf)}`);
  if (declares("new") && edits.length && !creates.length) o.verdicts.push(`⚠ this run was to write a new document but only edited existing pages: ${quotedTitles(edits, ctx.pageOf)}`);
  const limitStop = r.stoppedReason === "max_iterations" || r.stoppedReason === "budget_exceeded" || r.stoppedReason === "spend_cap_reached";
  const counted = fg ? blocking : blocking.filter((b) => / was not (sent|saved to memory|forgotten)/.test(b));
  if (counted.length && !(ctx.lane === "background" && limitStop)) {
    o.status = "failed";
    o.verdicts.push(`⚠ not done — ${counted.join("; ")}`);
    o.error = "declared deliverable not produced";
  }
}

const CLAIMS_FORGET = /\b(forgot|forgotten|removed from (your )?memory|deleted from (your )?memory|erased)\b/i;
const forgetWhat = (t: TraceEntry) => {
  const i = inputOf(t);
  const file = typeof i.file === "string" ? i.file : "";
  const match = typeof i.match === "string" && i.match ? ` matching "${i.match}"` : "";
  return `${file || "memory"}${match}`;
};

/** Characters of document content the run's successful writes carried. */
export function writtenChars(trace: readonly TraceEntry[]): number {
  let n = 0;
  for (const t of okCalls(trace)) {
    if (!LANDING.test(t.call.name) && !isWriteLike(t)) continue;
    const i = inputOf(t);
    for (const k of ["content", "markdown", "text", "body"]) if (typeof i[k] === "string") n += Array.from(i[k] as string).length;
  }
  return n;
}

/** The declared write and save deliverables (as "kind:target") the run has not performed. */
export function unmetDeliverables(trace: readonly TraceEntry[], deliverables: readonly Deliverable[]): string[] {
  const acts = performedKinds(trace);
  return deliverables.filter((d) => !d.forbid && !d.condition && (d.kind === "write" || d.kind === "save") && !acts.has(d.kind)).map(targetOf);
}

/** Checks a finished turn against its manifest and what landed. */
export async function reconcile(r: LoopResult, base: Outcome, ctx: ReconcileContext): Promise<Outcome> {
  const o: Outcome = { ...base, verdicts: [...base.verdicts], receipts: [...base.receipts], landed: [...(ctx.landed ?? [])] };
  const skipChecks = r.stoppedReason === "aborted" || r.stoppedReason === "ask";
  const fg = ctx.lane === "foreground";
  if (!o.landed.length && (r.landings?.length || r.exports?.length)) o.landed = landedLines(r.landings ?? [], r.exports ?? [], ctx.pageOf);
  if (!skipChecks && ctx.manifest) {
    try {
      await checkManifest(r, o, ctx, ctx.manifest);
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
  if (!skipChecks && ctx.analytical !== false && r.landings?.length) {
    const a = o.verification.analytical;
    const found = landingChecks(r.landings, { aimedSurface: ctx.aimedSurface, pageOf: ctx.pageOf, answer: o.result, globalTitles: ctx.globalTitles?.() });
    a.checks += found.checks;
    a.failed.push(...found.failed);
    for (const [k, n] of Object.entries(found.counted)) a.counted[k] = (a.counted[k] ?? 0) + n;
    if (found.failed.length) o.verdicts.push(`⚠ verify: ${found.failed[0]}`);
  }
  const visual = skipChecks ? null : visualVerdictOf(r);
  if (visual) {
    o.verification.visual = visual;
    o.verdicts.push(visualLine(visual));
    const artifact = lastArtifactWritten(r.landings ?? [], ctx.pageOf);
    // before the durable probe, whose save then carries the verdict with the page
    if (artifact && ctx.keepVisual) {
      try {
        ctx.keepVisual(artifact, visual);
      } catch (e) {
        console.warn("[reconcile] the visual verdict was not kept on its page:", e instanceof Error ? e.message : String(e));
      }
    }
  }
  const lastWritten = [...(r.landings ?? [])].reverse().find((l) => l.pageId && l.op !== "delete" && (!ctx.pageOf || ctx.pageOf(l.pageId)?.global !== true));
  const written = lastWritten?.pageId ?? r.binding?.pageId ?? null;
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

// ---- checks over what landed

/** How many of the latest landings the checks look at. */
export const CHECKED_LANDINGS = 8;
const FORMULA_ERROR = /^#(REF!|DIV\/0!|VALUE!|NAME\?|N\/A|NUM!|NULL!|SPILL!|CALC!)$/;
const CONTENT_SURFACES = new Set(["doc", "sheet", "slides"]);
const AMBIENT = /^agent_tools_canvas_context_/;
const CLAIMED_FONT = /(?:font(?:\s*size)?|type(?:\s*size)?|text)[^.\n]{0,40}?\b(\d{1,3}(?:\.\d+)?)\s*(?:px|pt|points?)\b|\b(\d{1,3}(?:\.\d+)?)\s*(?:px|pt|-point|point)\s+(?:font|type|text|size)/gi;

function numbersUnder(v: unknown, key: string, out: Set<number>, depth = 0): Set<number> {
  if (depth > 40 || !v || typeof v !== "object") return out;
  for (const [k, x] of Object.entries(v as Record<string, unknown>)) {
    if (k === key && typeof x === "number") out.add(x);
    else if (x && typeof x === "object") numbersUnder(x, key, out, depth + 1);
  }
  return out;
}

function formulaErrors(v: unknown, depth = 0): number {
  if (depth > 40) return 0;
  if (typeof v === "string") return FORMULA_ERROR.test(v.trim()) ? 1 : 0;
  if (!v || typeof v !== "object") return 0;
  let n = 0;
  for (const x of Object.values(v as Record<string, unknown>)) n += formulaErrors(x, depth + 1);
  return n;
}

/** The font sizes a reply says it gave slide text. */
function claimedFontSizes(text: string): number[] {
  const out = new Set<number>();
  for (const m of text.matchAll(CLAIMED_FONT)) out.add(Number(m[1] ?? m[2]));
  return [...out].filter((n) => n > 0);
}

export interface LandingFindings {
  checks: number;
  failed: string[];
  counted: Record<string, number>;
}

/** Failures and counts over the latest landings of a run: what it did to global surfaces, where it wrote, what its reply claims. */
function landingChecks(all: readonly Landing[], o: { aimedSurface?: string; pageOf?: PageLookup; answer: string; globalTitles?: readonly string[] }): LandingFindings {
  const landings = all.slice(-CHECKED_LANDINGS);
  const pageOf = o.pageOf ?? (() => null);
  const out: LandingFindings = { checks: 0, failed: [], counted: {} };
  const count = (k: string) => (out.counted[k] = (out.counted[k] ?? 0) + 1);
  const aimed = o.aimedSurface && CONTENT_SURFACES.has(o.aimedSurface) ? o.aimedSurface : null;
  const titles = new Map<string, number>();
  for (const l of landings) {
    out.checks += 1;
    const page = l.pageId ? pageOf(l.pageId) : null;
    const title = page?.title || l.titleHint || "the page";
    const globalNamed = (o.globalTitles ?? []).find((g) => g.trim().toLowerCase() === title.replace(/ \((copy|\d+)\)$/, "").trim().toLowerCase());
    if ((l.op === "duplicate" || l.op === "create") && !page?.global && globalNamed) out.failed.push(`the run created a copy of the global surface "${globalNamed}", which has exactly one instance`);
    else if (l.op === "duplicate" && page?.global) out.failed.push(`the run created a copy of the global surface "${title.replace(/ \(copy\)$/, "")}", which has exactly one instance`);
    else if (l.op === "delete" && page?.global) out.failed.push(`the run deleted the global surface "${title}"`);
    const surface = page?.canvasType || l.surface;
    if (aimed && CONTENT_SURFACES.has(surface) && surface !== aimed) {
      if (AMBIENT.test(l.tool)) out.failed.push(`an ambient write landed on a ${surface} while the run was aimed at a ${aimed}`);
      else count("off-aim explicit write");
    }
    if (l.op === "create") {
      const key = title.trim().toLowerCase();
      titles.set(key, (titles.get(key) ?? 0) + 1);
      if ((titles.get(key) ?? 0) > 1) count("duplicate-title create");
    }
    if (WHOLE_REWRITE.test(l.op)) count("whole-page rewrite");
    if (surface === "sheet" && page?.content !== undefined) {
      const n = formulaErrors(page.content);
      if (n) out.failed.push(`the sheet "${title}" shows ${n} formula error(s)`);
    }
  }
  const claimed = claimedFontSizes(o.answer);
  const decks = [...new Set(landings.filter((l) => l.pageId && (pageOf(l.pageId)?.canvasType ?? l.surface) === "slides").map((l) => l.pageId!))];
  if (claimed.length && decks.length) {
    out.checks += 1;
    const held = new Set<number>();
    for (const id of decks) numbersUnder(pageOf(id)?.content, "fontSize", held);
    const missing = claimed.filter((n) => !held.has(n));
    if (missing.length) {
      const names = decks.map((id) => `"${pageOf(id)?.title ?? id}"`).join(", ");
      out.failed.push(`the reply claims a slide font size of ${missing.join(", ")}px, but the deck ${names} holds no text at that size`);
    }
  }
  return out;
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

/** The artifact page a run wrote last (not one it deleted), which its verify step looked at. */
function lastArtifactWritten(landings: readonly Landing[], pageOf?: PageLookup): string | null {
  for (let i = landings.length - 1; i >= 0; i--) {
    const l = landings[i]!;
    if (!l.pageId || l.op === "delete") continue;
    if ((pageOf?.(l.pageId)?.canvasType ?? l.surface) === "artifact") return l.pageId;
  }
  return null;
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

// What tests may reach here; they take it from ./outcome.test-support.
declare global {
  interface HalmTestSeams {
    "prompt/outcome": { claimedFontSizes: typeof claimedFontSizes };
  }
}
testSeams("prompt/outcome", { claimedFontSizes });
