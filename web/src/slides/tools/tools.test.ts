import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { freshWorkspace } from "../../test/workspace";
import { fakeRun } from "../../test/docTools";
import { addPack, commitPack, useWorkspaceStore } from "../../store/workspaceStore";
import { resetDocToolEnv, setDocToolEnv, type DocToolRuntime } from "../../doc/tools";
import { createDefaultPresentation, readDeck, type Deck, type Slide } from "../../deck";
import { appendSlide, CAPACITY, createDeck, deleteSlide, editDeck, setDeckStyle, setSlide, slideToolTable } from "./tools";
import { readAt } from "./adapter";
import { addSlideOnScreen, clearDeckOnScreen, createSlideDeck, deleteSlideOnScreen } from "./headed";
import { DeckModel } from "../editor/model";
import { installSlidesEvents } from "../editor/events";
import type { CanvasHandle } from "../../canvas/registry";

const PNG = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const PNG2 = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

const deckOf = (id: string): Deck => readDeck(useWorkspaceStore.getState().packs[id]!.content);
const noRun: DocToolRuntime = {};

function deckPage(slides: Slide[], title = "Pitch"): string {
  const id = addPack("slides", undefined, undefined, title);
  commitPack(id, { ...createDefaultPresentation(), slides }, "agent-write", { parent: "none", created: true });
  return id;
}

const authored = (): Slide[] => [
  { id: "s1", layout: "cover", heading: "Pitch", blocks: [] },
  {
    id: "s2",
    layout: "idea",
    heading: "Market",
    headingRuns: [{ start: 0, end: 6, style: { bold: true } }],
    headingStyle: { color: "#ef4444", fontSize: 40 },
    blocks: [
      { type: "text", content: "Big and growing", runs: [{ start: 0, end: 3, style: { italic: true } }] },
      { type: "image", content: PNG, meta: "chart photo", frame: { x: 50, y: 20, width: 40, height: 60 }, z: 2 },
      { type: "bullets", content: "- a\n- b" },
    ],
    notes: "say it slowly",
    bgFill: { color: "#000000" },
  },
  { id: "s3", layout: "idea", heading: "Team", blocks: [{ type: "text", content: "Us" }] },
];

beforeEach(() => {
  freshWorkspace();
  resetDocToolEnv();
  setDocToolEnv({ navigate: () => {}, imageAdapter: () => null });
});

