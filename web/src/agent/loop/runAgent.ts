// One agent turn: the conversation and a tool menu go to the model, tool calls
// come back and are dispatched, their results go back, until the model answers
// without tools or a limit is reached. Tool errors never throw (they are
// results the model reads); model errors are retried once, then thrown.

import { nativeWebSearch } from "../../ai/direct";
import { recordDiagEvent } from "../../core/diagnostics/events";
import { redactSecrets } from "../../core/redact";
import { toast } from "../../core/toast";
import { DEFAULT_CONTEXT_WINDOW, fitRequest } from "../../ai/budget";
import type { AdapterEvent, ChatMessage, FinishReason, MediaBlock, ModelAdapter, ToolCall, ToolDecl, Usage } from "../../ai/types";
import { EffectLedger } from "../effectLedger";
import { journalManifest, journalRound, journalToolEnd, journalToolResult, noteRunActuals, openRun, type RunMeta } from "../runJournal";
import type { RunActuals } from "../runStore";
import { fetchableAskRefusal, fetchableTest } from "../declaration/fetchable";
import { forbiddenKinds as manifestForbids, type RunManifest } from "../declaration/manifest";
import { memorySentence } from "../declaration/declare";
import { ASK_TOOL, FAMILY_LOADER } from "../tools/families";
import {
  CREATE_DOC_TOOL,
  ARTIFACT_PLAN_TOOL,
  MAIL_READ_TOOLS,
  MAIL_SEARCH_TOOL,
  VERIFY_REPORT_TOOL,
  tableHost,
  type DispatchAnswer,
  type LoopMenu,
  type LoopRuntime,
  type LoopToolHost,
  type PageBinding,
  type TurnContext,
} from "./host";
import { TokenLedger } from "./ledger";
import {
  artifactPlanRounds,
  DEFAULT_RUN_INPUT_TOKEN_CAP,
  MODEL_ATTEMPTS,
  VERIFY_EXTRA_ROUNDS,
  VERIFY_ROUNDS,
  cutToolResult,
  errorMessage,
  isRateLimited,
  isRetryable,
  iterationLimit,
  retryDelayMs,
} from "./limits";
import { clockText, contextLine, dateBlock, verifyInstructions } from "./prompt";
import { asksAboutMailContent, CUT_PREVIEW_MARK, unreadMailNote } from "./mailNote";
import { landingsOf, noteLandedOnFailure, withUnrecordedWrites, type ExportLanding, type Landing } from "./landings";
import { readinessReport } from "../../connections/readiness";
import { agentWritesOf } from "../../store/workspaceStore";

export { DEFAULT_RUN_INPUT_TOKEN_CAP };

export type StopReason =
  | "final"
  | "paused"
  | "aborted"
  | "budget_time"
  | "spend_cap_reached"
  | "budget_exceeded"
  | "budget_calls"
  | "max_iterations"
  | "ask"
  | "suspended"
  | "no_tool_support"
  | "exception";

export interface TraceEntry {
  call: ToolCall;
  result: string;
  tookMs: number;
  ok: boolean;
}

/** A trace entry as `tool_end` carries it, with the call's name, input and id alongside for the activity centre. */
export type ToolEndEvent = TraceEntry & { name: string; input: unknown; callId: string };

export interface LoopResult {
  text: string;
  trace: TraceEntry[];
  stoppedReason: StopReason;
  binding: PageBinding | null;
  verifyStartIndex?: number;
  question?: string;
  options?: string[];
  gate?: unknown;
  spend?: { inputTokens: number; cap: number };
  abortReason?: string;
  /** What the turn wrote, created, copied or deleted, and the files it exported. */
  landings?: Landing[];
  exports?: ExportLanding[];
}

export type LoopEvent =
  | { type: "iteration"; index: number; maxIterations: number }
  | { type: "text"; delta: string }
  | { type: "tool_start"; call: ToolCall }
  | { type: "tool_arg_progress"; name: string; bytes: number }
  | { type: "tool_end"; entry: ToolEndEvent }
  | { type: "round_retry"; index: number; maxIterations: number; attempt: number; reason: string; discardedText: number; discardedCalls: number }
  | { type: "navigate"; target: string };

