import { describe, expect, it } from "vitest";
import { createDocEditor } from "../DocumentCanvas";
import { paintAlpha } from "./plugins";

const p = (text: string) => ({ type: "paragraph", content: [{ type: "text", text }] });

describe("maths in the editor", () => {
  it("typesets $…$ and $$ blocks beside their text, which stays text", () => {
    const el = document.createElement("div");
    const editor = createDocEditor({ element: el, content: { type: "doc", content: [p("Area $\\pi r^2$ and cost $5 or $6"), p("$$"), p("\\frac{1}{3}"), p("$$"), { type: "codeBlock", content: [{ type: "text", text: "$x$" }] }] }, pageId: () => "P" });
    editor.commands.setTextSelection(editor.state.doc.content.size - 1);
    expect(el.querySelectorAll(".doc-math:not(.doc-math-display) .katex").length).toBe(1);
    expect(el.querySelectorAll(".doc-math-display .katex").length).toBe(1);
    expect(el.querySelectorAll(".doc-math-source-block").length).toBe(3);
    expect(editor.getText({ blockSeparator: "\n" })).toBe("Area $\\pi r^2$ and cost $5 or $6\n$$\n\\frac{1}{3}\n$$\n$x$");
    // With the cursor inside, the source shows instead.
    editor.commands.setTextSelection(8);
    expect(el.querySelectorAll(".doc-math:not(.doc-math-display)").length).toBe(0);
    editor.destroy();
  });

  it.each([
    [undefined, "0.28"],
    [0, "0.14"],
    [1, "0.48"],
    [0.5, "0.31"],
    [7, "0.48"],
  ])("painted alpha for score %s is %s", (score, alpha) => expect(paintAlpha(score)).toBe(alpha));
});
