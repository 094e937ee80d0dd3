import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchDomAction, type Outcome } from "../../core/actionBus";
import { setActiveWorkspaceId } from "../../store/workspaceIndex";
import { UNDO_DEPTH } from "../../canvas/undoCache";
import { createDefaultPresentation, type Deck, type Slide } from "../../deck";
import { installSlidesEvents, type SlidesEventDeps } from "./events";
import { DeckModel } from "./model";
import { SEMANTIC_SYSTEM, type SlideToolId } from "./prompts";
import { deckLines, readSemanticAnswer } from "./semantic";

let m: DeckModel;
let off: () => void;
let page = 0;
let notices: string[] = [];
let deps: SlidesEventDeps = {};

const slide = (id: string, heading: string, extra: Partial<Slide> = {}): Slide => ({ id, layout: "idea", heading, blocks: [], ...extra });
const deckOf = (...slides: Slide[]): Deck => ({ ...createDefaultPresentation(), slides });

function mount(content: unknown, more: SlidesEventDeps = {}) {
  off?.();
  m = new DeckModel(`page-${++page}`, content, () => undefined);
  deps = { notice: (t) => notices.push(t), ...more };
  off = installSlidesEvents(m, deps);
}
const send = (name: string, detail: unknown): Outcome => dispatchDomAction(name, detail);
const headings = () => m.deck.slides.map((s) => s.heading);

beforeEach(() => {
  setActiveWorkspaceId(`W-${Math.random()}`);
  notices = [];
  mount(deckOf(slide("slide-a", "A"), slide("slide-b", "B"), slide("slide-c", "C")));
});
afterEach(() => off());

describe("halm:slides-op", () => {
  it.each<[string, unknown, Partial<Outcome>, string[]]>([
    ["add with bullets", { op: "add", heading: "D", bullets: ["x", "y"] }, { kind: "acted", note: "slide added" }, ["A", "B", "C", "D"]],
    ["add without heading", { op: "add" }, { kind: "acted", note: "slide added" }, ["A", "B", "C", "New Slide"]],
    ["delete the current", { op: "delete" }, { kind: "acted", note: "slide deleted" }, ["B", "C"]],
    ["delete the last", { op: "delete", n: -1 }, { kind: "acted", note: "slide deleted" }, ["A", "B"]],
    ["delete slide 2", { op: "delete", n: 2 }, { kind: "acted", note: "slide deleted" }, ["A", "C"]],
    ["delete a slide that is not there", { op: "delete", n: 9 }, { kind: "noop", reason: "no slide 9" }, ["A", "B", "C"]],
    ["duplicate", { op: "duplicate" }, { kind: "acted", note: "slide duplicated" }, ["A", "A", "B", "C"]],
    ["clear", { op: "clear" }, { kind: "acted", note: "deck cleared" }, [""]],
    ["retitle slide 3", { op: "retitle", heading: "Third", n: 3 }, { kind: "acted", note: "retitled slide 3 to “Third”" }, ["A", "B", "Third"]],
    ["retitle the current", { op: "retitle", heading: "First" }, { kind: "acted", note: "retitled slide 1 to “First”" }, ["First", "B", "C"]],
    ["retitle without heading", { op: "retitle", heading: "  " }, { kind: "noop", reason: "no heading given" }, ["A", "B", "C"]],
    ["retitle a missing slide", { op: "retitle", heading: "x", n: 7 }, { kind: "noop", reason: "no slide 7" }, ["A", "B", "C"]],
    ["an unknown op", { op: "explode" }, { kind: "noop", reason: "unhandled op: explode" }, ["A", "B", "C"]],
    ["no op", {}, { kind: "noop", reason: "no op in detail" }, ["A", "B", "C"]],
  ])("%s", (_, detail, want, after) => {
    expect(send("halm:slides-op", detail)).toMatchObject(want);
    expect(headings()).toEqual(after);
  });

  it("adds bullets as one block and an empty text block otherwise", () => {
    send("halm:slides-op", { op: "add", bullets: ["x", "y"] });
    send("halm:slides-op", { op: "add" });
    expect(m.deck.slides[3]!.blocks).toEqual([{ type: "bullets", content: "x\ny" }]);
    expect(m.deck.slides[4]!.blocks).toEqual([{ type: "text", content: "" }]);
    expect(m.current).toBe(4);
  });

  it("never leaves an empty deck", () => {
    mount(deckOf(slide("slide-a", "A")));
    send("halm:slides-op", { op: "delete" });
    expect(m.deck.slides).toHaveLength(1);
    expect(m.deck.slides[0]).toMatchObject({ layout: "idea", heading: "", blocks: [] });
  });

  it.each([
    ["stays on the same slide by id when it moved", ["slide-x", "slide-c", "slide-a"], 2, 1],
    ["keeps the index when the decks share an id", ["slide-a", "slide-y", "slide-z"], 2, 2],
    ["goes to the first when nothing is shared", ["slide-p", "slide-q", "slide-r"], 2, 0],
  ])("replace %s", (_, ids, from, to) => {
    m.goTo(from);
    expect(send("halm:slides-op", { op: "replace", content: deckOf(...ids.map((id) => slide(id, id))) })).toMatchObject({ kind: "acted", note: "replaced deck" });
    expect(m.current).toBe(to);
  });
});

