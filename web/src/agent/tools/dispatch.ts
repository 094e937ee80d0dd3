// One tool call from name to result text, through the refusals in a fixed
// order: unknown, cancelled, lane, tier, surface, forbidden kinds, grants,
// the approval gate, the irreversible-act ledger, the consent card, then the
// tool itself. Nothing throws out of here: every refusal is a text in
// parentheses the model reads and the success test fails.

import { activeCanvas } from "../../canvas/active";
import { planHold } from "../../canvas/tools";
import { redactSecrets } from "../../core/redact";
import { journalToolInput } from "../runJournal";
import { actCountOf, actKindOf, gateClassOf, isMcpToolName, isNonGetServiceCall, isSuccessResult, MCP_APP_RUN, mcpReadLike, mcpVerbKind, serviceMethod, SERVICE_CALL, type GateClass, type McpTrust } from "./acts";
import { autoModeOn, consentAsker, NO_CARD, STOPPED_BEFORE_ANSWER } from "./consent";
import { effectiveToolMode, toolAllowedByGrants, type RunContext, KNOWN_TOOL_NAMES } from "./families";
import { decideGate, makeSuspension, type StagedTarget, type Suspension } from "./gate";
import { actKey, journalActLedger, type ActLedger } from "./ledger";
import { lookupTool, mcpTrustOf, toolTablesLoaded } from "./registry";
import { isPageTargetedDelete, recheckStaged, stageTarget } from "./staged";
import type { DispatchRuntime, MediaEnvelope, ToolEntry, ToolOutput } from "./types";
import { validateToolInput } from "./validate";

export interface SuspendedResult {
  suspended: Suspension;
}
export type DispatchResult = string | MediaEnvelope | SuspendedResult;

export const isSuspended = (r: DispatchResult): r is SuspendedResult => typeof r === "object" && r !== null && "suspended" in r;
export const isMedia = (r: DispatchResult): r is MediaEnvelope => typeof r === "object" && r !== null && "__media" in r;
/** The text a result stands for (a media result's message, a suspension's reason). */
export const resultText = (r: DispatchResult): string => (typeof r === "string" ? r : isMedia(r) ? r.__media.message : `(suspended: ${r.suspended.reason})`);

