// The foreground run: a prompt of the bar becomes one agent turn on the
// current page, its outcome is checked, shown on the card and remembered in
// the page's conversation.

import type { ChatMessage, ModelAdapter } from "../ai/types";
import { getActiveAdapter, noAdapterReason } from "../ai/active";
import { useAiSettings } from "../ai/settings";
import { activeCanvas } from "../canvas/active";
import { redactSecrets } from "../core/redact";
import { toast } from "../core/toast";
import { useWorkspaceStore } from "../store/workspaceStore";
import { activityIntake, agentEnd, agentNotice, agentStart, expirePendingForRun, rememberConversationTurn, useAgentActivityCenter } from "../agent/activity";
import { bindQueuedEntry, declareManifest, type DeclarationResult } from "../agent/declaration/declare";
import { fetchableHostNote } from "../agent/declaration/fetchable";
import type { RunManifest } from "../agent/declaration/manifest";
import { landingsOfFailure, registryHost, runAgent, type LoopEvent, type LoopResult, type LoopToolHost, type RunAgentOptions } from "../agent/loop";
import { dispatchTool } from "../agent/tools/dispatch";
import { assertCanvasToolsMatch, toolTablesLoaded } from "../agent/tools/registry";
import { finishRun, type RunReceipt } from "../agent/runJournal";
import { parkAsk, resolveSubmitIdentity, type Relation, type Submit } from "../agent/relation";
import { runStore, type RunStore } from "../agent/runStore";
import { useBehaviorSettings } from "../agent/behavior";
import { workspaceResearchDoor } from "../agent/runtime";
import { dropHeldReply, heldReply, provideReplySurface, type ReplyHolder } from "../agent/replyHolds";
import { appendContext, appendTurn, contextHistory, historyFor, MEMORY_TURNS, type Turn } from "./conversation";
import { baseOutcome, landedLines, OUTCOME_FALLBACK, receiptText, reconcile, SUPERSEDED_ERROR, SUPERSEDED_TEXT, thrownOutcome, type Durable, type Outcome } from "./outcome";
import { answerGoesToPanel, routeReply, untag } from "./replies";
import { noteRunStarted, queuedText } from "./queue";
import { abortActiveRun, endRun, enqueue, newRunId, patchRun, runHoldsLane, setRunAbortController, startRun, usePromptCanvasStore, type RunTarget } from "./store";
import { memoryIndexBlock } from "../memory";
import { systemPromptFor } from "./systemPrompt";
import { durableProbe, globalSurfaceTitles, keepVisualVerdict, ledgerLandingCount, livePage, logRunEnd } from "./runChecks";
import { selectedFilePaths, selectedFilesSentence } from "../files";
import { resolveAttachments } from "./attachments";
import { noteReportShown } from "../doc/agent/report";

export const ANSWER_ALLOWANCE = 16_384;
export const SUMMARY_MIN_CHARS = 200;
export const NO_TOOLS = (name: string) => `Agent mode needs a tool-capable provider; "${name}" doesn't support tools yet. Switch to Anthropic in Settings.`;
export const QUEUED_PAGE_GONE = (prompt: string) => `(failed: the page this queued prompt was bound to no longer exists — "${prompt}" was not run)`;
export const ASK_TARGET = "a question — reply to continue";

export interface ForegroundRequest {
  prompt: string;
  selection?: string | null;
  originPageId?: string | null;
  manifest?: RunManifest | null;
  /** Set when the prompt comes from the queue. */
  queueId?: string;
  routerHint?: string | null;
  /** The run a reply answers. */
  answers?: string | null;
}

