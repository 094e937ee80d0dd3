// Start-up of the prompt lane: page events, the queue, auto mode, problem
// report context, the agent context wipe and the test bridge.

import { dispatchDomAction, onDomAction } from "../core/actionBus";
import { useAiSettings } from "../ai/settings";
import { useAgentActivityCenter } from "../agent/activity";
import { setAutoModeProbe } from "../agent/tools/consent";
import { registerToolTable } from "../agent/tools/registry";
import { runRecordTools } from "./runTools";
import { recordTraceEvent, setTestTurnRunner, traceTurnRunning } from "../agent/loop/testRun";
import { registerProblemContext } from "../services/problemReports";
import { isTestBridgeActive, registerSnapshotPart, registerTestHandler, snapshotSoon } from "../services/testBridge";
import { agentContextClearAll } from "../commands/conversation";
import { isShell } from "../core/shell";
import { autoModeEnabled } from "./prefs";
import { setContextLimits } from "./conversation";
import { lastForegroundOutcome, runForeground, setForegroundObserver } from "./foreground";
import { installQueue, wireQueuedDeclarations } from "./queue";
import { dispatchUserPrompt } from "./route";
import { setBarText, submitBar, useBar } from "./bar";
import { patchRun, usePromptCanvasStore } from "./store";
import { receiptText } from "./outcome";
import { closeInterruptedContinuations, restoreReplies } from "./continuation";
import { initBugPulse } from "./pulse";
import { installDroppedWritesHook } from "./droppedWrites";

export const SNAPSHOT_BATCH_MS = 120;

const str = (v: unknown) => (typeof v === "string" ? v : "");
const strOrNull = (v: unknown) => (typeof v === "string" && v ? v : null);

export function promptCanvasSnapshot() {
  const s = usePromptCanvasStore.getState();
  const a = s.active;
  return {
    promptCanvas: {
      text: useBar.getState().text,
      note: useBar.getState().note?.text ?? null,
      active: a ? { id: a.id, prompt: a.prompt, status: a.status, receipt: a.receipt, error: a.error, target: a.target, output: a.output?.text ?? null } : null,
      queue: s.queue.map((e) => ({ id: e.id, prompt: e.prompt })),
      recent: s.recent.map((r) => ({ id: r.id, prompt: r.prompt, status: r.status })),
      lastDrop: s.lastDrop,
      queueDispatched: s.queueDispatched,
    },
  };
}

/** Keeps the card's status in step with the foreground run's consent card. */
export function followConsent(): () => void {
  return useAgentActivityCenter.subscribe((st) => {
    const a = usePromptCanvasStore.getState().active;
    if (!a) return;
    const mine = !!st.pending && st.pending.runId === a.id;
    if (mine && a.status === "running") patchRun(a.id, { status: autoModeEnabled() ? "auto-accepting" : "awaiting-accept" });
    else if (!mine && (a.status === "awaiting-accept" || a.status === "auto-accepting")) patchRun(a.id, { status: "running" });
  });
}

function runAgentEvent(name: string): () => void {
  return onDomAction<{ prompt?: unknown; originPageId?: unknown }>(name, (ev) => {
    const prompt = str(ev.detail?.prompt).trim();
    if (!prompt) return { kind: "noop", reason: "empty prompt" };
    void runForeground({ prompt, originPageId: strOrNull(ev.detail?.originPageId) });
    return { kind: "acted", note: "foreground run started" };
  });
}