describe("set_slide", () => {
  let id: string;
  beforeEach(() => {
    id = deckPage(authored());
  });

  it("changes only the heading when only the heading is sent, carrying its runs", async () => {
    const before = deckOf(id).slides[1]!;
    const out = await setSlide({ doc: id, id: "s2", heading: "Market size" }, noRun);
    expect(out).toMatchObject({ ok: true, replaced: "slide 2", id: "s2", page: id });
    const after = deckOf(id).slides[1]!;
    expect(after).toEqual({ ...before, heading: "Market size", headingRuns: [{ start: 0, end: 6, style: { bold: true } }] });
  });

  it("merges styles field by field and puts a body style onto the text blocks when no content is sent", async () => {
    await setSlide({ doc: id, index: 1, headingStyle: { bold: true }, bodyStyle: { color: "blue" } }, noRun);
    const s = deckOf(id).slides[1]!;
    expect(s.headingStyle).toEqual({ color: "#ef4444", fontSize: 40, bold: true });
    expect(s.blocks.map((b) => b.style?.color)).toEqual(["#3b82f6", undefined, "#3b82f6"]);
    expect(s.blocks[1]!.content).toBe(PNG);
  });

  it("keeps an image the new blocks omit at its place, and a handle keeps its picture", async () => {
    await setSlide({ doc: id, id: "s2", blocks: [{ type: "text", content: "Big and still growing" }, { type: "bullets", content: "- c" }] }, noRun);
    let s = deckOf(id).slides[1]!;
    expect(s.blocks.map((b) => b.type)).toEqual(["text", "image", "bullets"]);
    expect(s.blocks[0]).toMatchObject({ content: "Big and still growing", runs: [{ start: 0, end: 3, style: { italic: true } }] });
    expect(s.blocks[1]).toMatchObject({ content: PNG, frame: { x: 50 }, z: 2 });

    const read = readAt(deckOf(id), 2)!;
    const handle = /!\[[^\]]*\]\(image-ref:slide2#img1[^)]*\)/.exec(read)![0];
    await setSlide({ doc: id, id: "s2", blocks: [{ type: "image", content: handle, meta: "new alt" }] }, noRun);
    s = deckOf(id).slides[1]!;
    const images = s.blocks.filter((b) => b.type === "image");
    expect(images).toHaveLength(1);
    expect(images[0]).toMatchObject({ content: PNG, meta: "new alt", frame: { x: 50 } });
  });

  it("counts and drops a handle that does not resolve in the deck", async () => {
    const out = await setSlide({ doc: id, id: "s3", blocks: [{ type: "image", content: "image-ref:slide9#img1" }, { type: "text", content: "Us" }] }, noRun);
    expect(out).toMatchObject({ ok: true, contentLoss: "1 image handle(s) did not resolve in this deck and were dropped" });
    expect(deckOf(id).slides[2]!.blocks).toEqual([{ type: "text", content: "Us" }]);
  });

  it("copies a picture another slide's handle names", async () => {
    await setSlide({ doc: id, id: "s3", blocks: [{ type: "text", content: "Us" }, { type: "image", content: "image-ref:slide2#img1" }] }, noRun);
    expect(deckOf(id).slides[2]!.blocks[1]).toMatchObject({ type: "image", content: PNG });
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["id and index disagreeing", { id: "s2", index: 3 }, '(target conflict: id "s2" is slide 2, but index 3 was given — pass only one)'],
    ["an unknown id", { id: "nope" }, '(no slide with id "nope")'],
    ["neither id nor index", {}, "(provide `id` or 0-based `index`)"],
    ["an index past the end", { index: 3 }, "(index 3 out of range 0..2)"],
    ["styling markup", { id: "s2", heading: "<b>x</b>" }, "(refused — `heading` contains styling markup (<b>)"],
  ])("refuses %s and writes nothing", async (_n, args, text) => {
    const before = deckOf(id);
    const out = await setSlide({ doc: id, heading: "x", ...args }, noRun);
    expect(String(out).startsWith(text)).toBe(true);
    expect(deckOf(id)).toEqual(before);
  });

  it("refuses a page that is not a deck", async () => {
    const doc = addPack("doc", undefined, undefined, "Notes");
    expect(await setSlide({ doc, index: 0, heading: "x" }, noRun)).toBe("(target page is not a slide deck)");
  });

  it("is refused while the run's plan of staged changes is open", async () => {
    const fr = fakeRun();
    const base = await fr.host.forWrite(id);
    fr.host.forWrite = async () => ({ ...(base as object), stagedChange: () => "(a plan of changes is waiting for the user's confirmation)" }) as never;
    const before = deckOf(id);
    expect(await setSlide({ doc: id, id: "s3", heading: "x" }, { doc: fr.host, runId: "run-1" })).toBe("(a plan of changes is waiting for the user's confirmation)");
    expect(deckOf(id)).toEqual(before);
  });
});

describe("delete and append", () => {
  it("deleting the last slide leaves one empty idea slide", async () => {
    const id = deckPage([{ id: "only", layout: "cover", heading: "One", blocks: [] }]);
    const out = await deleteSlide({ doc: id, id: "only" }, noRun);
    expect(out).toMatchObject({ ok: true, deleted: "slide 1", id: "only", total: 1 });
    expect(deckOf(id).slides[0]).toMatchObject({ layout: "idea", heading: "", blocks: [] });
  });

  it("appends a built slide as an idea slide", async () => {
    const id = deckPage(authored());
    const out = (await appendSlide({ doc: id, heading: "Ask", bullets: ["$2M"] }, noRun)) as { id: string };
    const last = deckOf(id).slides.at(-1)!;
    expect(last).toMatchObject({ id: out.id, layout: "idea", heading: "Ask", blocks: [{ type: "bullets", content: "- $2M" }] });
  });
});

