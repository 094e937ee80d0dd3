import { describe, expect, it } from "vitest";
import { GROUP_PAUSE_MS, TextHistory, editKindOf, type EditKind } from "./textHistory";

// A script of edits: [text after, caret after, kind, ms since the previous edit].
type Edit = [string, number, EditKind, number];

function play(edits: Edit[]): TextHistory {
  let t = 0;
  const h = new TextHistory({ text: "", caret: 0 }, () => t);
  for (const [text, caret, kind, gap] of edits) {
    t += gap;
    h.record({ text, caret }, kind);
  }
  return h;
}

/** The texts successive undos go back to. */
function undos(h: TextHistory): string[] {
  const out: string[] = [];
  for (let s = h.undo(); s; s = h.undo()) out.push(s.text);
  return out;
}

const typed = (word: string, from = "", gap = 100): Edit[] => [...word].map((_, i) => [from + word.slice(0, i + 1), from.length + i + 1, "insert", gap]);

describe("the steps of the text editor's undo", () => {
  it.each<[string, Edit[], string[]]>([
    ["a quick run of typing is one step", typed("hello"), [""]],
    ["a pause longer than the group's splits it", [...typed("hi"), ["hi!", 3, "insert", GROUP_PAUSE_MS + 1]], ["hi", ""]],
    ["deleting after typing is a step of its own", [...typed("cat"), ["ca", 2, "delete", 50], ["c", 1, "delete", 50]], ["cat", ""]],
    ["a typed line break ends its group", [...typed("a\nb")], ["a\n", ""]],
    ["a paste is a step of its own", [...typed("ab"), ["abXYZ", 5, "other", 10], ["abXYZc", 6, "insert", 10]], ["abXYZ", "ab", ""]],
    ["typing somewhere else starts a new step", [...typed("abc"), ["Xabc", 1, "insert", 10]], ["abc", ""]],
  ])("%s", (_name, edits, want) => expect(undos(play(edits))).toEqual(want));

  it("redoes what was undone, in order, until a new edit drops the redo steps", () => {
    const h = play([...typed("one"), ["one ", 4, "insert", GROUP_PAUSE_MS + 1], ...typed("two", "one ", 100)]);
    expect(h.undo()?.text).toBe("one");
    expect(h.undo()?.text).toBe("");
    expect(h.canUndo()).toBe(false);
    expect(h.redo()).toEqual({ text: "one", caret: 3 });
    expect(h.canRedo()).toBe(true);
    h.record({ text: "one!", caret: 4 }, "insert");
    expect(h.canRedo()).toBe(false);
    expect(h.redo()).toBeNull();
  });

  it("forgets its steps when the text is replaced from outside", () => {
    const h = play(typed("abc"));
    h.reset({ text: "from the agent", caret: 0 });
    expect([h.canUndo(), h.canRedo(), h.undo()]).toEqual([false, false, null]);
  });

  it.each<[string | undefined, EditKind]>([
    ["insertText", "insert"],
    ["deleteContentBackward", "delete"],
    ["insertFromPaste", "other"],
    ["insertLineBreak", "other"],
    ["deleteByCut", "other"],
    [undefined, "other"],
  ])("reads %s as %s", (t, k) => expect(editKindOf(t)).toBe(k));
});