export interface ForegroundDeps {
  adapter: () => ModelAdapter | null;
  noAdapterReason: () => string;
  declare: (adapter: ModelAdapter, prompt: string, originPageId: string | null, tools: ReadonlyArray<{ name: string }>) => Promise<DeclarationResult>;
  run: (adapter: ModelAdapter, messages: ChatMessage[], o: RunAgentOptions) => Promise<LoopResult>;
  host: () => LoopToolHost;
  finish: (runId: string, receipt: RunReceipt) => Promise<void>;
  /** Undo/redo phrases, handled without a run; answers whether it took the prompt. */
  history: (prompt: string, pageId: string | null) => boolean;
  hostComplete: (title: string, text: string) => Promise<string>;
  pageExists: (id: string) => boolean;
  currentPageId: () => string | null;
  /** Saves and probes a written page's row (analytical verification). */
  durableCheck?: (pageId: string) => Promise<Durable>;
  now: () => number;
  /** Declares a prompt as it is queued; one that needs a detail is dropped from the queue. */
  declareQueued?: (queueId: string, prompt: string) => void;
  /** The run records the submit identity is resolved against (the app's own unless a test gives one). */
  runs?: () => RunStore;
}

const pageIdNow = () => {
  const s = useWorkspaceStore.getState();
  return s.currentPackId || null;
};

let historyHandler: (prompt: string, pageId: string | null) => boolean = () => false;
/** The shell hands in its undo/redo phrases (they live above this feature). */
export function setHistoryCommandHandler(f: (prompt: string, pageId: string | null) => boolean): void {
  historyHandler = f;
}

export const defaultDeps: ForegroundDeps = {
  adapter: () => getActiveAdapter(),
  noAdapterReason,
  declare: (adapter, prompt, originPageId, tools) =>
    declareManifest(adapter, prompt, { surface: "foreground", originPageId, activeCanvasType: activeCanvas()?.kind ?? null, tools }, { pageText: () => pageHead() }),
  run: runAgent,
  host: registryHost,
  finish: finishRun,
  history: (p, id) => historyHandler(p, id),
  hostComplete: async (title, text) => {
    const r = await dispatchTool("agent_tools_pack_create_headless", { title, markdown: text, navigate: false }, "interactive");
    return typeof r === "string" ? r : JSON.stringify(r);
  },
  pageExists: (id) => !!useWorkspaceStore.getState().packs[id],
  currentPageId: pageIdNow,
  durableCheck: durableProbe,
  now: () => Date.now(),
  declareQueued: (queueId, prompt) => void bindQueuedEntry(queueId, prompt).catch((e) => console.warn(`[prompt] declaring queued prompt ${queueId} failed:`, e instanceof Error ? e.message : String(e))),
};

function pageHead(): string | null {
  try {
    return activeCanvas()?.handle.getText() ?? null;
  } catch {
    return null;
  }
}

const firstLine = (s: string) => s.split("\n")[0] ?? "";
const SUMMARY_ASK = /\b(summari[sz]e|summary|tl;?dr)\b/i;

/** The last foreground outcome, for problem reports. */
let lastOutcome: { runId: string; prompt: string; outcome: Outcome; startedAt: number; endedAt: number } | null = null;
export const lastForegroundOutcome = () => lastOutcome;

const aiStatus = (patch: Partial<{ status: "idle" | "streaming" | "complete" | "error"; streamedText: string; errorMessage: string; isAgentRun: boolean }>) => useAiSettings.setState(patch);

/** Shows the summary view of a narrated summary (the shell opens it). */
let summaryView: (text: string) => void = () => {};
export function setSummaryViewOpener(f: (text: string) => void): void {
  summaryView = f;
}

/** Watches foreground turns (the test bridge's trace). */
export interface ForegroundObserver {
  event(runId: string, e: { type: string; text?: string } | LoopEvent): void;
  running(on: boolean): void;
}

let observer: ForegroundObserver | null = null;
export function setForegroundObserver(o: ForegroundObserver | null): void {
  observer = o;
}

function observe(runId: string, e: { type: string; text?: string } | LoopEvent): void {
  try {
    observer?.event(runId, e);
  } catch {
    // a watcher never stops the run
  }
}

export type ForegroundAnswer = { kind: "queued"; text: string } | { kind: "refused"; text: string } | { kind: "handled" } | { kind: "ran"; runId: string; outcome: Outcome | null };

