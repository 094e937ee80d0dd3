import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConsentRequest } from "../tools/consent";
import { broadcastPort, portableEvents, startMainMirror, startPopoutMirror, watchPoppedOut, type MirrorMessage, type MirrorPort } from "./mirror";
import { agentGate, agentStart, agentTextDelta, requestConfirm, setPoppedOut, useAgentActivityCenter } from "./store";
import { resetActivityCenter } from "./store.test-support";

/** Two ends of one channel: what one end posts, the other hears. */
function linkedPorts(): [MirrorPort & { sent: MirrorMessage[] }, MirrorPort & { sent: MirrorMessage[] }] {
  const listeners: [Set<(m: MirrorMessage) => void>, Set<(m: MirrorMessage) => void>] = [new Set(), new Set()];
  const end = (mine: 0 | 1) => {
    const sent: MirrorMessage[] = [];
    return {
      sent,
      post: (m: MirrorMessage) => {
        sent.push(structuredClone(m));
        for (const f of listeners[1 - mine]!) f(structuredClone(m));
      },
      listen: (f: (m: MirrorMessage) => void) => {
        listeners[mine].add(f);
        return () => listeners[mine].delete(f);
      },
      close: () => listeners[mine].clear(),
    };
  };
  return [end(0), end(1)];
}

const request = (dispatch = vi.fn(async (a: Record<string, unknown>) => `sent to ${String(a.to)}`)): { req: ConsentRequest; dispatch: typeof dispatch } => ({
  dispatch,
  req: {
    runId: "r1",
    tool: { name: "agent_tools_email_send_email_headed", description: "Sends.", inputSchema: { type: "object", properties: {} } },
    args: { to: "a@x.com" },
    dispatch,
    restage: async (args) => ({ args, description: `Sends to ${String(args.to)}.` }),
  },
});

beforeEach(() => resetActivityCenter());

describe("the main window's side of the mirror", () => {
  let stop: () => void;
  let main: ReturnType<typeof linkedPorts>[0];
  let popout: ReturnType<typeof linkedPorts>[1];
  let heard: MirrorMessage[];
  beforeEach(() => {
    [main, popout] = linkedPorts();
    heard = [];
    popout.listen((m) => heard.push(m));
    stop = startMainMirror(main);
  });
  afterEach(() => stop());
  const states = () => heard.filter((m): m is Extract<MirrorMessage, { kind: "state" }> => m.kind === "state");

  it("answers a state request and publishes changes, without gate callbacks", () => {
    agentStart("send the digest", null, "r1");
    agentGate(null, "r1", { gateId: "g1", summary: "send: mail → a@x.com", actClass: "send", expiresAt: 1, onApprove: () => undefined, onDeny: () => undefined });
    heard.length = 0;
    popout.post({ kind: "request-state" });
    const s = states().at(-1)!;
    expect(s.agentRunning).toBe(true);
    expect(s.agentEvents.map((e) => e.kind)).toEqual(["user", "gate"]);
    expect(s.agentEvents[1]).not.toHaveProperty("onApprove");
    expect(s.agentEvents[1]).not.toHaveProperty("onDeny");
    const before = states().length;
    agentTextDelta("r1", "Hel");
    agentTextDelta("r1", "lo");
    expect(states().length).toBe(before + 2);
    expect(states().at(-1)!.agentEvents.at(-1)).toMatchObject({ kind: "text", text: "Hello" });
  });

  it("marks the centre popped out while the pop-out says so", () => {
    popout.post({ kind: "popped-out", value: true });
    expect(useAgentActivityCenter.getState().isPoppedOut).toBe(true);
    popout.post({ kind: "popped-out", value: false });
    expect(useAgentActivityCenter.getState().isPoppedOut).toBe(false);
  });

  it("runs a pop-out's answer only for the pending request and with the arguments shown", async () => {
    const { req, dispatch } = request();
    const answer = requestConfirm(req);
    const id = useAgentActivityCenter.getState().pending!.id;
    popout.post({ kind: "submit", id: "mcp-other-00000", finalArgs: { to: "a@x.com" } });
    popout.post({ kind: "cancel", id: "mcp-other-00000" });
    expect(useAgentActivityCenter.getState().pending?.id).toBe(id);
    // Other arguments are an edit: shown again, not run.
    popout.post({ kind: "submit", id, finalArgs: { to: "b@y.com" } });
    await vi.waitFor(() => expect(useAgentActivityCenter.getState().pending?.args).toEqual({ to: "b@y.com" }));
    expect(dispatch).not.toHaveBeenCalled();
    expect(states().at(-1)!.pending).toMatchObject({ id, args: { to: "b@y.com" }, tool: { description: "Sends to b@y.com." } });
    popout.post({ kind: "submit", id, finalArgs: { to: "b@y.com" } });
    expect(await answer).toBe("sent to b@y.com");
    expect(dispatch).toHaveBeenCalledTimes(1);
    popout.post({ kind: "submit", id, finalArgs: { to: "b@y.com" } });
    expect(dispatch).toHaveBeenCalledTimes(1);
  });

  it("takes a cancel for the pending request", async () => {
    const { req } = request();
    const answer = requestConfirm(req);
    popout.post({ kind: "cancel", id: useAgentActivityCenter.getState().pending!.id });
    expect(await answer).toBe("(user cancelled this tool call)");
  });
});

