import { describe, expect, it } from "vitest";
import { setActiveWorkspaceId } from "../../store/workspaceIndex";
import { createDefaultPresentation, type Slide } from "../../deck";
import { acceptAnswer, readLenientJson } from "./accept";
import { DeckModel } from "./model";
import { restoreHandles, slideWithHandles } from "./prompts";
import { acceptInto } from "./accept";

describe("the lenient JSON reader", () => {
  it.each([
    ["plain", '{"a": 1}', { a: 1 }],
    ["fenced", 'Here:\n```json\n[{"heading": "x"}]\n```\nenjoy', [{ heading: "x" }]],
    ["an inline code span", 'Use `{"intent": "notes", "notes": "hi"}` please', { intent: "notes", notes: "hi" }],
    ["prose around", 'Sure! {"a": [1, 2]} and more text {', { a: [1, 2] }],
    ["a line continuation", '{"notes": "one\\\ntwo"}', { notes: "one\ntwo" }],
    ["a cut array keeps its complete objects", '[{"heading": "a"}, {"heading": "b"}, {"heading": "c", "blo', [{ heading: "a" }, { heading: "b" }]],
    ["brackets inside strings", '[{"heading": "a ] b"}]', [{ heading: "a ] b" }]],
    ["nothing", "just words", undefined],
  ])("%s", (_, answer, want) => {
    expect(readLenientJson(answer)).toEqual(want);
  });

  it("does not read a runaway answer", () => {
    expect(readLenientJson("[" + "1,".repeat(600_000) + "1]")).toBeUndefined();
  });
});

describe("accepting an answer", () => {
  it.each([
    ["a replacement", '```json\n{"intent": "replace", "slide": {"layout": "two-column", "heading": "New **bold** idea", "blocks": [{"type": "text", "content": "x"}]}}\n```', "replace"],
    ["notes", '{"intent": "notes", "notes": "  Say this.  "}', "notes"],
    ["an array", '[{"title": "T1"}, {"heading": "T2", "subtitle": "S"}]', "append"],
    ["an object with slides", '{"slides": [{"heading": "x"}]}', "append"],
    ["one slide object", '{"heading": "Solo", "blocks": []}', "append"],
    ["a replace without a slide falls through to Markdown", '{"intent": "replace"}', "append"],
    ["Markdown", "# One\n- a\n- b\n\n---\n\n# Two\ntext", "append"],
    ["nothing", "", "none"],
  ])("%s", (_, answer, kind) => {
    expect(acceptAnswer(answer).kind).toBe(kind);
  });

  it("reads older names, markup as runs, and fresh ids", () => {
    const a = acceptAnswer('[{"id": "slide-keep", "title": "T1", "subtitle": "*sub*", "layout": "stats"}]');
    if (a.kind !== "append") throw new Error(a.kind);
    expect(a.slides[0]).toMatchObject({ heading: "T1", subheading: "sub", subheadingRuns: [{ start: 0, end: 3, style: { italic: true } }], layout: "idea" });
    expect(a.slides[0]!.id).not.toBe("slide-keep");
  });

  it("replaces only the current slide, keeping its id and its pictures by handle", () => {
    setActiveWorkspaceId(`W-${Math.random()}`);
    const m = new DeckModel("p-accept", createDefaultPresentation(), () => undefined);
    m.appendSlides([{ id: "slide-two", layout: "idea", heading: "Two", blocks: [{ type: "image", content: "data:image/png;base64,QUJD" }] }]);
    const { json, handles } = slideWithHandles(m.slide);
    expect(json).not.toContain("QUJD");
    expect([...handles.keys()]).toEqual(["image:1"]);
    const answer = JSON.stringify({ intent: "replace", slide: { layout: "cover", heading: "Redone", blocks: [{ type: "image", content: "image:1" }, { type: "image", content: "https://example.com/x.png" }] } });
    expect(acceptInto(m, answer)).toBe("replaced the current slide");
    expect(m.deck.slides.map((s) => s.id)).toEqual(["slide-1", "slide-two"]);
    expect(m.slide).toMatchObject({ id: "slide-two", heading: "Redone", layout: "cover" });
    expect(m.slide.blocks[0]).toMatchObject({ content: "data:image/png;base64,QUJD", frame: { x: 0, y: 0, width: 100, height: 100 }, z: -1 });
    expect(m.slide.blocks[1]!.content).toBe("https://example.com/x.png");
    expect(m.deck.slides[0]!.heading).toBe("Untitled Presentation");
  });

  it("puts back a handle only for a picture of the slide it replaces", () => {
    const before: Slide = { id: "a", layout: "idea", heading: "", blocks: [] };
    const next: Slide = { id: "a", layout: "idea", heading: "", blocks: [{ type: "image", content: "image:1" }] };
    expect(restoreHandles(next, before).blocks[0]!.content).toBe("image:1");
  });
});