// The question a run stopped on: its ask (parked in the run records when the
// run has a row there) and the owner of the run's writes, so the reply
// resolves as that run's answer and writes under the same owner.
interface OpenAsk {
  askId: string | null;
  parked: Promise<unknown> | null;
  ownerRunId: string;
}
const ASKS_KEPT = 32;
const openAsks = new Map<string, OpenAsk>();

function keepAsk(runId: string, ask: OpenAsk): void {
  openAsks.set(runId, ask);
  if (openAsks.size > ASKS_KEPT) openAsks.delete(openAsks.keys().next().value as string);
}

function parkRunAsk(runId: string, pageId: string | null, ownerRunId: string, store: RunStore): void {
  const askId = `ask-${runId}`;
  const parked = parkAsk(pageId, runId, askId, store).catch((e) => console.warn(`[prompt] parking the ask of run ${runId} failed:`, e instanceof Error ? e.message : String(e)));
  keepAsk(runId, { askId, parked, ownerRunId });
}

/** Who owns this submit's writes and what it relates to; a reply answers the run that asked. */
async function submitIdentity(runId: string, pageId: string | null, answers: string | null, store: RunStore): Promise<Relation & { ownerRunId: string }> {
  const ask = answers ? openAsks.get(answers) : undefined;
  if (answers) openAsks.delete(answers);
  const submit: Submit = ask?.askId && ask.parked ? { kind: "answer", askId: ask.askId, parked: ask.parked } : { kind: "plain" };
  const identity = await resolveSubmitIdentity(runId, pageId, submit, store);
  if (!answers || identity.relationKind !== "new") return identity;
  // A question asked before the run had a row (the declaration's) is answered all the same.
  return { ...identity, ownerRunId: ask?.ownerRunId ?? answers, relationKind: "answer", relationRunId: answers, relationAskId: ask?.askId ?? null };
}

/** Runs a prompt in the foreground lane, or queues it behind the running one. */
export async function runForeground(req: ForegroundRequest, deps: ForegroundDeps = defaultDeps): Promise<ForegroundAnswer> {
  const prompt = req.prompt.trim();
  const pageId = req.originPageId ?? deps.currentPageId();
  if (!prompt) return { kind: "refused", text: "" };
  if (deps.history(prompt, pageId)) return { kind: "handled" };
  const adapter = deps.adapter();
  if (!adapter) {
    const text = deps.noAdapterReason();
    aiStatus({ status: "error", errorMessage: text });
    return { kind: "refused", text };
  }
  if (!adapter.completeWithTools) {
    const text = NO_TOOLS(adapter.name);
    aiStatus({ status: "error", errorMessage: text });
    return { kind: "refused", text };
  }
  // A canvas whose own tools do not reach the agent would leave it only talking about the page.
  const kind = activeCanvas()?.kind;
  if (kind) {
    const binding = pageId ? { pageId, boundBy: "prompt" } : null;
    const offered = deps.host().menu({ context: "interactive", surface: kind, binding, adapterId: adapter.id, visualVerify: false, forbidKinds: [], memoryTurn: false }).all();
    const mismatch = assertCanvasToolsMatch(kind, offered.map((t) => t.name), kind);
    if (mismatch) {
      aiStatus({ status: "error", errorMessage: mismatch });
      return { kind: "refused", text: mismatch };
    }
  }
  const active = usePromptCanvasStore.getState().active;
  if (runHoldsLane(active) && !req.queueId) {
    const q = enqueue(prompt, pageId, deps.now(), req.manifest ?? null);
    if (!q.ok) {
      aiStatus({ status: "error", errorMessage: q.error });
      toast(q.error, 4000);
      return { kind: "refused", text: q.error };
    }
    toast(queuedText(prompt), 3000);
    if (!req.manifest) deps.declareQueued?.(q.entry.id, prompt);
    return { kind: "queued", text: queuedText(prompt) };
  }
  return runNow(adapter, prompt, pageId, req, deps);
}