describe("the pop-out's side of the mirror", () => {
  it("announces itself, applies the main window's state and forwards answers", () => {
    const [main, popout] = linkedPorts();
    const fromPopout: MirrorMessage[] = [];
    main.listen((m) => fromPopout.push(m));
    const mirror = startPopoutMirror(popout);
    expect(fromPopout).toEqual([{ kind: "popped-out", value: true }, { kind: "request-state" }]);
    const pending = { id: "mcp-1-abcde", runId: "r1", tool: { name: "t", description: "d", inputSchema: { type: "object" as const, properties: {} } }, args: { a: 1 } };
    main.post({ kind: "state", pending, history: [], agentEvents: [{ id: "e1", ts: 1, agentId: null, runId: "r1", kind: "text", text: "hi" }], agentRunning: true });
    expect(useAgentActivityCenter.getState()).toMatchObject({ pending, agentRunning: true, isPoppedOut: true, agentEvents: [{ kind: "text", text: "hi" }] });
    mirror.answers.submit("mcp-1-abcde", { a: 1 });
    mirror.answers.cancel("mcp-1-abcde");
    mirror.stop();
    mirror.stop();
    expect(fromPopout.slice(2)).toEqual([
      { kind: "submit", id: "mcp-1-abcde", finalArgs: { a: 1 } },
      { kind: "cancel", id: "mcp-1-abcde" },
      { kind: "popped-out", value: false },
    ]);
  });
});

describe("the broadcast channel between windows", () => {
  it("carries the messages between two channels of the same name", async () => {
    const a = broadcastPort("halm-mcp-ui-test")!;
    const b = broadcastPort("halm-mcp-ui-test")!;
    const got: MirrorMessage[] = [];
    b.listen((m) => got.push(m));
    a.post({ kind: "request-state" });
    await vi.waitFor(() => expect(got).toEqual([{ kind: "request-state" }]));
    a.close();
    b.close();
  });

  it("strips only gates' callbacks", () => {
    const events = portableEvents([
      { id: "1", ts: 0, agentId: null, runId: null, kind: "gate", gateId: "g", summary: "s", actClass: null, expiresAt: 0, onApprove: () => undefined, resolved: null },
      { id: "2", ts: 0, agentId: null, runId: null, kind: "text", text: "t" },
    ]);
    expect(JSON.parse(JSON.stringify(events))).toEqual(events);
    expect(events[0]).toEqual({ id: "1", ts: 0, agentId: null, runId: null, kind: "gate", gateId: "g", summary: "s", actClass: null, expiresAt: 0, resolved: null });
  });
});

describe("watching the pop-out window", () => {
  it("clears the popped-out mark once the window is gone, asking only while it is out", async () => {
    vi.useFakeTimers();
    try {
      let open = true;
      const asked = vi.fn(async () => open);
      const stop = watchPoppedOut(asked, 2000);
      await vi.advanceTimersByTimeAsync(4000);
      expect(asked).not.toHaveBeenCalled();
      setPoppedOut(true);
      await vi.advanceTimersByTimeAsync(2000);
      expect(useAgentActivityCenter.getState().isPoppedOut).toBe(true);
      open = false;
      await vi.advanceTimersByTimeAsync(2000);
      expect(useAgentActivityCenter.getState().isPoppedOut).toBe(false);
      stop();
    } finally {
      vi.useRealTimers();
    }
  });
});
