// The test bridge's agent turn: "test:agent:run" shows the prompt, then asks
// the page ("halm:test-run-agent") to declare and run one interactive turn
// with the active adapter, finishing the run with a plain receipt. The
// snapshot's `agentTrace` part lists the turn's last events.

import { dispatchDomAction, onDomAction } from "../../core/actionBus";
import { redactSecrets } from "../../core/redact";
import { activeCanvas } from "../../canvas/active";
import { getActiveAdapter } from "../../ai/active";
import { clearResponse } from "../../ai/settings";
import type { ChatMessage, ModelAdapter } from "../../ai/types";
import { isTestBridgeActive, registerSnapshotPart, registerTestHandler, snapshotSoon } from "../../services/testBridge";
import { useBehaviorSettings } from "../behavior";
import { finishRun } from "../runJournal";
import { declareManifest } from "../declaration/declare";
import { fetchableHostNote } from "../declaration/fetchable";
import { activityIntake, agentEnd, agentNotice, agentStart, clearAgentConversation } from "../activity";
import { toast } from "../../core/toast";
import type { LoopToolHost } from "./host";
import { registryHost } from "./registryHost";
import { runAgent, type LoopEvent, type LoopRecords, type LoopResult } from "./runAgent";
import { testSeams } from "../../core/testSeams";

export const TRACE_KEEP = 80;
export const TRACE_BATCH_MS = 120;

export interface TraceEvent {
  kind: string;
  ts: number;
  runId: string | null;
  name?: string;
  ok?: boolean;
  args?: string;
  result?: string;
  text?: string;
}

const cut = (s: string, n: number) => Array.from(s).slice(0, n).join("");

let events: TraceEvent[] = [];
let count = 0;
let running = false;
let conversation: ChatMessage[] = [];
let pending = false;

function changed(): void {
  if (!isTestBridgeActive() || pending) return;
  pending = true;
  setTimeout(() => {
    pending = false;
    snapshotSoon();
  }, TRACE_BATCH_MS);
}

function push(e: TraceEvent): void {
  events.push(e);
  count += 1;
  if (events.length > TRACE_KEEP) events = events.slice(-TRACE_KEEP);
  changed();
}

/** A loop event as a trace line; consecutive text pieces of a run merge into one. */
export function recordTraceEvent(runId: string | null, e: LoopEvent | { type: "user"; text: string } | { type: string; text?: string }, now = Date.now()): void {
  const base = { ts: now, runId };
  switch (e.type) {
    case "text": {
      const delta = (e as { delta?: string }).delta ?? "";
      const last = events.at(-1);
      if (last && last.kind === "text" && last.runId === runId) {
        last.text = cut(`${last.text ?? ""}${delta}`, 400);
        changed();
      } else push({ kind: "text", ...base, text: cut(delta, 400) });
      return;
    }
    case "tool_start": {
      const c = (e as Extract<LoopEvent, { type: "tool_start" }>).call;
      push({ kind: "tool_start", ...base, name: c.name, args: cut(JSON.stringify(c.input ?? {}), 1200) });
      return;
    }
    case "tool_end": {
      const entry = (e as Extract<LoopEvent, { type: "tool_end" }>).entry;
      push({ kind: "tool_end", ...base, name: entry.call.name, ok: entry.ok, args: cut(JSON.stringify(entry.call.input ?? {}), 1200), result: cut(entry.result, 600) });
      return;
    }
    case "round_retry":
      push({ kind: "round_retry", ...base, text: cut((e as Extract<LoopEvent, { type: "round_retry" }>).reason, 400) });
      return;
    case "tool_arg_progress":
      return;
    default: {
      const text = (e as { text?: string }).text;
      push({ kind: e.type, ...base, ...(typeof text === "string" ? { text: cut(text, 400) } : {}) });
    }
  }
}

export function agentTraceSnapshot() {
  return { agentTrace: { running, count, events: events.map((e) => ({ ...e })) } };
}

export function resetAgentTrace(): void {
  events = [];
  count = 0;
  conversation = [];
  changed();
}

let host: () => LoopToolHost = registryHost;
/** Tests run the turn over their own tools. */
function setTestTurnHost(make: () => LoopToolHost): void {
  host = make;
}

const receiptOf = (r: LoopResult) => {
  const ok = r.stoppedReason === "final" || r.stoppedReason === "ask" || r.stoppedReason === "paused";
  return ok ? { status: "completed", stop: r.stoppedReason } : { status: "failed", stop: r.stoppedReason, error: r.stoppedReason };
};

function visualCheckInForeground(): boolean {
  const b = useBehaviorSettings.getState();
  return b.visual && b.visualScope !== "bg";
}

function pageHead(): string | null {
  try {
    return activeCanvas()?.handle.getText() ?? null;
  } catch {
    return null;
  }
}