async function runNow(adapter: ModelAdapter, prompt: string, pageId: string | null, req: ForegroundRequest, deps: ForegroundDeps): Promise<ForegroundAnswer> {
  supersedeWaiting(deps.now());
  const runId = newRunId(deps.now());
  const startedAt = deps.now();
  const intake = activityIntake(runId);
  observe(runId, { type: "user", text: prompt });
  observer?.running(true);
  const eventsStartIndex = useAgentActivityCenter.getState().agentEvents.length;
  agentStart(prompt, null, runId);
  startRun({ id: runId, prompt, origin: "prompt", originPageId: pageId, eventsStartIndex }, startedAt);
  noteRunStarted(startedAt);
  const ctl = new AbortController();
  setRunAbortController(runId, ctl);
  const releaseSurface = provideReplySurface(runId, () => stillActive(runId));
  aiStatus({ status: "streaming", streamedText: "", errorMessage: "", isAgentRun: true });
  console.info(`[prompt] foreground run ${runId}: prompt of ${Array.from(prompt).length} chars`);
  try {
    const store = (deps.runs ?? runStore)();
    const identity = await submitIdentity(runId, pageId, req.answers ?? null, store);
    const tablesLoading = toolTablesLoaded();
    if (tablesLoading) await tablesLoading;
    const h = deps.host();
    const surface = activeCanvas()?.kind ?? "home";
    const binding = pageId ? { pageId, boundBy: "prompt" } : null;
    let manifest: RunManifest | null = req.manifest ?? null;
    let note = "";
    const writesActive = manifest?.deliverables.some((d) => d.kind === "write" && d.target === "active") ?? false;
    if (req.queueId && writesActive && pageId && !deps.pageExists(pageId)) {
      const text = QUEUED_PAGE_GONE(prompt);
      endRun(runId, "failed", { receipt: text, error: firstLine(text) });
      aiStatus({ status: "error", errorMessage: text });
      return { kind: "ran", runId, outcome: null };
    }
    if (!manifest) {
      const tools = h.menu({ context: "interactive", surface, binding, adapterId: adapter.id, visualVerify: false, forbidKinds: [], memoryTurn: false }).all();
      const d = await deps.declare(adapter, prompt, pageId, tools);
      manifest = d.manifest;
      observe(runId, { type: "declared", text: JSON.stringify(manifest) });
      if (d.unresolved.length) {
        const question = d.unresolved[0];
        await remember(pageId, prompt, runId, startedAt, { kind: "ask", reply: question, receipts: [], verdicts: [] });
        keepAsk(runId, { askId: null, parked: null, ownerRunId: identity.ownerRunId });
        patchRun(runId, { status: "awaiting-reply", receipt: question, output: { kind: "text", text: question }, target: { kind: "ask", description: ASK_TARGET } });
        aiStatus({ status: "complete", streamedText: question });
        return { kind: "ran", runId, outcome: null };
      }
      note = fetchableHostNote(d.fetchable);
    }
    const prior = pageId ? await historyFor(pageId, deps.now()) : await contextHistory("agent");
    const history = prior.length ? prior : useAgentActivityCenter.getState().agentConversation.slice(-MEMORY_TURNS).map((m) => ({ role: m.role, content: m.content }) as ChatMessage);
    const messages: ChatMessage[] = [...history, { role: "user", content: note ? `${prompt}\n\n${note}` : prompt }];
    const behaviour = useBehaviorSettings.getState();
    const emit = (e: LoopEvent) => {
      intake(e as unknown as Record<string, unknown>);
      observe(runId, e);
      if (e.type === "text") aiStatus({ streamedText: useAiSettings.getState().streamedText + e.delta });
    };
    let result: LoopResult;
    try {
      result = await deps.run(adapter, messages, {
        system: systemPromptFor({ surface, pageId, nearby: pageHead(), routerHint: req.routerHint ?? null, selection: withSelectedFiles(surface, req.selection ?? null), attachments: await resolveAttachments(prompt), memory: memoryIndexBlock() }),
        context: "interactive",
        host: h,
        binding,
        surface,
        surfaceLabel: surface,
        signal: ctl.signal,
        maxTokens: ANSWER_ALLOWANCE,
        journal: {
          runId,
          prompt,
          surface: "foreground",
          pageId,
          manifest,
          relation: identity.relationKind,
          relationRunId: identity.relationRunId,
          relationNodeId: identity.relationNodeId,
          relationAskId: identity.relationAskId,
          trigger: identity.trigger,
          ownerRunId: identity.ownerRunId,
          planVersion: identity.planVersion ?? null,
        },
        onEvent: emit,
        verify: { visual: behaviour.visual && behaviour.visualScope !== "bg" },
        researchRunDoor: workspaceResearchDoor("prompt"),
        notify: (text) => {
          toast(text);
          agentNotice(runId, text);
        },
      });
    } catch (e) {
      const error = redactSecrets(e instanceof Error && e.message ? e.message : typeof e === "string" && e ? e : "Agent loop failed");
      observe(runId, { type: "error", text: error });
      const left = landingsOfFailure(e);
      const o = thrownOutcome(error, landedLines(left.landings, left.exports, livePage));
      await finishSafely(deps, runId, o);
      logRunEnd(runId, o, 0, false);
      endRun(runId, "failed", { receipt: receiptText(o), error: o.status === "completed_with_gaps" ? `done with gaps — ${error}` : error });
      aiStatus({ status: "error", errorMessage: error });
      await remember(pageId, prompt, runId, startedAt, routeReply("prompt", { kind: "thrown", message: error }));
      return { kind: "ran", runId, outcome: o };
    }
    observe(runId, { type: "stop", text: result.stoppedReason });
    if (result.stoppedReason === "ask") parkRunAsk(runId, pageId, identity.ownerRunId, store);
    if (result.stoppedReason === "ask" && result.question) observe(runId, { type: "question", text: result.question });
    else if (result.text) observe(runId, { type: "answer", text: result.text });
    const base = baseOutcome(result, { adapterName: adapter.name });
    const panel = answerGoesToPanel(prompt, result.text ?? "");
    const o = await reconcile(result, base, {
      lane: "foreground",
      manifest,
      originExists: pageId ? deps.pageExists(pageId) : false,
      hostComplete: deps.hostComplete,
      panelReply: panel,
      aimedSurface: surface,
      durableCheck: behaviour.analytical ? deps.durableCheck : undefined,
      analytical: behaviour.analytical,
      pageOf: livePage,
      globalTitles: globalSurfaceTitles,
      ledgerLandings: await ledgerLandingCount(runId, store),
      keepVisual: keepVisualVerdict(runId),
    });
    logRunEnd(runId, o, result.trace.length, usePromptCanvasStore.getState().active?.status === "awaiting-accept");
    lastOutcome = { runId, prompt, outcome: o, startedAt, endedAt: deps.now() };
    if (result.stoppedReason !== "suspended") await finishSafely(deps, runId, o);
    if (result.stoppedReason === "aborted") {
      // A superseded run ends after the run that took its place began: the bar's status is that run's.
      if (stillActive(runId)) aiStatus({ status: "idle", streamedText: "" });
      const reason = (result.abortReason ?? "cancelled") as "cancelled" | "watchdog" | "superseded";
      await remember(pageId, prompt, runId, startedAt, routeReply("prompt", { kind: "aborted", reason }));
      // A run the user cancelled was already closed by the cancel, with its own text.
      if (usePromptCanvasStore.getState().active?.status !== "discarded") endRun(runId, "discarded", { receipt: o.result });
      dropHeldReply(runId);
      return { kind: "ran", runId, outcome: o };
    }
    const asked = result.stoppedReason === "ask";
    const answer = asked ? (result.question ?? result.text ?? "") : (result.text ?? "");
    await remember(pageId, prompt, runId, startedAt, routeReply("prompt", { kind: "outcome", outcome: o, answer, asked }));
    // A tool put something before the user (an outline to approve): the run waits on it, not on the model.
    const held = heldReply(runId);
    if (held && stillActive(runId)) {
      showHeld(runId, held);
      return { kind: "ran", runId, outcome: o };
    }
    if (asked) {
      const q = answer || o.result;
      patchRun(runId, { status: "awaiting-reply", receipt: q, output: { kind: "text", text: q }, replyOptions: result.options ?? [], target: { kind: "ask", description: ASK_TARGET } });
      aiStatus({ status: "complete", streamedText: q });
      return { kind: "ran", runId, outcome: o };
    }
    const shown = receiptText(o) || OUTCOME_FALLBACK;
    if (o.status !== "completed") {
      endRun(runId, "failed", { receipt: shown, output: { kind: "text", text: shown }, error: firstLine(shown) });
      aiStatus({ status: "error", errorMessage: firstLine(shown), streamedText: shown });
      return { kind: "ran", runId, outcome: o };
    }
    const body = untag(o.result).body;
    const target: RunTarget = targetOf(result) ?? { kind: "answer", description: panel ? "the answer" : ASK_TARGET };
    endRun(runId, "accepted", { receipt: shown, output: { kind: "text", text: [...o.verdicts, body, ...o.receipts].filter(Boolean).join("\n") }, target });
    usePromptCanvasStore.setState({ threadOpen: true });
    aiStatus({ status: "complete", streamedText: body });
    if (SUMMARY_ASK.test(prompt) && Array.from(body).length > SUMMARY_MIN_CHARS && !result.trace.some((t) => /render/.test(t.call.name))) {
      summaryView(body);
      noteReportShown(body);
    }
    return { kind: "ran", runId, outcome: o };
  } catch (e) {
    // Anything outside the loop that throws (the declaration, the history) still ends the run visibly.
    const error = redactSecrets(e instanceof Error && e.message ? e.message : String(e) || "Agent loop failed");
    console.warn(`[prompt] foreground run ${runId} failed before its loop finished: ${error}`);
    const o = thrownOutcome(error, []);
    await finishSafely(deps, runId, o);
    logRunEnd(runId, o, 0, false);
    endRun(runId, "failed", { receipt: receiptText(o), error });
    aiStatus({ status: "error", errorMessage: error });
    return { kind: "ran", runId, outcome: o };
  } finally {
    releaseSurface();
    if (stillActive(runId)) observer?.running(false);
    setRunAbortController(runId, null);
    expirePendingForRun(runId);
    agentEnd(runId);
  }
}

