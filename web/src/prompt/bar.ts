// The bar's text and what a submit does with it; the view and the test
// bridge both go through here.

import { create } from "zustand";
import { awaitingOverlay } from "../actions/bind";
import { activeCanvas } from "../canvas/active";
import { pickChoice } from "../actions/choice";
import { useAgentActivityCenter, submitPending, cancelPending, logPromptSubmit } from "../agent/activity";
import { toast } from "../core/toast";
import { useWorkspaceStore } from "../store/workspaceStore";
import { cancelForeground, replyToActive } from "./foreground";
import { decideEnter, decideEscape, type KeyState } from "./keys";
import { dropQueue } from "./queue";
import { dispatchUserPrompt, promptRouter } from "./route";
import { generateImage, openImageGen } from "./imagegen";
import { planSlash, ROUTE_SHOW_MS, ROUTE_USAGE_MS } from "./slash";
import { endRun, usePromptCanvasStore } from "./store";
import { useAiSettings } from "../ai/settings";
import { fileBug } from "../services/problemReports";

export const UNWIRED = "That command isn't wired up — logged as a bug.";

interface BarState {
  text: string;
  /** Raised to ask the view to focus the field. */
  focusSeq: number;
  /** A line shown above the bar for a while (dry runs, usage). */
  note: { text: string; until: number } | null;
  stats: string | null;
}

export const useBar = create<BarState>(() => ({ text: "", focusSeq: 0, note: null, stats: null }));

export function setBarText(value: string, focus = true): void {
  useBar.setState((s) => ({ text: value, focusSeq: focus ? s.focusSeq + 1 : s.focusSeq }));
}

export function showBarNote(text: string, ms: number, now = Date.now()): void {
  useBar.setState({ note: { text, until: now + ms } });
  setTimeout(() => {
    if (useBar.getState().note?.text === text) useBar.setState({ note: null });
  }, ms);
}

function keyState(text: string, menuOpen: boolean): KeyState {
  const p = useAgentActivityCenter.getState().pending;
  const overlay = awaitingOverlay().top();
  return { text, active: usePromptCanvasStore.getState().active, pending: p ? { id: p.id, runId: p.runId ?? null } : null, menuOpen, overlay: overlay ? { action: overlay.action } : null };
}

const currentPage = () => useWorkspaceStore.getState().currentPackId || null;

/** Pages and stored files the text @-mentions. */
export function mentionsOf(text: string): string[] {
  return [...text.matchAll(/(?:^|\s)@([^\s@]+)/g)].map((m) => m[1]);
}

/** A slash line: answers whether the bar is to be cleared. */
export async function runSlash(text: string): Promise<boolean> {
  const plan = planSlash(text, activeCanvas()?.kind ?? null);
  if (!plan) return false;
  switch (plan.kind) {
    case "usage":
      showBarNote(plan.text, ROUTE_USAGE_MS);
      return false;
    case "route-dry": {
      const line = await promptRouter().explain(plan.text);
      showBarNote(`/route “${plan.text}” → ${line}`, ROUTE_SHOW_MS);
      return true;
    }
    case "prompt":
      void dispatchUserPrompt(plan.prompt, { selection: null, originPageId: currentPage(), attachments: [] });
      return true;
    case "action": {
      const run = promptRouter().runAction;
      if (!run) {
        toast(UNWIRED, 4000);
        console.error(`[prompt] slash action ${plan.actionId} has no runner`);
        void fileBug({ source: "menu", note: `slash action not wired: ${plan.actionId}` });
        return true;
      }
      await run(plan.actionId, plan.text);
      return true;
    }
    case "imagegen":
      if (plan.prompt.trim()) void generateImage(plan.prompt);
      else openImageGen();
      return true;
    case "block":
    case "unknown":
      toast(UNWIRED, 4000);
      console.error(`[prompt] slash command not wired: ${text.split(/\s/)[0]}`);
      return true;
  }
}

/** Enter in the bar. */
export async function submitBar(opts: { selection?: string | null; menuOpen?: boolean } = {}): Promise<void> {
  const text = useBar.getState().text;
  const a = decideEnter(keyState(text, !!opts.menuOpen));
  switch (a.kind) {
    case "menu":
    case "nothing":
      return;
    case "confirm-overlay":
      setBarText("", false);
      awaitingOverlay().top()?.confirm();
      return;
    case "close-overlay":
      setBarText("", false);
      awaitingOverlay().close();
      return;
    case "approve": {
      const p = useAgentActivityCenter.getState().pending;
      if (p && p.id === a.pendingId) await submitPending(p.id, p.args);
      return;
    }
    case "cancel-run":
      setBarText("", false);
      cancelForeground((r) => dropQueue(r));
      return;
    case "reply":
      setBarText("", false);
      void replyToActive(a.text, opts.selection ?? null);
      return;
    case "slash":
      if (await runSlash(a.text)) setBarText("", false);
      return;
    case "route":
      setBarText("", false);
      // An open choice list takes the text first when it names one of its items.
      if (pickChoice(a.text)) return;
      logPromptSubmit(a.text);
      void dispatchUserPrompt(a.text, { selection: opts.selection ?? null, originPageId: currentPage(), attachments: mentionsOf(a.text) });
      return;
  }
}

/** Escape in the bar: answers whether the field should lose focus. */
export function escapeBar(menuOpen: boolean): boolean {
  const streaming = useAiSettings.getState().status === "streaming";
  const a = decideEscape({ ...keyState(useBar.getState().text, menuOpen), streaming });
  switch (a.kind) {
    case "discard-reply": {
      const r = usePromptCanvasStore.getState().active;
      if (r) endRun(r.id, "discarded");
      return false;
    }
    case "deny":
      cancelPending(a.pendingId);
      return false;
    case "close-overlay":
      awaitingOverlay().close();
      return false;
    case "cancel-stream":
      cancelForeground((r) => dropQueue(r));
      return false;
    case "close-menu":
      return false;
    case "blur":
      return true;
  }
}