/** Declares the prompt and runs one interactive turn with the active adapter. */
export async function runTestTurn(
  prompt: string,
  deps: { adapter?: () => ModelAdapter | null; finish?: typeof finishRun; records?: LoopRecords } = {},
): Promise<LoopResult | null> {
  const finish = deps.finish ?? finishRun;
  const runId = `run-${Date.now().toString(36)}-${Math.random().toString(36).slice(2, 8)}`;
  const intake = activityIntake(runId);
  const emit = (e: LoopEvent | { type: "user"; text: string } | { type: string; text?: string }) => {
    recordTraceEvent(runId, e);
    intake(e as Record<string, unknown>);
  };
  emit({ type: "user", text: prompt });
  agentStart(prompt, null, runId);
  const adapter = (deps.adapter ?? getActiveAdapter)();
  if (!adapter) {
    emit({ type: "error", text: "No model is configured." });
    agentNotice(runId, "No model is configured — set one in Settings › AI Models.");
    agentEnd(runId);
    return null;
  }
  running = true;
  changed();
  try {
    const a = activeCanvas();
    const binding = a ? { pageId: a.pageId, boundBy: "prompt" } : null;
    const h = host();
    const surface = a?.kind ?? "home";
    const tools = h.menu({ context: "interactive", surface, binding, adapterId: adapter.id, visualVerify: false, forbidKinds: [], memoryTurn: false }).all();
    const d = await declareManifest(
      adapter,
      prompt,
      { surface: "foreground", originPageId: a?.pageId ?? null, activeCanvasType: a?.kind ?? null, tools },
      { pageText: () => pageHead() },
    );
    emit({ type: "declared", text: JSON.stringify(d.manifest) });
    if (d.unresolved.length) {
      const ask = `Need one detail before running: ${d.unresolved[0]}`;
      emit({ type: "ask", text: ask });
      agentNotice(runId, ask);
      return null;
    }
    const note = fetchableHostNote(d.fetchable);
    const messages: ChatMessage[] = [...conversation, { role: "user", content: note ? `${prompt}\n\n${note}` : prompt }];
    let result: LoopResult;
    try {
      result = await runAgent(adapter, messages, {
        context: "interactive",
        host: h,
        binding,
        surface,
        journal: { runId, prompt, surface: "foreground", pageId: binding?.pageId ?? null, manifest: d.manifest },
        onEvent: emit,
        verify: { visual: visualCheckInForeground() },
        notify: (text) => {
          toast(text);
          agentNotice(runId, text);
        },
        ...(deps.records ? { records: deps.records } : {}),
      });
    } catch (e) {
      const error = redactSecrets(e instanceof Error ? e.message : String(e));
      emit({ type: "error", text: error });
      agentNotice(runId, `The turn failed: ${error}`);
      await finish(runId, { status: "failed", error });
      return null;
    }
    emit({ type: "stop", text: result.stoppedReason });
    if (result.stoppedReason === "ask" && result.question) emit({ type: "question", text: result.question });
    else if (result.text) emit({ type: "answer", text: result.text });
    conversation = [...messages, { role: "assistant", content: result.text }];
    // A suspended turn waits for its approval: its run stays open.
    if (result.stoppedReason !== "suspended") await finish(runId, receiptOf(result));
    return result;
  } finally {
    agentEnd(runId);
    running = false;
    changed();
  }
}

/** A turn run by another lane shows in the trace while it runs. */
export function traceTurnRunning(on: boolean): void {
  running = on;
  changed();
}

let testTurn: (prompt: string) => Promise<unknown> = (p) => runTestTurn(p);
/** The page's foreground lane takes the bridge's turns once it is installed. */
export function setTestTurnRunner(run: ((prompt: string) => Promise<unknown>) | null): void {
  testTurn = run ?? ((p) => runTestTurn(p));
}

export function installAgentTestRun(): void {
  registerSnapshotPart("agentTrace", agentTraceSnapshot);
  onDomAction<{ prompt?: unknown }>("halm:test-run-agent", (ev) => {
    const prompt = typeof ev.detail?.prompt === "string" ? ev.detail.prompt : "";
    if (!prompt.trim()) return { kind: "noop", reason: "empty prompt" };
    void testTurn(prompt).catch((e) => console.warn("[halm:bridge] test turn failed:", redactSecrets(String(e))));
    return { kind: "acted", note: "test turn started" };
  });
  registerTestHandler("test:agent:reset", () => {
    resetAgentTrace();
    clearAgentConversation();
  });
  registerTestHandler("test:agent:run", async (p) => {
    const prompt = typeof p.prompt === "string" ? p.prompt : "";
    clearResponse();
    const showMs = typeof p.showMs === "number" && Number.isFinite(p.showMs) ? p.showMs : 0;
    if (showMs > 0) {
      dispatchDomAction("halm:set-prompt", { value: prompt });
      await new Promise((r) => setTimeout(r, showMs));
      dispatchDomAction("halm:set-prompt", { value: "" });
    }
    dispatchDomAction("halm:test-run-agent", { prompt });
  });
}

// What tests may reset or replace here; they take it from ./testRun.test-support.
declare global {
  interface HalmTestSeams {
    "agent/loop/testRun": { setTestTurnHost: typeof setTestTurnHost };
  }
}
testSeams("agent/loop/testRun", { setTestTurnHost });