const stillActive = (runId: string) => usePromptCanvasStore.getState().active?.id === runId;

/**
 * A run taking the lane from one whose confirmation waits: the confirmation
 * expires without running, and the waiting run is aborted as superseded (its
 * loop then records the superseded reply).
 */
function supersedeWaiting(now: number): void {
  const a = usePromptCanvasStore.getState().active;
  if (!a || a.status !== "awaiting-accept") return;
  abortActiveRun("superseded");
  expirePendingForRun(a.id);
  endRun(a.id, "discarded", { receipt: SUPERSEDED_TEXT, error: SUPERSEDED_ERROR }, now);
}

/** What the run did, for the card's target line. */
function targetOf(r: LoopResult): RunTarget | null {
  for (const t of [...r.trace].reverse()) {
    if (!t.ok) continue;
    const n = t.call.name;
    if (/email_send|email_draft/.test(n)) return { kind: "email", description: "an email" };
    if (n.includes("__")) return { kind: "mcp", description: n };
    if (/pack_create|create_slide_deck|doc_create/.test(n)) return { kind: "page-new", description: "a new page" };
    if (/^agent_tools_(doc|mutate|sheet|slides|canvas_context)_/.test(n)) return { kind: "doc", description: "this page" };
  }
  return null;
}

async function finishSafely(deps: ForegroundDeps, runId: string, o: Outcome): Promise<void> {
  try {
    await deps.finish(runId, { status: o.status, stoppedReason: o.stoppedReason, receipt: receiptText(o), error: o.error, verification: o.verification ?? null });
  } catch (e) {
    console.warn("[reconcile] journal finishRun failed — outcome unaffected:", e instanceof Error ? e.message : String(e));
  }
}

