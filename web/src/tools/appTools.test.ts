import { describe, expect, it } from "vitest";
import type { ActionSpec } from "../router";
import { checkedArgs, outcomeText, resizeOf, runnableActions } from "./appTools";

describe("overlay resize", () => {
  const small = { width: 800, height: 600 };
  const card = { size: null, measured: { width: 500, height: 400 } };
  it.each([
    [{ scale: 10 }, small, card, { width: 784, height: 584 }],
    [{ scale: 0.1 }, small, card, { width: 360, height: 240 }],
    [{ preset: "large" }, { width: 1000, height: 1000 }, card, { width: 860, height: 840 }],
    [{ preset: "huge" }, { width: 1000, height: 1000 }, card, { width: 620, height: 600 }],
    [{ preset: "full" }, { width: 1000, height: 1000 }, card, { width: 970, height: 950 }],
    [{ scale: 2 }, { width: 2000, height: 2000 }, { size: { width: 300, height: 300 }, measured: card.measured }, { width: 600, height: 600 }],
    [{ scale: 1 }, { width: 2000, height: 1000 }, { size: null, measured: null }, { width: 1200, height: 600 }],
    [{ width: 5000, height: 100 }, small, card, { width: 784, height: 240 }],
    [{ width: 500 }, small, card, { width: 500, height: 400 }],
    [{ reset: true }, small, card, "reset"],
    [{ preset: "reset" }, small, card, "reset"],
    [{}, small, card, null],
    [{ scale: -1, width: "wide" }, small, card, null],
  ])("%j on %j", (input, screen, c, want) => expect(resizeOf(input, c, screen)).toEqual(want));
  it("a window smaller than the floor still gets the floor", () => {
    expect(resizeOf({ scale: 10 }, card, { width: 300, height: 200 })).toEqual({ width: 360, height: 240 });
  });
});

const spec = (over: Partial<ActionSpec>): ActionSpec => ({ id: "x", surface: "*", label: "", description: "", examples: [], flow: "in" as never, effects: [{ kind: "read", reversibility: "free" }], ...over });

describe("runnable app actions", () => {
  it.each([
    [spec({ id: "app.open_settings" }), true],
    [spec({ id: "app.rename", effects: [{ kind: "write", reversibility: "undo_within_s" }] }), true],
    [spec({ id: "mail.x", surface: "mail" }), false],
    [spec({ id: "click" }), false],
    [spec({ id: "app.goto-inner" }), false],
    [spec({ id: "app.what_can_i_say" }), false],
    [spec({ id: "slides.font_size" }), false],
    [spec({ id: "app.delete", effects: [{ kind: "delete", reversibility: "destructive" }] }), false],
    [spec({ id: "app.wipe", effects: [{ kind: "write", reversibility: "destructive" }] }), false],
    [spec({ id: "app.link", effects: [{ kind: "read", reversibility: "free", scope: "external:url" }] }), false],
    [spec({ id: "app.mail", effects: [{ kind: "write", reversibility: "free", scope: "email:draft" }] }), false],
    [spec({ id: "app.net", effects: [{ kind: "network", reversibility: "free" }] }), false],
    [spec({ id: "app.none", effects: [] }), false],
  ])("%s", (a, runnable) => expect(runnableActions([a]).length === 1).toBe(runnable));

  it("drops arguments whose type does not match the schema", () => {
    const a = spec({ inputSchema: { properties: { target: { type: "string" }, n: { type: "number" } } } as never });
    expect(checkedArgs(a, { target: "mail", n: "3", extra: 1 })).toEqual({ target: "mail" });
    expect(checkedArgs(a, ["x"])).toEqual({});
  });

  it.each([
    [{ kind: "acted", note: "opened" }, 'Ran a {"t":1}. (opened)'],
    [{ kind: "acted" }, 'Ran a {"t":1}.'],
    [{ kind: "tell", msg: "hi" }, "a: hi"],
    [{ kind: "ask", msg: "which?" }, "a needs input from the user: which? (already shown to them — ask or wait, don't retry blind)."],
    [{ kind: "error", msg: "boom" }, "a FAILED: boom"],
    [{ kind: "noop", reason: "already there" }, "a had nothing to do (already there)."],
    [null, "Dispatched a — its handler gave no completion signal (legacy); verify the effect before claiming success."],
  ])("outcome %j", (o, text) => expect(outcomeText("a", { t: 1 }, o as never)).toBe(text));
});