describe("halm:slide-nav", () => {
  it.each<[unknown, number, Partial<Outcome>]>([
    [{ kind: "next" }, 1, { kind: "acted" }],
    [{ kind: "last" }, 2, { kind: "acted" }],
    [{ kind: "prev" }, 0, { kind: "acted" }],
    [{ kind: "goto", index: 2 }, 2, { kind: "acted" }],
    [{ kind: "goto", index: 99 }, 2, { kind: "acted" }],
    [{ kind: "goto" }, 0, { kind: "noop", reason: "goto without index" }],
    [{ kind: "sideways" }, 0, { kind: "noop", reason: "unhandled nav kind: sideways" }],
    [null, 0, { kind: "noop", reason: "no detail" }],
  ])("%j", (detail, at, want) => {
    expect(send("halm:slide-nav", detail)).toMatchObject(want);
    expect(m.current).toBe(at);
  });

  it("commits the text being typed before moving", () => {
    m.beginEdit("heading");
    m.editing!.draft = "Typed";
    send("halm:slide-nav", { kind: "next" });
    expect(headings()[0]).toBe("Typed");
  });
});

describe("halm:slide-format", () => {
  it("sets the background and text colours through the colour reader", () => {
    expect(send("halm:slide-format", { command: "background", value: "navy" })).toMatchObject({ kind: "acted", note: "slide background #1e3a8a" });
    expect(m.slide.bgFill).toEqual({ color: "#1e3a8a" });
    m.mapCurrent((s) => ({ ...s, subheading: "sub", blocks: [{ type: "text", content: "t" }, { type: "image", content: "" }] }));
    expect(send("halm:slide-format", { command: "color", value: "#abc" })).toMatchObject({ kind: "acted", note: "text colour #aabbcc on slide" });
    expect([m.slide.headingStyle?.color, m.slide.subheadingStyle?.color, m.slide.blocks[0]!.style?.color, m.slide.blocks[1]!.style]).toEqual(["#aabbcc", "#aabbcc", "#aabbcc", undefined]);
    m.selected = "block:0";
    expect(send("halm:slide-format", { command: "color", value: "red" })).toMatchObject({ note: "text colour #ef4444 on block:0" });
  });

  it.each(["url(http://x)", "red; display:none", "", 12])("refuses %j as a colour and changes nothing", (value) => {
    const before = JSON.stringify(m.deck);
    expect(send("halm:slide-format", { command: "background", value }).kind).toBe("error");
    expect(send("halm:slide-format", { command: "color", value }).kind).toBe("error");
    expect(JSON.stringify(m.deck)).toBe(before);
  });

  it.each<[Record<string, unknown>, number | undefined, string]>([
    [{ command: "size", size: 40, target: "title" }, 40, "font size 40 on heading"],
    [{ command: "size", size: 900, target: "heading" }, 200, "font size 200 on heading"],
    [{ command: "size", sizeDelta: "up", target: "heading" }, 83, "font size 83 on heading"],
    [{ command: "size", sizeDelta: -100, target: "heading" }, 8, "font size 8 on heading"],
  ])("size %j", (detail, size, note) => {
    mount(deckOf({ ...slide("slide-a", "A"), headingStyle: undefined }), {});
    m.deck = { ...m.deck, dims: { w: 1280, h: 720 } };
    expect(send("halm:slide-format", detail)).toMatchObject({ kind: "acted", note });
    expect(m.slide.headingStyle?.fontSize).toBe(size);
  });

  it("tells when the target names a region without text", () => {
    expect(send("halm:slide-format", { command: "size", size: 30, target: "subtitle" })).toMatchObject({ kind: "tell", msg: "No text region to resize — select a text box on the slide first." });
  });
});