async function remember(pageId: string | null, prompt: string, runId: string, startedAt: number, turn: Turn | null): Promise<void> {
  if (!turn) return;
  // the recent turns in memory carry a conversation on where a page has none of its own
  rememberConversationTurn("user", prompt);
  rememberConversationTurn("assistant", turn.reply);
  try {
    if (pageId) await appendTurn(pageId, { prompt, runId, startedAt, turn });
    else await appendContext("agent", prompt, turn.reply);
  } catch (e) {
    console.warn("[conversationCache] could not remember the turn:", e instanceof Error ? e.message : String(e));
  }
  usePromptCanvasStore.setState((s) => ({ transcriptRev: s.transcriptRev + 1, pageHasConversation: true }));
}

// ---- a run waiting on what a tool put before the user

const holdTimers = new Map<string, ReturnType<typeof setTimeout>>();

function showHeld(runId: string, held: ReplyHolder, step?: { text: string; options?: string[] }): void {
  const text = step?.text ?? held.text();
  patchRun(runId, { status: "awaiting-reply", receipt: text, output: { kind: "text", text }, replyOptions: step?.options ?? held.options(), target: { kind: "ask", description: ASK_TARGET } });
  aiStatus({ status: "complete", streamedText: text });
  armHoldExpiry(runId, held);
}