describe("create_deck", () => {
  const pages = () => Object.values(useWorkspaceStore.getState().packs).filter((p) => p.canvasType === "slides");

  it("creates a deck page from the slides and binds the run to it", async () => {
    const fr = fakeRun();
    const out = await createDeck({ title: "Q3", slides: [{ heading: "Q3 review" }, { heading: "Numbers", chart: { points: [{ label: "a", value: 1 }] } }] }, { doc: fr.host, runId: "run-1" });
    const page = pages().find((p) => p.title === "Q3")!;
    expect(out).toBe(`Created presentation "Q3" (${page.id}) with 2 slide(s). Export with agent_tools_doc_export_both(format="pptx").`);
    expect(deckOf(page.id).slides.map((s) => s.layout)).toEqual(["cover", "idea"]);
    expect(fr.bound?.pageId).toBe(page.id);
  });

  it("refuses a slide of 40 long bullets and creates nothing", async () => {
    const long = Array.from({ length: 40 }, (_, i) => `Point ${i} explains at some length why this matters to every customer we have`);
    const before = pages().length;
    const out = await createDeck({ slides: [{ heading: "Fine" }, { heading: "Too much", bullets: long }] }, noRun);
    expect(out).toMatch(/^\(create_deck: Slide 2 holds too much: .* Nothing was created\.\)$/);
    expect(pages().length).toBe(before);
  });

  it("stops the whole call at a refused slide argument", async () => {
    const out = await createDeck({ slides: [{ heading: "A" }, { heading: "B", table: { rows: "x" } }] }, noRun);
    expect(out).toBe("(create_deck: (refused — slide 2: `table.rows` must be an array of arrays of cell values.))");
  });
});

describe("edit_deck", () => {
  let id: string;
  beforeEach(() => {
    id = deckPage(authored());
  });

  it("applies exact unique edits and keeps unedited slides whole", async () => {
    const out = await editDeck({ deck_id: id, edits: [{ old_string: "# Team\n\nUs", new_string: "# Our team\n\nUs and them" }, { old_string: "- ", new_string: "* " }] }, noRun);
    expect(out).toBe('applied 1 edit(s) to the deck (3 slides) (skipped: "- …" is not unique (3×) — add surrounding context)');
    const d = deckOf(id);
    expect(d.slides[1]).toEqual(authored()[1]);
    expect(d.slides[2]).toMatchObject({ heading: "Our team", blocks: [{ type: "text", content: "Us and them" }] });
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["no edits", {}, "(edit_deck needs old_string/new_string, or an edits[] of {old_string,new_string})"],
    ["an anchor not there", { old_string: "Nowhere", new_string: "x" }, '(no edits applied — not found: "Nowhere…")'],
  ])("refuses %s", async (_n, args, text) => {
    expect(await editDeck({ deck_id: id, ...args }, noRun)).toBe(text);
  });

  it("refuses to empty the deck and leaves it unchanged", async () => {
    const id2 = deckPage([{ id: "a", layout: "idea", heading: "Only", blocks: [] }]);
    const before = deckOf(id2);
    expect(await editDeck({ deck_id: id2, old_string: "# Only", new_string: "" }, noRun)).toBe(
      "(refused — the result has no slides; edit_deck will not empty the deck. Delete slides in the slides canvas instead.)",
    );
    expect(deckOf(id2)).toEqual(before);
  });

  it("refuses a deck whose slide text holds a separator line", async () => {
    const id2 = deckPage([{ id: "a", layout: "idea", heading: "A", blocks: [{ type: "text", content: "above\n---\nbelow" }] }]);
    expect(await editDeck({ deck_id: id2, old_string: "above", new_string: "x" }, noRun)).toBe(
      '(cannot diff-edit this deck: a slide body contains a "---" line, which collides with the slide separator — edit that slide directly in the slides canvas)',
    );
  });
});

