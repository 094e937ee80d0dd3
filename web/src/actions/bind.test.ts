import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { bindFunction, setOverlayOpener } from "./bind";
import { registerPlugin } from "./registry";
import { _resetRegistriesForTests } from "./registry.test-support";

let seen: Array<Record<string, unknown>>;
beforeEach(() => {
  _resetRegistriesForTests();
  seen = [];
  vi.spyOn(console, "warn").mockImplementation(() => {});
  vi.spyOn(console, "error").mockImplementation(() => {});
  registerPlugin({
    id: "notes",
    label: "Notes",
    mode: "action",
    intents: [
      { pattern: /^(?:delete|remove) note (.+)$/i, extract: (m) => ({ title: m[1] }), functionId: "notes.delete" },
      { pattern: /^open note (.+)$/i, extract: (m) => ({ title: m[1] }), functionId: "notes.open" },
    ],
    functions: [
      { id: "notes.open", label: "Open note", handler: (input) => (seen.push(input), { summary: `opened ${String(input.title ?? "notes")}` }) },
      { id: "notes.delete", label: "Delete note", sideEffects: ["deletes"], handler: (input) => (seen.push(input), { summary: "deleted" }) },
      { id: "notes.fail", label: "Fail", handler: () => { throw new Error("the notes store is locked"); } },
    ],
  });
});
afterEach(() => {
  setOverlayOpener(null);
  vi.restoreAllMocks();
});

describe("bindFunction", () => {
  it("recovers arguments from the prompt through the plug-in's intents", async () => {
    expect(await bindFunction("notes.open")({}, { prompt: "open note Groceries" })).toEqual({ kind: "acted", note: "opened Groceries", receipt: undefined });
    expect(seen).toEqual([{ title: "Groceries" }]);
  });

  it("never recovers arguments for a destructive action", async () => {
    await bindFunction("notes.delete")({}, { prompt: "delete note Groceries", effects: [{ kind: "delete", reversibility: "destructive" }] });
    expect(seen).toEqual([{}]);
    expect(console.warn).toHaveBeenCalledWith(expect.stringContaining('[bindFunction] REFUSED arg recovery for "notes.delete"'));
  });

  it("passes over an extractor that throws", async () => {
    registerPlugin({
      id: "notes2",
      label: "N",
      mode: "action",
      intents: [{ pattern: /.*/, extract: () => { throw new Error("x"); }, functionId: "n2.open" }],
      functions: [{ id: "n2.open", label: "o", handler: (input) => (seen.push(input), {}) }],
    });
    expect(await bindFunction("n2.open")({}, { prompt: "anything" })).toEqual({ kind: "acted", note: "ran n2.open", receipt: undefined });
    expect(seen).toEqual([{}]);
  });

  it("answers a handler's failure as the action's error", async () => {
    expect(await bindFunction("notes.fail")({ x: 1 })).toEqual({ kind: "error", msg: "the notes store is locked" });
  });

  it("opens an overlay plug-in prefilled, over the current page, for the run", async () => {
    const opened: unknown[] = [];
    setOverlayOpener((...a) => void opened.push(a));
    registerPlugin({
      id: "compose",
      label: "Compose",
      mode: "overlay",
      prefill: (args) => ({ to: args.to ?? "" }),
      intents: [{ pattern: /^email (\S+)$/, extract: (m) => ({ to: m[1] }), functionId: "compose.open" }],
      functions: [{ id: "compose.open", label: "Compose", handler: () => ({}) }],
    });
    expect(await bindFunction("compose.open")({}, { prompt: "email ada@example.org", frame: "p1", runId: "run-1" })).toMatchObject({
      kind: "acted",
      note: "opened Compose",
    });
    expect(opened).toEqual([["compose", { to: "ada@example.org" }, "p1", "run-1"]]);
  });
});