function endHeld(runId: string, held: ReplyHolder, status: "accepted" | "failed" | "discarded", text: string): void {
  clearTimeout(holdTimers.get(runId));
  holdTimers.delete(runId);
  dropHeldReply(runId, held);
  endRun(runId, status, { receipt: text, output: { kind: "text", text }, replyOptions: [], ...(status === "failed" ? { error: firstLine(text) } : {}) });
  aiStatus(status === "failed" ? { status: "error", errorMessage: firstLine(text) } : { status: "complete", streamedText: text });
}

/** An unanswered hold lapses at its time; the waiting run ends saying so. */
function armHoldExpiry(runId: string, held: ReplyHolder): void {
  clearTimeout(holdTimers.get(runId));
  holdTimers.set(
    runId,
    setTimeout(() => {
      holdTimers.delete(runId);
      if (heldReply(runId) !== held) return;
      const a = usePromptCanvasStore.getState().active;
      if (a?.id === runId && a.status === "awaiting-reply") endHeld(runId, held, "discarded", held.expiredText);
      else dropHeldReply(runId, held);
    }, Math.max(0, held.expiresAt() - Date.now())),
  );
}

/** The user's reply to a hold: it decides; the model is not asked. */
async function answerHeld(run: { id: string; originPageId: string | null }, held: ReplyHolder, text: string): Promise<ForegroundAnswer> {
  const runId = run.id;
  if (Date.now() >= held.expiresAt()) {
    endHeld(runId, held, "discarded", held.expiredText);
    return { kind: "handled" };
  }
  // Cancelled while it works, the run was closed by the cancel and keeps that end.
  const closed = () => !stillActive(runId) || usePromptCanvasStore.getState().active?.status === "discarded";
  const ctl = new AbortController();
  setRunAbortController(runId, ctl);
  patchRun(runId, { status: "running", replyOptions: [] });
  aiStatus({ status: "streaming", streamedText: "", errorMessage: "" });
  try {
    const step = await held.reply(text, {
      progress: (line) => {
        if (stillActive(runId)) patchRun(runId, { receipt: line, output: { kind: "text", text: line } });
      },
      signal: ctl.signal,
    });
    if (closed()) dropHeldReply(runId, held);
    else if (step.wait) showHeld(runId, held, step);
    else {
      endHeld(runId, held, "accepted", step.text);
      // The outcome stays readable in the page's conversation once the card closes.
      await remember(run.originPageId, text, runId, Date.now(), { kind: "reply", reply: step.text, receipts: [], verdicts: [] });
      usePromptCanvasStore.setState({ threadOpen: true });
    }
  } catch (e) {
    const error = redactSecrets(e instanceof Error && e.message ? e.message : String(e));
    if (closed()) dropHeldReply(runId, held);
    else endHeld(runId, held, "failed", error);
  } finally {
    setRunAbortController(runId, null);
  }
  return { kind: "handled" };
}

/** What a surface's own model call answered through the lane. */
export type LaneAnswer = { kind: "answered"; runId: string; text: string } | { kind: "busy" } | { kind: "cancelled" } | { kind: "failed"; error: string };