describe("halm:slide-action", () => {
  it.each<[Record<string, unknown>, string, (m: DeckModel) => unknown, unknown]>([
    [{ kind: "layout", value: "comparison" }, "slide action: layout", (m) => m.slide.layout, "comparison"],
    [{ kind: "layout", value: "two-column" }, "slide action: layout", (m) => m.slide.layout, "comparison"],
    [{ kind: "insert", value: "quote" }, "slide action: insert", (m) => [m.slide.blocks.map((b) => b.type), m.editing?.region], [["quote"], "block:0"]],
    [{ kind: "duplicate" }, "slide action: duplicate", (m) => m.deck.slides.length, 4],
    [{ kind: "free-position" }, "slide action: free-position", (m) => m.slide.blocks, []],
  ])("%j", (detail, note, read, want) => {
    const out = send("halm:slide-action", detail);
    if (detail.kind === "free-position") expect(out).toMatchObject({ kind: "noop", reason: "no block on this slide" });
    else expect(out).toMatchObject({ kind: "acted", note });
    expect(read(m)).toEqual(want);
  });

  it("toggles the last block between anchored at 25/25/50/50 and the flow", () => {
    m.mapCurrent((s) => ({ ...s, blocks: [{ type: "text", content: "a" }, { type: "stat", content: "9" }] }));
    send("halm:slide-action", { kind: "free-position" });
    expect(m.slide.blocks[1]!.frame).toEqual({ x: 25, y: 25, width: 50, height: 50 });
    send("halm:slide-action", { kind: "free-position" });
    expect(m.slide.blocks[1]!.frame).toBeUndefined();
  });

  it("hands image insertion, import, exports and present to the view", () => {
    const calls: string[] = [];
    mount(m.deck, {
      openImagePicker: () => calls.push("image"),
      openImport: () => calls.push("import"),
      exportMarkdown: () => calls.push("md"),
      exportPptx: () => calls.push("pptx"),
      present: () => calls.push("present"),
    });
    for (const [kind, value] of [["insert", "image"], ["import"], ["export-md"], ["export-pptx"], ["present"]]) send("halm:slide-action", { kind, value });
    expect(calls).toEqual(["image", "import", "md", "pptx", "present"]);
    expect(send("halm:slide-action", { kind: "fly" })).toMatchObject({ kind: "noop", reason: "unhandled slide action: fly" });
  });
});

describe("halm:slide-tool", () => {
  it("sends the prompt actions to the prompt runner with the current heading", () => {
    const runs: unknown[] = [];
    mount(m.deck, { runPrompt: (r) => (runs.push(r), true) });
    expect(send("halm:slide-tool", { id: "tldr" })).toMatchObject({ kind: "acted", note: "ran tldr" });
    expect(send("halm:slide-tool", { id: "redesign" })).toMatchObject({ kind: "acted", note: "ran redesign" });
    expect(runs[0]).toMatchObject({ selection: "A", skipQuorin: true, displayOnly: true, displayLabel: "TL;DR this deck" });
    expect(runs[1]).toMatchObject({ selection: "A", skipQuorin: true, displayLabel: "Redesign slide" });
    expect(runs[1]).not.toHaveProperty("displayOnly");
    expect((runs[1] as { prompt: string }).prompt).toContain('{"intent": "replace", "slide": {...}}');
  });

  it("hands AI Format to the agent lane, or says it is not ready", () => {
    expect(send("halm:slide-tool", { id: "ai-format" })).toMatchObject({ kind: "tell", msg: "The agent lane is not available yet — try again in a moment." });
    const lane = { run: vi.fn() };
    mount(m.deck, { agentLane: () => lane });
    expect(send("halm:slide-tool", { id: "ai-format" })).toMatchObject({ kind: "acted", note: "ran ai-format" });
    expect(lane.run.mock.calls[0]![0].instructions).toContain("agent_tools_slides_set_slide_both");
    expect(lane.run.mock.calls[0]![0].instructions).toContain("slide-a");
  });

  it.each([
    [{}, "no tool id in detail"],
    [{ id: "paint" }, "unknown tool id: paint"],
  ])("%j", (detail, reason) => {
    expect(send("halm:slide-tool", detail)).toMatchObject({ kind: "noop", reason });
  });

  it.each<SlideToolId>(["add-slide", "expand-deck", "polish-notes"])("%s names the deck", (id) => {
    const runs: { prompt: string }[] = [];
    mount(m.deck, { runPrompt: (r) => (runs.push(r), true) });
    send("halm:slide-tool", { id });
    expect(runs[0]!.prompt).toContain("[1] A");
  });
});