describe("set_deck_style", () => {
  let id: string;
  beforeEach(() => {
    id = deckPage(authored());
  });

  it.each<[unknown, number, string]>([
    ["teal", 175, "teal"],
    [400, 40, "amber"],
    ["#ff0000", 0, "red"],
    ["210", 210, "sky"],
  ])("reads accent %s as hue %s", async (accent, hue, name) => {
    const out = await setDeckStyle({ deck_id: id, accent }, noRun);
    expect(out).toBe(`deck updated across 3 slide(s): accent → ${name} (${hue}°). Slides with their own styling keep it.`);
    expect(deckOf(id).theme.accentH).toBe(hue);
  });

  it.each<[Record<string, unknown>, string]>([
    [{ accent: "#808080" }, "(refused — `accent` #808080 has no colour to it — an accent needs a hue. Name a colour (blue, teal, green, purple, orange, red, …) or send a saturated hex.)"],
    [{ shell: "sepia" }, '(refused — `shell` must be "light" or "dark" (got sepia).)'],
    [{}, "(set_deck_style needs at least one of: shell, accent, heading, subheading, body — the roles each take an object like {fontFamily, fontSize, color, bold, italic, underline})"],
  ])("refuses %j", async (args, text) => {
    const before = deckOf(id);
    expect(await setDeckStyle({ deck_id: id, ...args }, noRun)).toBe(text);
    expect(deckOf(id)).toEqual(before);
  });

  it("re-derives the theme for a new shell and merges role defaults", async () => {
    const out = await setDeckStyle({ deck_id: id, shell: "white", body: { fontFamily: "Serif", size: 3 } }, noRun);
    expect(out).toBe(
      "deck updated across 3 slide(s): shell → Light; defaults for body — deck defaults — body: fontFamily. Slides with their own styling keep it. (body.size ignored (a text style is fontFamily/fontSize/color/bold/italic/underline))",
    );
    const t = deckOf(id).theme;
    expect(t.shell).toBe("clean");
    expect(t.styles?.body?.fontFamily).toContain("Georgia");
  });
});

describe("the tool table", () => {
  it("ends every description with the capacity sentence, and create_deck carries the 1280×720 budget", () => {
    const table = slideToolTable();
    for (const t of table) expect(t.def.description.endsWith(CAPACITY)).toBe(true);
    expect(table.find((t) => t.def.name === "agent_tools_agent_doc_create_deck_headless")!.def.description).toContain("BUDGET — a slide is a fixed 1280×720px frame");
  });
});

