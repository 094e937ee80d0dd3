import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { acted, dispatchDomAction, fail, onDomAction, setGateEnabled, tell } from "./actionBus";
import { useNotifyPrefs, useToast } from "./toast";

const toastText = () => (useToast.getState().visible ? useToast.getState().message : null);

describe("the action bus", () => {
  const offs: Array<() => void> = [];
  beforeEach(() => {
    localStorage.clear();
    useToast.getState().hide();
    useNotifyPrefs.setState({ muted: false });
  });
  afterEach(() => offs.splice(0).forEach((f) => f()));

  it("answers a dead dispatch with a visible error", () => {
    const o = dispatchDomAction("halm:navigate", { target: "home" });
    expect(o).toEqual({ kind: "error", msg: "That didn't do anything (halm:navigate).", surfaced: true });
    expect(toastText()).toBe("That didn't do anything (halm:navigate).");
  });

  it("answers an unhandled broadcast quietly", () => {
    expect(dispatchDomAction("halm:doc-op", {})).toEqual({ kind: "unhandled" });
    expect(toastText()).toBeNull();
  });

  it("surfaces throws, silence, tells and missing input", () => {
    offs.push(onDomAction("halm:t-throw", () => { throw new Error("boom"); }));
    offs.push(onDomAction("halm:t-silent", () => undefined));
    offs.push(onDomAction("halm:t-tell", () => tell("hello")));
    offs.push(onDomAction<{ q?: string }>("halm:t-need", (ev, need) => acted(need(ev.detail.q, "What should I search?"))));
    expect(dispatchDomAction("halm:t-throw")).toEqual({ kind: "error", msg: "Something went wrong (halm:t-throw).", surfaced: true });
    expect(dispatchDomAction("halm:t-silent")).toEqual({ kind: "error", msg: "That didn't do anything (halm:t-silent).", surfaced: true });
    expect(toastText()).toBe("That didn't do anything.");
    expect(dispatchDomAction("halm:t-tell")).toEqual({ kind: "tell", msg: "hello", surfaced: true });
    expect(dispatchDomAction("halm:t-need", { q: " " })).toEqual({ kind: "ask", msg: "What should I search?", surfaced: true });
    expect(dispatchDomAction("halm:t-need", { q: "cats" })).toEqual({ kind: "acted", note: "cats", receipt: undefined });
  });

  it("keeps the outer answer across a nested dispatch", () => {
    offs.push(onDomAction("halm:t-inner", () => fail("inner")));
    offs.push(
      onDomAction("halm:t-outer", () => {
        const inner = dispatchDomAction("halm:t-inner");
        return acted(`outer saw ${inner.kind}`);
      }),
    );
    expect(dispatchDomAction("halm:t-outer")).toEqual({ kind: "acted", note: "outer saw error", receipt: undefined });
  });

  it("returns outcomes without showing them while the gate is off", () => {
    setGateEnabled(false);
    offs.push(onDomAction("halm:t-tell2", () => tell("quiet")));
    expect(dispatchDomAction("halm:t-tell2")).toEqual({ kind: "tell", msg: "quiet", surfaced: false });
    expect(toastText()).toBeNull();
  });

  it("drops ordinary notices while muted and shows important ones", () => {
    useNotifyPrefs.setState({ muted: true });
    useToast.getState().show("ordinary");
    expect(toastText()).toBeNull();
    useToast.getState().show("important", 3000, { important: true });
    expect(toastText()).toBe("important");
  });
});