describe("find and semantic selection", () => {
  beforeEach(() => {
    mount(deckOf(slide("slide-a", "Intro"), slide("slide-b", "Budget", { notes: "mention the ROADMAP" }), slide("slide-c", "Roadmap")));
  });

  it("highlights slides whose text contains the query and moves to the first", () => {
    vi.useFakeTimers();
    expect(send("halm:slides-find", { query: "roadmap" })).toMatchObject({ kind: "acted", note: "find" });
    expect([...m.highlights.keys()]).toEqual([1, 2]);
    expect(m.current).toBe(1);
    vi.advanceTimersByTime(6000);
    expect(m.highlights.size).toBe(0);
    vi.useRealTimers();
    expect(send("halm:slides-find", { query: "zebra" })).toMatchObject({ kind: "acted" });
    expect(notices).toEqual(["No matching slides found."]);
    expect(send("halm:slides-find", { query: " " })).toMatchObject({ kind: "noop", reason: "empty query" });
  });

  it("asks the model with the exact prompt and highlights what it picks", async () => {
    const complete = vi.fn(async (_req: { system: string; user: string; maxTokens: number }) => '```json\n[{"slide": 3, "score": 2, "why": "plans"}, {"slide": 3}, {"slide": 1, "score": "high"}, {"slide": 9}]\n```');
    mount(m.deck, { model: () => ({ complete }) });
    expect(send("halm:slides-semantic", { instruction: "future plans" })).toMatchObject({ kind: "acted", note: "semantic selection started" });
    await vi.waitFor(() => expect(m.highlights.size).toBe(2));
    expect(complete.mock.calls[0]![0]).toMatchObject({ system: SEMANTIC_SYSTEM, user: "DECK:\nSlide 1: Intro\nSlide 2: Budget mention the ROADMAP\nSlide 3: Roadmap\n\nINSTRUCTION:\nfuture plans" });
    expect([...m.highlights.entries()]).toEqual([
      [0, { score: 0.6 }],
      [2, { score: 1, why: "plans" }],
    ]);
    expect(m.current).toBe(0);
  });

  it("shows the failure", async () => {
    mount(m.deck, { model: () => ({ complete: async () => "I cannot help" }) });
    send("halm:slides-semantic", { instruction: "x" });
    await vi.waitFor(() => expect(notices).toEqual(["Semantic selection failed."]));
    expect(send("halm:slides-semantic", { instruction: "" })).toMatchObject({ kind: "noop", reason: "empty instruction" });
  });

  it("stops the deck text before 8,000 characters", () => {
    const big = deckOf(...Array.from({ length: 100 }, (_, i) => slide(`s${i}`, "word ".repeat(40))));
    const text = deckLines(big);
    expect(text.length).toBeLessThan(8000);
    expect(text.split("\n").length).toBeLessThan(100);
    expect(readSemanticAnswer("[]", 3)).toEqual([]);
  });
});

describe("undo and redo", () => {
  it("steps back and forth through the shared cache, and says when nothing is left", () => {
    expect(send("halm:canvas-op", { op: "undo" })).toMatchObject({ kind: "noop", reason: "nothing left in the deck undo stack", deliberate: true });
    send("halm:slides-op", { op: "retitle", heading: "One" });
    send("halm:slides-op", { op: "retitle", heading: "Two" });
    expect(send("halm:canvas-op", { op: "undo" })).toMatchObject({ kind: "acted", note: "undo" });
    expect(headings()[0]).toBe("One");
    expect(send("halm:canvas-op", { op: "redo" })).toMatchObject({ kind: "acted", note: "redo" });
    expect(headings()[0]).toBe("Two");
    expect(send("halm:canvas-op", { op: "redo" })).toMatchObject({ kind: "noop", reason: "nothing left in the deck redo stack" });
    expect(send("halm:canvas-op", { op: "rewind" })).toMatchObject({ kind: "noop", reason: "unhandled canvas op: rewind" });
  });

  it("keeps the last 50 steps", () => {
    for (let i = 1; i <= UNDO_DEPTH + 10; i++) m.setRegionText("heading", `h${i}`);
    let steps = 0;
    while (m.undo()) steps++;
    expect(steps).toBe(UNDO_DEPTH);
    expect(headings()[0]).toBe("h10");
  });

  it("does not record a step for an edit that changed nothing", () => {
    m.beginEdit("heading");
    m.commitEdit();
    expect(m.canUndo()).toBe(false);
  });
});