export interface JournalMeta {
  runId: string;
  agentId?: string | null;
  scheduleId?: string | null;
  surface?: "foreground" | "background";
  prompt?: string;
  pageId?: string | null;
  historyPrompt?: string;
  manifest?: RunManifest | null;
  isContinuationStage?: boolean;
  ownerRunId?: string | null;
  relation?: RunMeta["relationKind"];
  /** The run, step and ask the relation points at (null when the relation does not use them). */
  relationRunId?: string | null;
  relationNodeId?: string | null;
  relationAskId?: string | null;
  trigger?: string | null;
  parentRunId?: string | null;
  parentNodeId?: string | null;
  planVersion?: string | null;
  opPathPrefix?: string | null;
}

export type ResearchStop = "final" | "aborted" | "ask" | "budget_calls";
/** The research-run driver's door: null when it does not take the run, else its answer and stop. `relatedRunId` is the run a reply answers or continues. */
export type ResearchRunDoor = (o: { runId: string; relatedRunId?: string | null; manifest: RunManifest; binding: PageBinding; signal?: AbortSignal }) => Promise<{ text: string; stop: ResearchStop } | null>;

/** The run's records; the real run journal unless a test gives its own. */
export interface LoopRecords {
  openRun(runId: string, meta: RunMeta): Promise<unknown>;
  journalManifest(runId: string, manifest: unknown): Promise<unknown>;
  journalRound(runId: string, index: number): Promise<unknown>;
  journalToolResult(runId: string, r: { name: string; toolCallId: string | null; content: unknown; seq: number; packId?: string | null }): Promise<unknown>;
  journalToolEnd(runId: string, end: { name: string; resultHead: string; tookMs: number; acts: unknown; kind?: string; pageId?: string }, o: { durable?: boolean }): Promise<unknown>;
  noteRunActuals(runId: string, a: RunActuals): void;
  effectLedger(runId: string): unknown;
}

const REAL_RECORDS: LoopRecords = {
  openRun,
  journalManifest,
  journalRound,
  journalToolResult,
  journalToolEnd,
  noteRunActuals,
  effectLedger: (runId) => new EffectLedger(runId),
};

export interface RunAgentOptions {
  system?: string;
  /** A fixed tool list in place of the registry's menu (all hot). */
  tools?: ToolDecl[];
  context?: TurnContext;
  toolGrants?: string[];
  systemAgent?: boolean;
  maxIterations?: number;
  maxToolCalls?: number;
  maxInputTokens?: number;
  deadlineMs?: number;
  maxTokens?: number;
  signal?: AbortSignal;
  journal?: JournalMeta;
  binding?: PageBinding | null;
  admission?: unknown;
  callContext?: unknown;
  invokeAgent?: unknown;
  agentId?: string | null;
  projectRound?: unknown;
  gate?: unknown;
  attachments?: unknown;
  verify?: { visual?: boolean; overflows?: () => string[] };
  homeFamilies?: string[];
  /** The surface the turn starts on ("doc", "home" …); the final navigate compares with it. */
  surface?: string;
  surfaceLabel?: string;
  forbidKinds?: string[];
  /** Questions the declaration found the run can fetch (the ask tool refuses them once). */
  onEvent?: (e: LoopEvent) => void;
  onRoundCost?: (promptChars: number, outputChars: number) => { overBudget: boolean };
  resumeMessages?: ChatMessage[];
  researchRunDoor?: ResearchRunDoor;
  /** The tool registry; without one, the fixed `tools` answer "(unknown tool …)". */
  host?: LoopToolHost;
  records?: LoopRecords;
  now?: () => number;
  sleep?: (ms: number, signal?: AbortSignal) => Promise<void>;
  random?: () => number;
  notify?: (text: string) => void;
  /** Whether the hub answers (its web search serves the turn); the live readiness unless a test says. */
  hubReady?: () => boolean;
}

let seq = 0;
let inFlight = 0;

const defaultSleep = (ms: number, signal?: AbortSignal) =>
  new Promise<void>((resolve) => {
    if (signal?.aborted) return resolve();
    const t = setTimeout(done, ms);
    function done() {
      clearTimeout(t);
      signal?.removeEventListener("abort", done);
      resolve();
    }
    signal?.addEventListener("abort", done, { once: true });
  });

