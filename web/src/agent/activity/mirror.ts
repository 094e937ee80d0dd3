// The activity centre's mirror between the main window and its pop-out: the
// main window publishes its state; the pop-out shows it and forwards the
// user's answer to the card. Only the main window runs tools, and it acts on
// an answer only for the request still pending, with the arguments it shows.

import { emitTo } from "../../commands/plugins";
import { scopedListen } from "../../core/shell";
import { cancelPending, setPoppedOut, submitPending, useAgentActivityCenter, type ActivityState, type AgentEvent } from "./store";

export const MIRROR_CHANNEL = "halm-mcp-ui";
export const ACTIVITY_POPOUT_ID = "agent-activity-center";
/** The shell's window label of the centre's pop-out. */
export const ACTIVITY_POPOUT_LABEL = `popout-${ACTIVITY_POPOUT_ID.replace(/[.-]/g, "_")}`;
const MIRROR_EVENT = "halm:mcp-ui";

export type MirrorMessage =
  | { kind: "popped-out"; value: boolean }
  | { kind: "request-state" }
  | { kind: "state"; pending: ActivityState["pending"]; history: ActivityState["history"]; agentEvents: AgentEvent[]; agentRunning: boolean }
  | { kind: "submit"; id: string; finalArgs: Record<string, unknown> }
  | { kind: "cancel"; id: string };

export interface MirrorPort {
  post(msg: MirrorMessage): void;
  listen(onMessage: (msg: MirrorMessage) => void): () => void;
  close(): void;
}

/** The broadcast channel between the app's windows, or null where there is none. */
export function broadcastPort(name = MIRROR_CHANNEL): MirrorPort | null {
  if (typeof BroadcastChannel === "undefined") return null;
  const ch = new BroadcastChannel(name);
  return {
    post: (msg) => ch.postMessage(msg),
    listen(onMessage) {
      const f = (e: MessageEvent) => {
        if (e.data && typeof e.data === "object" && typeof (e.data as { kind?: unknown }).kind === "string") onMessage(e.data as MirrorMessage);
      };
      ch.addEventListener("message", f);
      return () => ch.removeEventListener("message", f);
    },
    close: () => ch.close(),
  };
}

/**
 * The same messages as page events aimed at one window, for a shell whose
 * windows share no broadcast channel.
 */
export function eventPort(target: string): MirrorPort {
  const offs = new Set<() => void>();
  return {
    post: (msg) => void emitTo(target, MIRROR_EVENT, msg).catch(() => undefined),
    listen(onMessage) {
      const off = scopedListen<MirrorMessage>(MIRROR_EVENT, ({ payload }) => {
        if (payload && typeof payload === "object" && typeof payload.kind === "string") onMessage(payload);
      });
      offs.add(off);
      return () => {
        off();
        offs.delete(off);
      };
    },
    close: () => offs.forEach((off) => off()),
  };
}

/** Events as they cross windows: a gate's approve and deny callbacks stay behind. */
export function portableEvents(events: readonly AgentEvent[]): AgentEvent[] {
  return events.map((e) => {
    if (e.kind !== "gate") return e;
    const { onApprove: _a, onDeny: _d, ...rest } = e;
    void _a;
    void _d;
    return rest as AgentEvent;
  });
}

function stateMessage(s: ActivityState): MirrorMessage {
  return { kind: "state", pending: s.pending, history: s.history, agentEvents: portableEvents(s.agentEvents), agentRunning: s.agentRunning };
}

/**
 * While the centre is popped out, checks that its window is still open: a
 * window the user closes is destroyed without the page's unload handlers, so
 * the pop-out cannot always say it went.
 */
export function watchPoppedOut(isOpen: () => Promise<boolean>, everyMs = 2000): () => void {
  let busy = false;
  const timer = setInterval(() => {
    if (busy || !useAgentActivityCenter.getState().isPoppedOut) return;
    busy = true;
    isOpen()
      .then((open) => {
        if (!open) setPoppedOut(false);
      })
      .catch(() => undefined)
      .finally(() => (busy = false));
  }, everyMs);
  return () => clearInterval(timer);
}

/** The main window's side: answers state requests, publishes changes, takes answers for the pending request. */
export function startMainMirror(port: MirrorPort): () => void {
  const publish = () => port.post(stateMessage(useAgentActivityCenter.getState()));
  const off = port.listen((msg) => {
    switch (msg.kind) {
      case "request-state":
        publish();
        break;
      case "popped-out":
        setPoppedOut(msg.value === true);
        break;
      case "submit":
        if (typeof msg.id === "string" && msg.finalArgs && typeof msg.finalArgs === "object" && useAgentActivityCenter.getState().pending?.id === msg.id)
          void submitPending(msg.id, msg.finalArgs);
        break;
      case "cancel":
        if (typeof msg.id === "string" && useAgentActivityCenter.getState().pending?.id === msg.id) cancelPending(msg.id);
        break;
    }
  });
  const unsub = useAgentActivityCenter.subscribe((s, before) => {
    const last = s.agentEvents.at(-1);
    const lastBefore = before.agentEvents.at(-1);
    if (
      s.pending !== before.pending ||
      s.history.length !== before.history.length ||
      s.agentEvents.length !== before.agentEvents.length ||
      s.agentRunning !== before.agentRunning ||
      (last?.kind === "text" && last !== lastBefore) ||
      // A tool's result arrives in place of its started event.
      (s.agentEvents !== before.agentEvents && last?.kind === "tool" && last !== lastBefore)
    )
      publish();
  });
  return () => {
    off();
    unsub();
  };
}

export interface PopoutAnswers {
  submit(id: string, finalArgs: Record<string, unknown>): void;
  cancel(id: string): void;
}

/** The pop-out's side: shows the main window's state and forwards the card's answers. */
export function startPopoutMirror(port: MirrorPort): { answers: PopoutAnswers; stop: () => void } {
  const off = port.listen((msg) => {
    if (msg.kind !== "state") return;
    useAgentActivityCenter.setState({
      pending: msg.pending ?? null,
      history: Array.isArray(msg.history) ? msg.history : [],
      agentEvents: Array.isArray(msg.agentEvents) ? msg.agentEvents : [],
      agentRunning: msg.agentRunning === true,
      isOpen: true,
    });
  });
  useAgentActivityCenter.setState({ isPoppedOut: true, isOpen: true, expanded: true });
  port.post({ kind: "popped-out", value: true });
  port.post({ kind: "request-state" });
  let stopped = false;
  const stop = () => {
    if (stopped) return;
    stopped = true;
    port.post({ kind: "popped-out", value: false });
    off();
  };
  return {
    answers: {
      submit: (id, finalArgs) => port.post({ kind: "submit", id, finalArgs }),
      cancel: (id) => port.post({ kind: "cancel", id }),
    },
    stop,
  };
}

// ---- where the card's answers go in this window

let answers: PopoutAnswers = {
  submit: (id, finalArgs) => void submitPending(id, finalArgs),
  cancel: (id) => cancelPending(id),
};

/** The card's answers: run here in the main window, forwarded from the pop-out. */
export const cardAnswers = (): PopoutAnswers => answers;
export function setCardAnswers(a: PopoutAnswers): PopoutAnswers {
  const before = answers;
  answers = a;
  return before;
}
