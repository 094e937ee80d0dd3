import { describe, expect, it } from "vitest";
import { textToDoc } from "../docs/docText.test-support";
import { searchPages } from "./pageSearch";

const state = {
  items: ["p-home", "a", "b", "c"],
  packs: {
    "p-home": { id: "p-home", title: "Home", canvasType: "home", content: {} },
    a: { id: "a", title: "Shopping list", canvasType: "doc", content: textToDoc("eggs\nmilk and bread") },
    b: { id: "b", title: "Field notes", canvasType: "doc", content: textToDoc(`${"x ".repeat(40)}saw a heron by the milk float`) },
    c: { id: "c", title: "Budget", canvasType: "sheet", content: { cells: "milk" } },
  },
};

describe("searching the open workspace", () => {
  it.each<[string, string[]]>([
    ["milk", ["a", "b"]],
    ["MILK bread", ["a"]],
    ["field", ["b"]],
    ["budget", ["c"]],
    ["home", []],
    ["   ", []],
    ["heron eggs", []],
  ])("%j finds %j", (q, ids) => expect(searchPages(q, state).map((h) => h.pageId)).toEqual(ids));

  it("shows the text around the first match, cut with an ellipsis", () => {
    const [a, b] = searchPages("milk", state);
    expect(a).toEqual({ pageId: "a", title: "Shopping list", snippet: "eggs milk and bread" });
    expect(b.snippet.startsWith("…")).toBe(true);
    expect(b.snippet).toContain("heron by the milk float");
  });
});