export const LANE_BUSY = "A run is still working — wait for it, or say \"cancel\".";

/**
 * An answer that a surface gets from the model itself (pictures sent to a
 * vision model, say) goes before the user as every answer of the bar does:
 * the run's card while it works (cancel stops it), then the answer on the
 * page it answered and in that page's conversation.
 */
export async function answerInLane(req: { prompt: string; originPageId?: string | null }, produce: (signal: AbortSignal) => Promise<string>, deps: Pick<ForegroundDeps, "currentPageId" | "now"> = defaultDeps): Promise<LaneAnswer> {
  const a = usePromptCanvasStore.getState().active;
  if (runHoldsLane(a)) return { kind: "busy" };
  const pageId = req.originPageId ?? deps.currentPageId();
  const startedAt = deps.now();
  const runId = newRunId(startedAt);
  startRun({ id: runId, prompt: req.prompt, origin: "tool", originPageId: pageId }, startedAt);
  const ctl = new AbortController();
  setRunAbortController(runId, ctl);
  aiStatus({ status: "streaming", streamedText: "", errorMessage: "" });
  const closed = () => !stillActive(runId) || usePromptCanvasStore.getState().active?.status === "discarded" || ctl.signal.aborted;
  try {
    const text = await produce(ctl.signal);
    if (closed()) return { kind: "cancelled" };
    endRun(runId, "accepted", { receipt: text, output: { kind: "text", text }, target: { kind: "answer", description: "the answer" } }, deps.now());
    aiStatus({ status: "complete", streamedText: text });
    await remember(pageId, req.prompt, runId, startedAt, { kind: "reply", reply: text, receipts: [], verdicts: [] });
    usePromptCanvasStore.setState({ threadOpen: true });
    return { kind: "answered", runId, text };
  } catch (e) {
    if (closed()) return { kind: "cancelled" };
    const error = redactSecrets(e instanceof Error && e.message ? e.message : String(e));
    endRun(runId, "failed", { receipt: error, output: { kind: "text", text: error }, error: firstLine(error) }, deps.now());
    aiStatus({ status: "error", errorMessage: firstLine(error) });
    return { kind: "failed", error };
  } finally {
    setRunAbortController(runId, null);
  }
}

/** While the file browser shows, the files selected in it join the selection text. */
function withSelectedFiles(surface: string, selection: string | null): string | null {
  const paths = surface === "stacks" ? selectedFilePaths() : [];
  if (!paths.length) return selection;
  return [selection, selectedFilesSentence(paths)].filter(Boolean).join("\n\n");
}

/** The typed reply to a run awaiting one: the run ends and the reply continues it (or goes to what the run holds). */
export function replyToActive(text: string, selection: string | null, deps: ForegroundDeps = defaultDeps): Promise<ForegroundAnswer> | null {
  const a = usePromptCanvasStore.getState().active;
  if (!a || a.status !== "awaiting-reply") return null;
  const held = heldReply(a.id);
  if (held) return answerHeld(a, held, text);
  endRun(a.id, "accepted");
  return runForeground({ prompt: text, selection, originPageId: a.originPageId, answers: a.id }, deps);
}

/** "cancel", the discard action: stops the run, drops the queue and records the cancellation. */
export function cancelForeground(dropQueue: (reason: "run-cancelled") => void, o: { quiet?: boolean } = {}): boolean {
  const a = usePromptCanvasStore.getState().active;
  const live = !!a && (runHoldsLane(a) || a.status === "awaiting-reply");
  dropQueue("run-cancelled");
  if (!a || !live) return false;
  abortActiveRun("cancelled");
  dropHeldReply(a.id);
  // The aborted loop leaves no reply of its own; the cancellation is the reply.
  void remember(a.originPageId, a.prompt, a.id, a.startedAt, routeReply("prompt", { kind: "cancelled" }));
  endRun(a.id, "discarded", { receipt: "Cancelled." });
  aiStatus({ status: "idle", streamedText: "", errorMessage: "" });
  if (!o.quiet) toast("Cancelled.", 2500);
  return true;
}