const lastUserIndex = (ms: readonly ChatMessage[]) => {
  for (let i = ms.length - 1; i >= 0; i--) if (ms[i].role === "user") return i;
  return -1;
};
const shortName = (n: string) => n.replace(/^agent_tools_/, "");
const secs = (ms: number) => (ms / 1000).toFixed(1);
const head = (s: string, n: number) => Array.from(s).slice(0, n).join("");

function askOf(input: unknown): { question: string; options: string[] } {
  const o = (input && typeof input === "object" ? input : {}) as Record<string, unknown>;
  const question = typeof o.question === "string" ? o.question.trim() : "";
  const options = (Array.isArray(o.options) ? o.options : [])
    .filter((x): x is string => typeof x === "string")
    .map((x) => x.trim())
    .filter((x) => x !== "")
    .slice(0, 6);
  return { question, options };
}

function titleOf(input: unknown): string {
  const t = (input as { title?: unknown } | null)?.title;
  return typeof t === "string" ? t.trim() : "";
}


function fixedMenu(tools: ToolDecl[]): LoopMenu {
  return { hot: () => tools, coldMenu: "", all: () => tools, coldFamilyOf: () => null, load: (f) => ({ text: `(no tool family "${f}" in this turn)` }), withheld: () => null };
}

/** Runs one agent turn; see LoopResult. */
export async function runAgent(adapter: ModelAdapter, messages: ChatMessage[], o: RunAgentOptions = {}): Promise<LoopResult> {
  const now = o.now ?? Date.now;
  const sleep = o.sleep ?? defaultSleep;
  const random = o.random ?? Math.random;
  const notify = o.notify ?? ((t: string) => toast(t));
  const records = o.records ?? REAL_RECORDS;
  const context: TurnContext = o.context ?? "interactive";
  const started = now();
  const runId = o.journal?.runId ?? null;
  const manifest = o.journal?.manifest ?? null;
  const emit = (e: LoopEvent) => {
    try {
      o.onEvent?.(e);
    } catch (err) {
      console.warn("[agent] onEvent failed:", errorMessage(err));
    }
  };

  // 1. the run's records; the row is written while the model thinks, and a
  // tool waits for it, since its writes and sub-runs are nodes of that row
  let runOpened: Promise<unknown> = Promise.resolve();
  if (runId && o.journal) {
    const j = o.journal;
    runOpened = records
      .openRun(runId, {
        pageId: j.pageId ?? o.binding?.pageId ?? null,
        ownerRunId: j.ownerRunId ?? null,
        relationKind: j.relation ?? "new",
        relationRunId: j.relationRunId ?? null,
        relationNodeId: j.relationNodeId ?? null,
        relationAskId: j.relationAskId ?? null,
        surface: j.surface ?? (context === "interactive" ? "foreground" : "background"),
        trigger: j.trigger ?? null,
        agentId: j.agentId ?? o.agentId ?? null,
        scheduleId: j.scheduleId ?? null,
        parentRunId: j.parentRunId ?? null,
        parentNodeId: j.parentNodeId ?? null,
        planVersion: j.planVersion ?? null,
        opPathPrefix: j.opPathPrefix ?? null,
        ...(manifest ? { manifest } : {}),
      })
      .catch((e) => console.warn("[agent] openRun failed:", errorMessage(e)));
    if (manifest) void records.journalManifest(runId, manifest).catch(() => {});
    recordDiagEvent({ level: "info", area: "agent", event: "run_start", runId, payload: { surface: j.surface ?? context, promptLength: (j.prompt ?? "").length } });
  }
  // 2. forbidden kinds
  const forbidKinds = o.forbidKinds ?? manifestForbids(manifest);
  // 3. the research door
  if (o.researchRunDoor && manifest && o.binding && runId) {
    const taken = await o.researchRunDoor({ runId, relatedRunId: o.journal?.relationRunId ?? null, manifest, binding: o.binding, signal: o.signal });
    if (taken) return { text: taken.text, trace: [], stoppedReason: taken.stop, binding: o.binding };
  }
  // 4. an adapter that cannot call tools
  if (!adapter.completeWithTools) return { text: "", trace: [], stoppedReason: "no_tool_support", binding: o.binding ?? null };

  // 5. in flight
  const mySeq = ++seq;
  inFlight += 1;
  const convo: ChatMessage[] = (o.resumeMessages ?? messages).map((m) => ({ ...m }));
  const lastUser = lastUserIndex(convo);
  console.info(`conc START seq#${mySeq} inFlight=${inFlight} msg_len=${lastUser >= 0 ? convo[lastUser].content.length : 0}`);

  // 6. binding and effect ledger
  const binding: PageBinding | null = o.binding ?? null;
  if (binding) recordDiagEvent({ level: "info", area: "agent", event: "bind", runId: runId ?? undefined, payload: { pageId: binding.pageId, boundBy: binding.boundBy } });
  const effectLedger = runId ? records.effectLedger(runId) : null;

  // 7. the menu
  // Without the hub, a provider that searches the web itself does so in place of the page's search tool:
  // its tool rides along with every request and the page's twin leaves the menu.
  const native = nativeWebSearch(adapter, nativeSearchCandidate(adapter) && (o.hubReady ?? liveHubReady)());
  const host = o.host ?? tableHost(() => []);
  const memoryTurn = lastUser >= 0 && memorySentence(convo[lastUser].content) !== null;
  const menu: LoopMenu = o.tools
    ? fixedMenu(o.tools)
    : host.menu({
        context,
        systemAgent: o.systemAgent,
        grants: o.toolGrants,
        homeFamilies: o.homeFamilies,
        surface: o.surface,
        binding,
        adapterId: adapter.id,
        ...(native ? { suppressed: new Set([native.withhold]) } : {}),
        visualVerify: !!o.verify?.visual,
        forbidKinds,
        memoryTurn,
      });

  // 8. the system prompt and the live message's time
  const at = new Date(now());
  const system = [o.system ?? "", dateBlock(at), contextLine(context, o.surfaceLabel ?? o.surface ?? "the workspace"), menu.writeDoorInstructions ?? "", menu.coldMenu]
    .filter((s) => s.trim() !== "")
    .join("\n\n");
  if (lastUser >= 0) convo[lastUser] = { ...convo[lastUser], content: `${convo[lastUser].content}\n\n(Current time: ${clockText(at)}.)` };

  const ledger = new TokenLedger();
  const trace: TraceEntry[] = [];
  // The store stamps writes with the wall clock, whatever clock the loop is given.
  const turnStart = Date.now();
  const turnLandings = () => withUnrecordedWrites(landingsOf(trace, binding), runId ? agentWritesOf(runId).filter((w) => w.at >= turnStart) : []);
  const cap = o.maxInputTokens ?? (context === "interactive" ? DEFAULT_RUN_INPUT_TOKEN_CAP : Number.POSITIVE_INFINITY);
  let limit = o.maxIterations ?? iterationLimit(convo);
  let answer = "";
  let verifyStart: { index: number; answerLength: number } | null = null;
  let verifyLeft = VERIFY_ROUNDS;
  let mailNoteGiven = false;
  let wrote = false;
  let wroteSurface: string | null = null;
  let toolCalls = 0;
  let resultChars = 0;
  let creations = 0;
  let largestPlan = 0;
  let refusedCreateTitle: string | null = null;
  const refusedByValidator = new Set<string>();
  const refusedAsks = new Set<string>();
  const llmLatencies: number[] = [];
  let toolMs = 0;
  let iters = 0;
  let stop = "max_iterations" as StopReason;
  const extra: Partial<LoopResult> = {};

  const runtime: LoopRuntime = {
    runId,
    modelSeesImages: adapter.supportsVision,
    binding,
    ledger: effectLedger,
    admission: o.admission,
    callContext: o.callContext,
    invokeAgent: o.invokeAgent,
    agentId: o.agentId ?? o.journal?.agentId ?? null,
    grants: o.toolGrants,
    projectRound: o.projectRound,
    systemAgent: o.systemAgent,
    forbidKinds,
    gate: o.gate,
    signal: o.signal,
    attachments: o.attachments,
  };

  const end = (reason: StopReason) => {
    stop = reason;
  };

  try {
    rounds: for (let i = 0; i < limit; i++) {
      // 1. the verify step's own rounds
      if (verifyStart) {
        if (verifyLeft === 0) {
          end("final");
          break;
        }
        verifyLeft -= 1;
      }
      // 2. stops before the model call
      if (o.signal?.aborted) {
        end("aborted");
        break;
      }
      if (o.deadlineMs !== undefined && now() - started >= o.deadlineMs) {
        end("budget_time");
        break;
      }
      if (ledger.input >= cap) {
        console.warn(`spend cap reached — ${ledger.input} input tokens over ${ledger.rounds} round(s) ≥ cap ${cap}; no further model call`);
        extra.spend = { inputTokens: ledger.input, cap };
        end("spend_cap_reached");
        break;
      }
      // 3. the round
      iters = i + 1;
      emit({ type: "iteration", index: i, maxIterations: limit });
      if (runId) void records.journalRound(runId, i).catch(() => {});
      // (a fixed menu has no suppression of its own)
      const hot = native ? menu.hot().filter((t) => t.name !== native.withhold) : menu.hot();
      const { messages: request, estimate } = fitRequest(convo, { system, tools: hot, maxTokens: o.maxTokens }, adapter.contextWindow ?? DEFAULT_CONTEXT_WINDOW);
      const reqBytes = JSON.stringify(request).length;

      // 4. the model call, retried once
      let text = "";
      let calls: ToolCall[] = [];
      let finish: FinishReason | undefined;
      let usage: Usage | null = null;
      let llmMs = 0;
      let ttft = -1;
      let attemptNo = 1;
      for (let attempt = 1; ; attempt++) {
        attemptNo = attempt;
        text = "";
        calls = [];
        usage = null;
        finish = undefined;
        let argBytes = 0;
        const t0 = now();
        try {
          const stream = adapter.completeWithTools(request, { system, tools: hot, maxTokens: o.maxTokens, signal: o.signal, ...(native ? { providerTools: [native.tool] } : {}) });
          for await (const ev of stream as AsyncIterable<AdapterEvent>) {
            if (ttft < 0) ttft = now() - t0;
            switch (ev.type) {
              case "text":
                text += ev.delta;
                emit({ type: "text", delta: ev.delta });
                break;
              case "tool_call":
                calls.push(ev.call);
                argBytes = 0;
                emit({ type: "tool_start", call: ev.call });
                break;
              case "tool_arg_progress":
                argBytes = ev.bytes;
                emit({ type: "tool_arg_progress", name: ev.name, bytes: ev.bytes });
                break;
              case "finish":
                finish = ev.reason;
                break;
              case "usage":
                usage = { ...(usage ?? {}), ...ev.usage };
                break;
              case "server_tool_use":
                recordDiagEvent({ level: "info", area: "agent", event: "server_tool_use", runId: runId ?? undefined, payload: { name: ev.name } });
                break;
              case "search_results":
                recordDiagEvent({ level: "info", area: "agent", event: "search_results", runId: runId ?? undefined, payload: { count: ev.results.length, isError: ev.isError, errorCode: ev.errorCode } });
                break;
            }
          }
          llmMs = now() - t0;
          break;
        } catch (e) {
          llmMs = now() - t0;
          ledger.add(i, attempt, usage);
          const msg = redactSecrets(errorMessage(e));
          if (attempt < MODEL_ATTEMPTS && !o.signal?.aborted && isRetryable(e)) {
            const delay = retryDelayMs(e, attempt, random);
            emit({ type: "round_retry", index: i, maxIterations: limit, attempt, reason: head(msg, 200), discardedText: text.length, discardedCalls: calls.length });
            if (isRateLimited(e)) notify(`Rate limited — retrying in ${Math.ceil(delay / 1000)}s`);
            const what =
              text.length || calls.length || argBytes
                ? `after ${text.length} chars, ${calls.length} complete tool call(s) and ${argBytes} bytes of a streaming tool argument had arrived (discarded — nothing was dispatched)`
                : "before any output";
            console.warn(`[agent/round] iter=${i} LLM attempt ${attempt} failed ${what}; retrying once in ${delay}ms: ${msg}`);
            await sleep(delay, o.signal);
            if (o.signal?.aborted) {
              end("aborted");
              break rounds;
            }
            continue;
          }
          if (o.signal?.aborted) {
            end("aborted");
            break rounds;
          }
          throw e;
        }
      }
      // 5. the round's accounts
      ledger.add(i, attemptNo, usage);
      llmLatencies.push(llmMs);
      if (text) answer = answer ? `${answer}\n\n${text}` : text;
      // 6. the caller's money budget
      if (o.onRoundCost) {
        const promptChars = system.length + request.reduce((s, m) => s + m.content.length, 0);
        const outChars = text.length + calls.reduce((s, c) => s + JSON.stringify(c.input ?? {}).length, 0);
        if (o.onRoundCost(promptChars, outChars).overBudget) {
          end("budget_exceeded");
          break;
        }
      }

      // 7. a final answer
      if (calls.length === 0) {
        const paused = finish === "pause";
        if (!mailNoteGiven && !paused) {
          const searches = trace.filter((t) => t.call.name === MAIL_SEARCH_TOOL);
          const read = trace.some((t) => MAIL_READ_TOOLS.includes(t.call.name));
          const ask = lastUser >= 0 ? convo[lastUser].content : "";
          if (searches.length && !read && searches.some((t) => t.result.includes(CUT_PREVIEW_MARK)) && asksAboutMailContent(ask)) {
            mailNoteGiven = true;
            convo.push({ role: "assistant", content: text });
            convo.push({ role: "user", content: unreadMailNote(searches.length) });
            limit += 1;
            continue;
          }
        }
        if (o.verify?.visual && !verifyStart && !paused && wrote) {
          convo.push({ role: "assistant", content: text });
          convo.push({ role: "user", content: verifyInstructions(o.verify.overflows?.() ?? []) });
          verifyStart = { index: trace.length, answerLength: answer.length };
          verifyLeft = VERIFY_ROUNDS;
          limit += VERIFY_EXTRA_ROUNDS;
          continue;
        }
        if (context === "interactive" && wroteSurface && wroteSurface !== (o.surface ?? null)) emit({ type: "navigate", target: wroteSurface });
        end(paused ? "paused" : "final");
        break;
      }

      // 8. tool calls
      convo.push({ role: "assistant", content: text, toolCalls: calls });
      let roundToolMs = 0;
      let listCount = 0;
      let listMs = 0;
      for (const c of calls) {
        if (o.signal?.aborted) {
          end("aborted");
          break rounds;
        }
        if (o.maxToolCalls !== undefined && toolCalls >= o.maxToolCalls) {
          end("budget_calls");
          break rounds;
        }
        toolCalls += 1;
        const t0 = now();
        let answered: DispatchAnswer;
        let stopAfter: StopReason | null = null;
        const askInput = c.name === ASK_TOOL ? askOf(c.input) : null;
        if (c.name === FAMILY_LOADER) {
          const family = String((c.input as { family?: unknown } | null)?.family ?? "");
          const loaded = menu.load(family);
          // The family's write tools act on whatever canvas is on screen, not on the page this run is aimed at.
          const note =
            loaded.writesCanvas && o.surface && loaded.writesCanvas !== o.surface
              ? ` Note: the write tools of "${family}" act on the canvas on screen; this run is aimed at a ${o.surface}, so writes for a ${loaded.writesCanvas} land on the canvas on screen.`
              : "";
          answered = { text: loaded.text + note, ok: !loaded.text.startsWith("(") };
        } else if (c.name === VERIFY_REPORT_TOOL) {
          answered = verifyStart
            ? { text: "(verification report received)", ok: true }
            : {
                text: "(verification_report: not now — it closes the host's VERIFY STEP, which has not begun. Finish the task; the host will ask you to verify.)",
                ok: false,
              };
        } else if (verifyStart && host.isWrite?.(c.name) && (o.verify?.overflows?.() ?? []).length === 0) {
          answered = {
            text: '(verify: vision observations REPORT, they do not rewrite — no engine finding backs this write. If the screenshot disagrees with verified data, that is a RENDER defect: name it in verification_report with verdict "flagged" and stop.)',
            ok: false,
          };
        } else if (askInput && context === "interactive") {
          if (!askInput.question) {
            answered = { text: '(agent_tools_output_ask_user: missing "question" — pass the question you need the user to answer.)', ok: false };
          } else {
            const v = refusedAsks.has(askInput.question) ? null : fetchableTest(askInput.question, menu.all(), manifest, host.writes);
            if (v?.fetchable && v.tool) {
              refusedAsks.add(askInput.question);
              answered = { text: fetchableAskRefusal(askInput.question, v.tool), ok: false };
            } else {
              answered = { text: "Question delivered — the run is paused until the user replies.", ok: true };
              answer = answer ? `${answer}\n\n${askInput.question}` : askInput.question;
              extra.question = askInput.question;
              extra.options = askInput.options;
              stopAfter = "ask";
            }
          }
        } else {
          const withheld = menu.withheld(c.name);
          const family = withheld ? null : menu.coldFamilyOf(c.name);
          if (withheld) answered = { text: withheld, ok: false };
          else if (family)
            answered = { text: `(tool "${c.name}" is not loaded — call ${FAMILY_LOADER} with {"family":"${family}"} first, then retry)`, ok: false };
          else if (c.name === CREATE_DOC_TOOL && creations >= 1 && refusedCreateTitle !== titleOf(c.input)) {
            refusedCreateTitle = titleOf(c.input);
            answered = {
              text: `(${CREATE_DOC_TOOL}: refused — this run already created a document. "N pages" means ONE long document: keep writing into the document you created. If you really need a second document, send this same call again.)`,
              ok: false,
            };
          } else {
            if (c.name === CREATE_DOC_TOOL && creations >= 1) console.info(`single-create guard: INSISTENCE honoured — the same title (${Array.from(refusedCreateTitle ?? "").length} chars) sent again after the refusal`);
            refusedCreateTitle = null;
            let call = c;
            const checked = host.validate?.(c, refusedByValidator);
            if (checked && "refusal" in checked) {
              refusedByValidator.add(c.name);
              answered = { text: checked.refusal, ok: false };
            } else {
              if (checked) call = { ...c, input: checked.input };
              await runOpened;
              answered = await host.dispatch(call, { ...runtime, verifyArtifact: verifyStart ? binding?.pageId ?? null : null });
              if (answered.suspended !== undefined) {
                extra.gate = { gate: answered.suspended, binding };
                stopAfter = "suspended";
              }
              if (c.name === CREATE_DOC_TOOL && answered.ok) creations += 1;
              if (c.name === ARTIFACT_PLAN_TOOL && answered.ok) {
                // A large plan is one round per file: the run gets them instead of stopping part-built.
                const files = (call.input as { files?: unknown } | null)?.files;
                const n = Array.isArray(files) ? files.length : 0;
                if (n > largestPlan) {
                  limit += artifactPlanRounds(n) - artifactPlanRounds(largestPlan);
                  largestPlan = n;
                }
              }
              // a write tool that answers no canvas (an artifact's) still wrote something to look at
              if (answered.ok && (answered.write || host.isWrite?.(call.name))) wrote = true;
              if (answered.ok && answered.write && context === "interactive") wroteSurface = answered.write.surface;
            }
          }
        }
        if (c.name !== CREATE_DOC_TOOL) refusedCreateTitle = null;
        const tookMs = now() - t0;
        roundToolMs += tookMs;
        if (/_list(_|$)/.test(c.name)) {
          listCount += 1;
          listMs += tookMs;
        }
        const entry: TraceEntry = { call: c, result: answered.text, tookMs, ok: answered.ok };
        if (runId) {
          void records
            .journalToolResult(runId, { name: c.name, toolCallId: c.id, content: answered.text, seq: trace.length + 1, packId: answered.write?.pageId ?? binding?.pageId ?? null })
            .catch(() => {});
          await records
            .journalToolEnd(
              runId,
              {
                name: c.name,
                resultHead: answered.text,
                tookMs,
                acts: answered.acts ?? 0,
                ...(answered.actKind ? { kind: answered.actKind } : {}),
                ...(answered.write?.pageId ? { pageId: answered.write.pageId } : {}),
              },
              { durable: true },
            )
            .catch(() => {});
        }
        trace.push(entry);
        emit({ type: "tool_end", entry: { ...entry, name: c.name, input: c.input, callId: c.id } });
        const cut = cutToolResult(c.name, answered.text, resultChars);
        resultChars += cut.text.length;
        const media: MediaBlock[] | undefined = answered.mediaBlocks?.length ? answered.mediaBlocks : undefined;
        convo.push({ role: "tool_result", toolCallId: c.id, content: cut.text, ...(media ? { mediaBlocks: media } : {}) });
        if (stopAfter) {
          end(stopAfter);
          toolMs += roundToolMs;
          break rounds;
        }
      }
      toolMs += roundToolMs;
      const toolsBytes = JSON.stringify(hot).length;
      console.info(
        `timing iter=${i} surface=${o.surface ?? "-"} llm=${llmMs}ms ttft=${Math.max(0, ttft)}ms req=${reqBytes}b≈${estimate}tok tools=${hot.length}/${toolsBytes}b resp=${text.length}c+${calls.length}tc [${calls.map((c) => shortName(c.name)).join(",")}] tool=${roundToolMs}ms lists=${listCount}/${listMs}ms`,
      );
    }
  } catch (e) {
    stop = "exception";
    noteLandedOnFailure(e, turnLandings());
    throw e;
  } finally {
    inFlight -= 1;
    const wall = now() - started;
    const llm = llmLatencies.reduce((s, x) => s + x, 0);
    const hist = [0, 0, 0, 0, 0];
    for (const l of llmLatencies) hist[l < 1000 ? 0 : l < 5000 ? 1 : l < 30_000 ? 2 : l < 60_000 ? 3 : 4] += 1;
    const avg = llmLatencies.length ? Math.round(llm / llmLatencies.length) : 0;
    const max = llmLatencies.length ? Math.max(...llmLatencies) : 0;
    console.info(
      `timing SUMMARY iters=${iters} wall=${wall}ms llm=${llm}ms(avg=${avg} max=${max}) tool=${toolMs}ms other=${Math.max(0, wall - llm - toolMs)}ms hist[<1|1-5|5-30|30-60|60+s]=${hist.join("/")} stop=${stop} ${ledger.line()}`,
    );
    console.info(`agent · ${iters} iters · ${secs(wall)}s (llm ${secs(llm)}s) · ${stop}`);
    console.info(`conc END seq#${mySeq} inFlight=${inFlight} stop=${stop}`);
    if (runId) {
      const { read, write } = ledger.cacheTotals();
      records.noteRunActuals(runId, { tokensIn: ledger.input, tokensOut: ledger.output, cacheRead: read, cacheWrite: write, rounds: ledger.rounds, attempts: ledger.entries.length, elapsedMs: wall });
    }
    if (stop !== "suspended") forgetRunBindings(runId);
  }
  if (o.signal?.aborted && stop === "aborted") {
    const r = o.signal.reason;
    if (typeof r === "string") extra.abortReason = r;
    else if (r instanceof Error && r.name !== "AbortError") extra.abortReason = r.message;
  }
  return {
    text: verifyStart ? answer.slice(0, verifyStart.answerLength) : answer,
    trace,
    stoppedReason: stop,
    binding,
    ...(verifyStart ? { verifyStartIndex: verifyStart.index } : {}),
    ...extra,
    ...turnLandings(),
  };
}

// only a provider that can search for itself needs the hub's readiness read
const nativeSearchCandidate = (adapter: ModelAdapter) => nativeWebSearch(adapter, false) !== null;
const liveHubReady = () => readinessReport().surfaces.some((x) => x.id === "zanu" && x.readiness === "ready");

const bindingForgetters: Array<(runId: string) => void> = [];
/** Modules that keep per-run page bindings forget them when a turn ends without suspending. */
export function onTurnBindingsForgotten(f: (runId: string) => void): void {
  bindingForgetters.push(f);
}
function forgetRunBindings(runId: string | null): void {
  if (!runId) return;
  for (const f of bindingForgetters) f(runId);
}