describe("create_slide_deck on the canvas on screen", () => {
  let offs: (() => void)[] = [];
  let active: { kind: string; pageId: string; handle: CanvasHandle } | null = null;
  const mount = (pageId: string) => {
    offs.forEach((f) => f());
    const m = new DeckModel(pageId, useWorkspaceStore.getState().packs[pageId]!.content, (d) => commitPack(pageId, d, "agent-write", { parent: "none", created: true }));
    offs = [installSlidesEvents(m)];
    active = { kind: "slides", pageId, handle: { getJson: () => m.deck, getSelection: () => ({ slide: m.current + 1 }) } as unknown as CanvasHandle };
    return m;
  };
  beforeEach(() => {
    setDocToolEnv({ active: () => active as never, navigate: (id) => void mount(id), sleep: async () => {} });
  });
  afterEach(() => {
    offs.forEach((f) => f());
    offs = [];
    active = null;
  });
  const legacy = [{ heading: "Launch", subheading: "2027" }, { heading: "Why", bullets: ["fast", "cheap"] }, { heading: "Said", quote: "Ship it" }];

  it("replaces an untouched deck in place, keeping its theme and size", async () => {
    const id = addPack("slides", undefined, undefined, "Untitled page");
    commitPack(id, createDefaultPresentation(), "agent-write", { parent: "none", created: true });
    const m = mount(id);
    const theme = m.deck.theme;
    const out = await createSlideDeck({ slides: legacy }, noRun);
    expect(out).toBe(`Created deck with 3 slides (${id}) on the slides canvas.`);
    expect(m.deck.theme).toEqual(theme);
    expect(m.deck.slides.map((s) => [s.layout, s.heading, s.blocks.map((b) => b.type).join()])).toEqual([
      ["cover", "Launch", ""],
      ["idea", "Why", "bullets"],
      ["idea", "Said", "quote"],
    ]);
    expect(m.deck.slides[1]!.id).toMatch(/^slide-[0-9a-z]+-1$/);
  });

  it("leaves an authored deck untouched and opens a new one", async () => {
    const id = deckPage(authored(), "Board deck");
    const m = mount(id);
    const before = structuredClone(m.deck);
    const out = await createSlideDeck({ slides: legacy }, noRun);
    const made = active!.pageId;
    expect(made).not.toBe(id);
    expect(out).toBe(`Created a new presentation “Launch” (${made}) with 3 slide(s), and opened it. Left “Board deck” untouched — say so, and mention the new deck by name.`);
    expect(m.deck).toEqual(before);
    expect(deckOf(made).slides).toHaveLength(3);
  });

  it("refuses an empty list", async () => {
    expect(await createSlideDeck({ slides: [] }, noRun)).toBe("(agent_tools_slides_create_slide_deck_headed: slides array is empty)");
  });

  it("adds, deletes and clears slides of the deck on screen", async () => {
    const id = deckPage(authored());
    const m = mount(id);
    expect(addSlideOnScreen({})).toBe("provide heading and/or bullets");
    expect(JSON.parse(addSlideOnScreen({ heading: "More", bullets: ["x"] }))).toEqual({ ok: true, added: "More" });
    expect(m.deck.slides).toHaveLength(4);
    expect(deleteSlideOnScreen({ n: 0 })).toBe("n must be a positive slide number");
    expect(JSON.parse(deleteSlideOnScreen({ n: 1 }))).toEqual({ ok: true, deleted: "slide 1 (undo to restore)" });
    expect(m.deck.slides[0]!.heading).toBe("Market");
    expect(JSON.parse(clearDeckOnScreen())).toEqual({ ok: true, cleared: "deck (undo to restore)" });
    expect(m.deck.slides).toHaveLength(1);
  });
});

describe("pictures from imagePrompt", () => {
  it.each<[string, string]>([
    ["a calm harbour at dawn", "16:9"],
    ["a square logo of a boat", "1:1"],
    ["a lighthouse --ar 9:16", "9:16"],
  ])("asks the image model for %j at %s and embeds its PNG", async (prompt, aspect) => {
    const asked: [string, unknown][] = [];
    setDocToolEnv({ imageAdapter: () => ({ id: "openai", generate: async (p, o) => (asked.push([p, o?.aspectRatio]), PNG2) }) });
    const id = deckPage(authored());
    await appendSlide({ doc: id, heading: "Picture", imagePrompt: prompt }, noRun);
    expect(asked.map((a) => a[1])).toEqual([aspect]);
    expect(deckOf(id).slides.at(-1)!.blocks).toEqual([{ type: "image", content: PNG2, meta: prompt }]);
  });

  it("ignores the prompt when no image model is configured, and an answer that is not a picture", async () => {
    const id = deckPage(authored());
    await appendSlide({ doc: id, heading: "None", imagePrompt: "a boat" }, noRun);
    setDocToolEnv({ imageAdapter: () => ({ id: "openai", generate: async () => "javascript:alert(1)" }) });
    await appendSlide({ doc: id, heading: "Bad", imagePrompt: "a boat" }, noRun);
    expect(deckOf(id).slides.slice(-2).map((s) => s.blocks)).toEqual([[], []]);
  });
});