describe("slides from the strip and the delete notice", () => {
  it("adds after the current slide and puts a deleted slide back unless its id came back", () => {
    m.goTo(1);
    m.addFromStrip();
    expect(m.deck.slides[2]).toMatchObject({ heading: "New Slide", blocks: [{ type: "text", content: "Add your content here." }] });
    expect(m.current).toBe(2);
    const removed = m.deleteSlide(0)!;
    expect(m.restoreSlide(removed, 0)).toBe(true);
    expect(headings()).toEqual(["A", "B", "New Slide", "C"]);
    expect(m.restoreSlide(removed, 0)).toBe(false);
  });

  it("moves a slide and the current slide follows it", () => {
    m.moveSlide(0, 2);
    expect(headings()).toEqual(["B", "C", "A"]);
    expect(m.current).toBe(2);
  });
});

describe("anchored blocks and pictures", () => {
  it("restacks through z relative to the other anchored blocks", () => {
    const f = { x: 0, y: 0, width: 10, height: 10 };
    m.mapCurrent((s) => ({ ...s, blocks: [{ type: "shape", content: "", frame: f, z: 4 }, { type: "shape", content: "", frame: f, z: -2 }, { type: "text", content: "flow" }] }));
    m.bringToFront(1);
    expect(m.slide.blocks[1]!.z).toBe(5);
    m.sendBehind(0);
    expect(m.slide.blocks[0]!.z).toBe(-1);
    m.sendBehind(1);
    expect(m.slide.blocks[1]!.z).toBe(-2);
    m.bringToFront(2);
    expect(m.slide.blocks[2]!.z).toBeUndefined();
  });

  it("anchors a picture at 22/20/56/60, fills an empty image block, and makes it the backdrop of a cover", () => {
    m.insertPicture("data:image/png;base64,AA", "a.png");
    expect(m.slide.blocks[0]).toMatchObject({ type: "image", frame: { x: 22, y: 20, width: 56, height: 60 } });
    m.mapCurrent((s) => ({ ...s, blocks: [...s.blocks, { type: "image", content: "", frame: { x: 1, y: 2, width: 30, height: 40 } }] }));
    m.insertPicture("data:image/png;base64,BB", "b.png");
    expect(m.slide.blocks).toHaveLength(2);
    expect(m.slide.blocks[1]).toMatchObject({ content: "data:image/png;base64,BB", frame: { x: 1, y: 2, width: 30, height: 40 } });
    m.goTo(1);
    m.mapCurrent((s) => ({ ...s, layout: "cover" }));
    m.insertPicture("data:image/png;base64,CC", "c.png");
    expect(m.slide.blocks[0]).toMatchObject({ frame: { x: 0, y: 0, width: 100, height: 100 }, z: -1 });
  });
});

describe("saving while typing", () => {
  it("a save writes the text being typed but keeps it open, and the store's echo of it changes nothing", () => {
    m.beginEdit("heading");
    m.editing!.draft = "Typing";
    expect(m.flushEdit()).toBe(true);
    expect(headings()[0]).toBe("Typing");
    expect(m.editing).toEqual({ region: "heading", draft: "Typing" });
    m.setContent(JSON.parse(JSON.stringify(m.deck)), { external: true });
    expect(m.editing).toEqual({ region: "heading", draft: "Typing" });
    m.editing!.draft = "Typing more";
    m.setContent({ ...JSON.parse(JSON.stringify(m.deck)), slides: [slide("slide-z", "From elsewhere")] }, { external: true });
    expect(m.editing).toBeNull();
    expect(m.undo()).toBe(true);
    expect(headings()[0]).toBe("Typing");
  });
});