/** Installs the lane; `mainWindow` adds the services that run once per program. */
export function installPromptLane(o: { mainWindow: boolean }): () => void {
  const offs: Array<() => void> = [];
  offs.push(
    onDomAction<{ value?: unknown; focus?: unknown }>("halm:set-prompt", (ev) => {
      setBarText(str(ev.detail?.value), ev.detail?.focus !== false);
      return { kind: "acted" };
    }),
  );
  offs.push(
    onDomAction<Record<string, unknown>>("halm:run-prompt", (ev) => {
      const d = ev.detail ?? {};
      const prompt = str(d.prompt).trim();
      if (!prompt) return { kind: "noop", reason: "empty prompt" };
      // A prompt put into the bar and then run (a spoken one) leaves it as Enter would.
      if (useBar.getState().text.trim() === prompt) setBarText("", false);
      const originPageId = strOrNull(d.originPageId);
      const selection = strOrNull(d.selection);
      if (typeof d.queueId === "string" || (d.manifest && typeof d.manifest === "object")) {
        void runForeground({ prompt, originPageId, selection, manifest: (d.manifest as never) ?? null, queueId: str(d.queueId) || undefined });
      } else {
        void dispatchUserPrompt(prompt, { selection, originPageId, attachments: [], skipRouter: d.skipQuorin === true });
      }
      return { kind: "acted", note: "prompt submitted" };
    }),
  );
  offs.push(
    onDomAction<{ text?: unknown }>("halm:prompt-stats", (ev) => {
      if (!import.meta.env.DEV) return { kind: "noop", reason: "debug builds only" };
      const n = (statsCount += 1);
      useBar.setState({ stats: `${str(ev.detail?.text)}  ·  #${n}` });
      return { kind: "acted" };
    }),
  );
  offs.push(runAgentEvent("halm:run-agent"), runAgentEvent("halm:quorin-run-agent"));
  setTestTurnRunner((prompt) => runForeground({ prompt }));
  setForegroundObserver({ event: (runId, e) => recordTraceEvent(runId, e), running: traceTurnRunning });
  offs.push(() => (setTestTurnRunner(null), setForegroundObserver(null)));
  offs.push(installQueue());
  wireQueuedDeclarations();
  offs.push(registerToolTable("runs", () => runRecordTools()));
  offs.push(setAutoModeProbe(autoModeEnabled));
  offs.push(followConsent());
  registerProblemContext({
    lastRun: () => {
      const l = lastForegroundOutcome();
      return l ? { prompt: l.prompt, status: l.outcome.status, durationMs: l.endedAt - l.startedAt, target: usePromptCanvasStore.getState().active?.target?.description } : null;
    },
    queuedCommands: () => usePromptCanvasStore.getState().queue.length,
    lastRunVerification: () => {
      const l = lastForegroundOutcome();
      return l ? { story: receiptText(l.outcome), verification: { verdicts: l.outcome.verdicts, status: l.outcome.status } } : null;
    },
  });
  if (o.mainWindow) {
    offs.push(initBugPulse());
    if (isShell()) {
      void agentContextClearAll().catch((e) => console.warn("[conversationCache] clearing agent context failed:", String(e)));
      void closeInterruptedContinuations().catch((e) => console.warn("[continuation] closing interrupted stages failed:", String(e)));
      void restoreReplies()
        .then((n) => n && console.info(`[conversationCache] restored ${n} reply(ies) of runs that ended while closed`))
        .catch((e) => console.warn("[conversationCache] restoring replies failed:", String(e)));
    }
    const apply = () => {
      const s = useAiSettings.getState();
      setContextLimits({ enabled: s.agentContextEnabled, maxBytes: s.agentContextMaxBytes });
    };
    apply();
    offs.push(useAiSettings.subscribe(apply));
  }
  installPromptBridge(offs);
  return () => offs.forEach((f) => f());
}

let statsCount = 0;

function installPromptBridge(offs: Array<() => void>): void {
  registerSnapshotPart("promptCanvas", promptCanvasSnapshot);
  let pending: ReturnType<typeof setTimeout> | null = null;
  const soon = () => {
    if (!isTestBridgeActive() || pending) return;
    pending = setTimeout(() => {
      pending = null;
      snapshotSoon();
    }, SNAPSHOT_BATCH_MS);
  };
  offs.push(usePromptCanvasStore.subscribe(soon), useBar.subscribe(soon));
  registerTestHandler("test:prompt:submit", (p) => {
    const prompt = str(p.prompt);
    onSubmitFromBridge(prompt);
  });
  registerTestHandler("test:prompt:type", async (p) => {
    setBarText(str(p.prompt));
    if (p.enter === true) await submitBar();
  });
  installDroppedWritesHook();
}

function onSubmitFromBridge(prompt: string): void {
  // Dispatched like any other surface's prompt: routed, not straight to the agent.
  dispatchDomAction("halm:run-prompt", { prompt, skipQuorin: false });
}