let defaultLedger: ActLedger = journalActLedger;
/** The ledger acts are recorded in when the runtime names none. */
export function setActLedger(l: ActLedger): ActLedger {
  const before = defaultLedger;
  defaultLedger = l;
  return before;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

// ---- tools bound to a canvas

const DOC_BOUND = new Set([
  ...["doc_apply_template_both", "doc_check_template_both", "doc_embed_control_both", "doc_generate_image_headed", "doc_template_describe_both", "doc_template_list_both"].map(
    (v) => `agent_tools_canvas_context_${v}`,
  ),
  "agent_tools_notification_copy_notification_to_doc_headed",
]);
const MOUNTED_BOUND = new Set([
  "agent_tools_canvas_context_canvas_undo_both",
  "agent_tools_canvas_context_canvas_redo_both",
  "agent_tools_canvas_context_canvas_clear_both",
  "agent_tools_app_run_action_headed",
]);
const SIBLINGS: Readonly<Record<string, string>> = {
  agent_tools_canvas_context_slides_add_slide_both: "agent_tools_slides_append_slide_both",
};

/** The surface a canvas-bound tool works on ("mounted": whichever canvas is on screen), or null. */
export function boundSurfaceOf(name: string): string | null {
  if (name.startsWith("agent_tools_canvas_context_slides_")) return "slides";
  if (name.startsWith("agent_tools_canvas_context_sheet_")) return "sheet";
  if (DOC_BOUND.has(name)) return "doc";
  if (MOUNTED_BOUND.has(name)) return "mounted";
  return null;
}

function siblingOf(name: string): string | null {
  if (SIBLINGS[name]) return SIBLINGS[name]!;
  const m = /^agent_tools_canvas_context_(sheet|slides)_(.+)$/.exec(name);
  if (!m) return null;
  const candidate = `agent_tools_${m[1]}_${m[2]}`;
  return KNOWN_TOOL_NAMES.includes(candidate) ? candidate : null;
}

function surfaceRefusal(name: string, runtime: DispatchRuntime): string | null {
  const surface = boundSurfaceOf(name);
  const binding = runtime.binding;
  if (!surface || !binding) return null;
  if (surface === "mounted") {
    const on = activeCanvas();
    if (!on || !binding.pageId || on.pageId === binding.pageId) return null;
    return `(tool "${name}" acts on the canvas on screen, but this run is aimed at another page — nothing was run)`;
  }
  if (!binding.kind || binding.kind === surface) return null;
  const sibling = siblingOf(name);
  return `(tool "${name}" works on a ${surface} page, but this run is aimed at a ${binding.kind} page — nothing was run${sibling ? `; use ${sibling} instead` : ""})`;
}

// The page events a tool sends to the canvas on screen, for the tools that
// write there outside the sheet tools (which hold their own writes). While a
// change the run staged awaits the user's yes/no, these are not sent.
const ON_SCREEN_WRITES: Readonly<Record<string, string>> = {
  agent_tools_canvas_context_doc_apply_template_both: "halm:doc-op",
  agent_tools_canvas_context_doc_generate_image_headed: "halm:doc-op",
  agent_tools_notification_copy_notification_to_doc_headed: "halm:doc-op",
  agent_tools_canvas_context_doc_embed_control_both: "halm:doc-embed-control",
  agent_tools_canvas_context_slides_add_slide_both: "halm:slides-op",
  agent_tools_canvas_context_slides_delete_slide_both: "halm:slides-op",
  agent_tools_canvas_context_slides_clear_deck_both: "halm:slides-op",
  agent_tools_slides_create_slide_deck_headed: "halm:slides-op",
  agent_tools_slides_add_slides_to_deck_headed: "halm:slides-op",
};

function planOpenRefusal(name: string, runtime: DispatchRuntime): string | null {
  const event = ON_SCREEN_WRITES[name];
  const held = event ? planHold(runtime, event) : null;
  return held ? `(REFUSED: ${held.error}. ${held.next})` : null;
}

// ---- steps 6, 11 and 12

function forbiddenRefusal(name: string, input: Record<string, unknown>, forbid: readonly string[], mcp: McpTrust | undefined): string | null {
  if (!forbid.length) return null;
  const kind = actKindOf(name, mcp);
  if (kind && forbid.includes(kind)) return `(tool "${name}" is forbidden by this run's instructions — the user said not to ${kind})`;
  const risky = forbid.filter((k) => k === "send" || k === "delete" || k === "write" || k === "reply");
  if (name === SERVICE_CALL && isNonGetServiceCall(name, input) && forbid.some((k) => k === "send" || k === "delete" || k === "write"))
    return `(tool "${name}" with method ${serviceMethod(input)} is forbidden by this run's instructions — the user said not to send/modify, and a non-GET service call can do exactly that)`;
  if (name === MCP_APP_RUN) return `(tool "${name}" is forbidden by this run's instructions — it can execute arbitrary app tools and this run forbids: ${forbid.join("/")})`;
  if (isMcpToolName(name) && !kind && risky.length && !(mcp?.trusted && mcpReadLike(name, mcp.readOnlyHint)))
    return `(tool "${name}" is forbidden by this run's instructions — its effects are unclassified and this run forbids: ${risky.join("/")} (fail-closed))`;
  return null;
}

/** A tool's answer as the result text the model reads. */
export function outputToResult(out: ToolOutput): string | MediaEnvelope {
  if (typeof out === "string") return rewriteJsonError(out);
  if (out && typeof out === "object" && "blocks" in out && Array.isArray(out.blocks)) return { __media: { message: out.message, blocks: out.blocks } };
  const message = String((out as { message?: unknown })?.message ?? "");
  return message.startsWith("(") ? message : `(refused: ${message})`;
}

/** A JSON result opening with an error member becomes "(tool error: …)". */
export function rewriteJsonError(text: string): string {
  const t = text.trimStart();
  if (!t.startsWith("{")) return text;
  let parsed: unknown;
  try {
    parsed = JSON.parse(t);
  } catch {
    return text;
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return text;
  const first = Object.keys(parsed)[0];
  if (first !== "error" && first !== "err") return text;
  const v = (parsed as Record<string, unknown>)[first];
  const msg = typeof v === "string" ? v : JSON.stringify(v);
  return msg.startsWith("(") ? msg : `(tool error: ${msg})`;
}

interface LedgerUse {
  ledger: ActLedger;
  key: string;
  meta: Record<string, unknown>;
  tag: string | null;
}

async function runTool(entry: ToolEntry, input: Record<string, unknown>, runtime: DispatchRuntime, ledger: LedgerUse | null): Promise<string | MediaEnvelope> {
  if (ledger) await ledger.ledger.open(ledger.key, ledger.meta, ledger.tag);
  let result: string | MediaEnvelope;
  try {
    result = outputToResult(await entry.dispatch(input, runtime));
  } catch (e) {
    const message = redactSecrets(errorText(e));
    console.warn(`[tools] ${entry.def.name} threw: ${message}`);
    if (ledger) await ledger.ledger.close(ledger.key, "failed", { error: message });
    return `(tool error: ${message})`;
  }
  if (ledger) {
    const text = typeof result === "string" ? result : result.__media.message;
    await ledger.ledger.close(ledger.key, isSuccessResult(text) ? "done" : "failed", { head: Array.from(text).slice(0, 200).join("") });
  }
  return result;
}

function ledgerUse(name: string, input: Record<string, unknown>, actClass: GateClass, runtime: DispatchRuntime): LedgerUse {
  // Each fire of a schedule has its own slot: keyed on the schedule alone, the
  // same daily mail would be skipped as a duplicate from the second day on.
  const slot = runtime.gate?.slot || runtime.gate?.scheduleId || runtime.runId || "";
  const key = actKey(name, input, slot);
  return {
    ledger: runtime.actLedger ?? defaultLedger,
    key,
    meta: { actClass, tool: name, key, runId: runtime.runId ?? null, scheduleId: runtime.gate?.scheduleId ?? null },
    tag: runtime.gate?.scheduleId || runtime.runId || null,
  };
}

const ALREADY_DONE = "(already performed this action — skipped to avoid a duplicate)";
const OUTCOME_UNKNOWN =
  "(this action was already attempted but its outcome is unknown — skipped to avoid a possible duplicate; verify externally before retrying)";

async function ledgerRefusal(use: LedgerUse): Promise<string | null> {
  const state = await use.ledger.read(use.key);
  if (state === "done") return ALREADY_DONE;
  if (state === "open" || state === "unreadable") return OUTCOME_UNKNOWN;
  return null;
}

// ---- the consent card

async function askOnCard(
  entry: ToolEntry,
  input: Record<string, unknown>,
  actClass: GateClass | null,
  runtime: DispatchRuntime,
): Promise<string | MediaEnvelope> {
  const name = entry.def.name;
  const ask = consentAsker();
  if (!ask) return NO_CARD(name);
  const stage = async (args: Record<string, unknown>): Promise<{ staged: StagedTarget | null } | { refused: string }> =>
    isPageTargetedDelete(name) ? stageTarget(name, args, runtime) : { staged: null };
  const describe = (staged: StagedTarget | null) => (staged ? `Deletes ${staged.summary}. ${entry.def.description}` : entry.def.description);

  const first = await stage(input);
  if ("refused" in first) return first.refused;
  let staged = first.staged;
  let media: MediaEnvelope | null = null;
  if (runtime.signal?.aborted) return STOPPED_BEFORE_ANSWER;
  const answer = await ask({
    runId: runtime.runId ?? null,
    tool: { name, description: describe(staged), inputSchema: entry.def.inputSchema },
    args: input,
    signal: runtime.signal,
    restage: async (args) => {
      const v = validateToolInput(entry.def, args);
      if (v.kind === "refuse") return { refused: v.message };
      const s = await stage(v.input);
      if ("refused" in s) return s;
      staged = s.staged;
      return { args: v.input, description: describe(staged) };
    },
    dispatch: async (finalArgs) => {
      const checked = await recheckStaged(name, actClass ?? "delete", staged, finalArgs, runtime);
      if ("refused" in checked) return checked.refused;
      const r = await runTool(entry, checked.input, runtime, null);
      if (typeof r === "string") return r;
      media = r;
      return r.__media.message;
    },
  });
  return media ?? answer;
}

// ---- dispatch

/** Runs one tool call for a run; every outcome is a result, never a throw. */
export async function dispatchTool(name: string, input: Record<string, unknown>, context: RunContext, runtime: DispatchRuntime = {}): Promise<DispatchResult> {
  try {
    return await dispatchSteps(name, input ?? {}, context, runtime);
  } catch (e) {
    const message = redactSecrets(errorText(e));
    console.warn(`[tools] dispatch of ${name} failed: ${message}`);
    return `(tool error: ${message})`;
  }
}

async function dispatchSteps(name: string, input: Record<string, unknown>, context: RunContext, runtime: DispatchRuntime): Promise<DispatchResult> {
  // 1. (a table still loading is waited for, so its tools are known)
  const pending = toolTablesLoaded();
  if (pending) await pending;
  const entry = lookupTool(name);
  if (!entry) return `(unknown tool: ${name})`;
  // 2.
  const cancelled = `(tool "${name}" not run — this run was cancelled by the user before the call; nothing was written)`;
  if (runtime.signal?.aborted) return cancelled;
  if (runtime.runId) {
    await journalToolInput(runtime.runId, { name, input });
    if (runtime.signal?.aborted) return cancelled;
  }
  // 3.
  const mode = effectiveToolMode(entry.def);
  if (mode !== "both" && mode !== context) return `(tool "${name}" is not available in ${context} context — it is ${mode}-only)`;
  // 4.
  if (entry.def.tier === "system" && !runtime.systemAgent)
    return `(tool "${name}" is a SYSTEM tool — reserved for system agents (diagnostics / repair / maintenance). This agent is not marked system, so it is denied.)`;
  // 5.
  const off = surfaceRefusal(name, runtime) ?? planOpenRefusal(name, runtime);
  if (off) return off;
  // 6.
  const mcp = mcpTrustOf(name);
  const forbidden = forbiddenRefusal(name, input, runtime.forbidKinds ?? [], mcp);
  if (forbidden) return forbidden;
  // 7.
  if (!toolAllowedByGrants(name, runtime.toolGrants))
    return `(tool "${name}" is not in this agent's tool grants — denied. The agent was installed with a restricted allowlist; grant it explicitly to enable.)`;

  const actClass = gateClassOf(name, input, mcp);
  const gate = runtime.gate;
  // 8.
  if (context === "autonomous" && gate && !gate.suppressSuspension && actClass) {
    const mail = actKindOf(name) === "send" && name.startsWith("agent_tools_email_");
    const d = decideGate({ name, input, actClass, mail }, gate, "headless");
    if (d.kind === "deny") return `(denied: ${d.reason})`;
    if (d.kind === "suspend") {
      if (gate.subRun) return `(needs_approval: ${name} is an irreversible ${actClass} action — a sub-run cannot suspend; ${d.reason})`;
      let staged: StagedTarget | null = null;
      if (isPageTargetedDelete(name)) {
        const s = await stageTarget(name, input, runtime);
        if ("refused" in s) return s.refused;
        staged = s.staged;
      }
      return {
        suspended: makeSuspension({
          runId: runtime.runId,
          agentId: runtime.agentId,
          scheduleId: gate.scheduleId,
          slot: gate.slot,
          kind: d.suspendKind,
          toolName: name,
          toolInput: input,
          actClass,
          reason: d.reason,
          staged,
        }),
      };
    }
    gate.onGrantConsumed?.(actClass, actCountOf(input));
  }
  // 9.
  let ledger: LedgerUse | null = null;
  if (gate && actClass) {
    ledger = ledgerUse(name, input, actClass, runtime);
    const refusal = await ledgerRefusal(ledger);
    if (refusal) return refusal;
  }
  // 10.
  const consent = entry.consent?.kind;
  if (context === "interactive" && consent !== "exempt" && consent !== "own" && (actClass || consent === "card")) {
    const readLike = isMcpToolName(name) && mcp?.trusted === true && mcpReadLike(name, mcp.readOnlyHint);
    if (!readLike) {
      let ask = true;
      // In auto mode a trusted server's create/update tool is a local act like the app's own writes;
      // its sends, replies and deletes still ask.
      if (autoModeOn() && isMcpToolName(name) && mcp?.trusted === true && mcpVerbKind(name) === "write") ask = false;
      else if (actClass) {
        const d = decideGate({ name, input, actClass, mail: name.startsWith("agent_tools_email_") }, { agentName: "", grants: [] }, "headed");
        if (d.kind === "deny") return `(denied: ${d.reason})`;
        if (d.kind === "auto") ask = false;
      } else if (autoModeOn() && !isMcpToolName(name)) {
        // Auto mode covers reversible in-app writes only.
        ask = false;
      }
      if (ask) return askOnCard(entry, input, actClass, runtime);
    }
  }
  // 11.
  return runTool(entry, input, runtime, ledger);
}

/**
 * Runs an act the user approved after its run was suspended: the frozen
 * target is checked again and the ledger still keeps it from running twice.
 */
export async function runApprovedAct(s: Suspension, runtime: DispatchRuntime = {}): Promise<string | MediaEnvelope> {
  const entry = lookupTool(s.toolName);
  if (!entry) return `(unknown tool: ${s.toolName})`;
  const checked = await recheckStaged(s.toolName, s.actClass ?? "delete", s.staged, s.toolInput, runtime);
  if ("refused" in checked) return checked.refused;
  let ledger: LedgerUse | null = null;
  if (s.actClass) {
    const key = actKey(s.toolName, s.toolInput, s.slot);
    ledger = {
      ledger: runtime.actLedger ?? defaultLedger,
      key,
      meta: { actClass: s.actClass, tool: s.toolName, key, runId: s.runId, scheduleId: s.scheduleId },
      tag: s.slot || null,
    };
    const refusal = await ledgerRefusal(ledger);
    if (refusal) return refusal;
  }
  return runTool(entry, checked.input, runtime, ledger);
}
