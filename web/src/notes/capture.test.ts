import { describe, expect, it } from "vitest";
import { interpretation, parseCapture, recordPrefill, refersToContext } from "./capture";
import { docToText, tagsOf, textToDoc } from "./model";

// A Wednesday morning, local time.
const NOW = new Date(2026, 2, 11, 9, 0);

describe("parseCapture", () => {
  it.each([
    ["remind me to call mom", { kind: "reminder", body: "call mom", due: { string: "call mom", hasTime: false } }],
    ["add milk to the shopping list", { kind: "note", body: "milk", list: "shopping" }],
    ["add milk to groceries", { kind: "note", body: "milk to groceries" }],
    ["todo buy milk to shopping list", { kind: "task", body: "buy milk", list: "shopping" }],
    ["note: buy milk", { kind: "note", body: "buy milk" }],
    ["add a task to water the plants", { kind: "task", body: "water the plants" }],
    ["new reminder: pay rent", { kind: "reminder", body: "pay rent" }],
    ['jot down "wifi password is on the fridge"', { kind: "note", body: "wifi password is on the fridge" }],
    ["just some thought", { kind: "note", body: "just some thought" }],
    ["add eggs to the costco list", { kind: "note", body: "eggs", list: "costco" }],
  ])("%s", (text, want) => {
    expect(parseCapture(text, NOW, ["inbox"])).toMatchObject(want);
  });

  it("names a bare list only when it exists", () => {
    expect(parseCapture("add milk to groceries", NOW, ["inbox", "groceries"])).toMatchObject({ body: "milk", list: "groceries" });
  });

  it("reads a reminder's time and sets the alarm", () => {
    const c = parseCapture("remind me to submit expenses friday 4pm", NOW, []);
    expect(c.kind).toBe("reminder");
    expect(c.body).toBe("submit expenses");
    const at = new Date(c.remindAt!);
    expect([at.getDay(), at.getHours(), at.getDate()]).toEqual([5, 16, 13]);
    expect(c.due).toMatchObject({ string: "friday 4pm", hasTime: true });
    expect(interpretation(c)).toBe("remind Friday, March 13, 4:00 PM");
  });

  it("gives a task a due date without an alarm", () => {
    const c = parseCapture("todo file taxes tomorrow to the admin list", NOW, []);
    expect(c).toMatchObject({ kind: "task", body: "file taxes", list: "admin" });
    expect(c.remindAt).toBeUndefined();
    expect(interpretation(c)).toMatch(/^list: admin · due Thursday, March 12/);
  });

  it("says when a reminder's time was not read", () => {
    expect(interpretation(parseCapture("remind me to call mom", NOW, []))).toBe('due "call mom" (unparsed)');
  });
});

describe("document and text", () => {
  it("reads headings, task items and breaks, skipping images and rules", () => {
    const doc = {
      type: "doc",
      content: [
        { type: "heading", attrs: { level: 1 }, content: [{ type: "text", text: "Trip #Travel" }] },
        { type: "paragraph", content: [{ type: "text", text: "a" }, { type: "hardBreak" }, { type: "text", text: "b" }] },
        { type: "image", attrs: { fileId: "f1", ext: "png" } },
        { type: "horizontalRule" },
        { type: "taskList", content: [{ type: "taskItem", attrs: { checked: true }, content: [{ type: "paragraph", content: [{ type: "text", text: "pack #travel #bags" }] }] }] },
        { type: "bulletList", content: [{ type: "listItem", content: [{ type: "paragraph", content: [{ type: "text", text: "socks" }] }] }] },
      ],
    };
    const text = docToText(doc);
    expect(text).toBe("Trip #Travel\na\nb\n[x] pack #travel #bags\nsocks");
    expect(tagsOf(text)).toEqual(["travel", "bags"]);
    expect(docToText(textToDoc("one\n\nthree"))).toBe("one\n\nthree");
  });
});

describe("context words and the record form", () => {
  it.each([
    ["this", true],
    ["about this", true],
    ["the current email", true],
    ["follow up on the selection", true],
    ["buy milk", false],
    ["that dentist friday", false],
  ])("%s → %s", (body, want) => expect(refersToContext(body)).toBe(want));

  it.each([
    ["add a note that the boiler is fixed", "", "the boiler is fixed"],
    ["save this to my notes", "", "this"],
    ["show my notes", "", ""],
    ["note anything", "picked text", "picked text"],
  ])("%s", (prompt, selection, want) => expect(recordPrefill(prompt, selection)).toBe(want));
});
