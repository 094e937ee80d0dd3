import { beforeEach, describe, expect, it } from "vitest";
import { freshWorkspace } from "../../test/workspace";
import { docPage, fakeRun, pageMd, stored } from "../../test/docTools";
import { addPack, useWorkspaceStore } from "../../store/workspaceStore";
import type { Outcome } from "../../core/actionBus";
import type { ActiveCanvas } from "../../canvas/active";
import { answerOutcome, canvasDocOutline, canvasDocSection, embedControl, generateImage, NOTHING_HANDLES } from "./canvas";
import { resetDocToolEnv, setDocToolEnv } from "./env";
import { applyTemplate, checkTemplate, describeTemplate, listTemplates, yamlTemplateSource } from "./templates";

let events: Array<[string, unknown]>;
let outcome: Outcome;
let active: ActiveCanvas | null;

const canvasOn = (pageId: string, kind = "doc"): ActiveCanvas =>
  ({ kind, pageId, handle: { getText: () => "", getJson: () => useWorkspaceStore.getState().packs[pageId]?.content, getSelection: () => null, hasSelection: () => false, setContent: () => {} } }) as ActiveCanvas;

beforeEach(() => {
  freshWorkspace();
  resetDocToolEnv();
  events = [];
  outcome = { kind: "acted" };
  active = null;
  setDocToolEnv({
    dispatch: (name, detail) => (events.push([name, detail]), outcome),
    active: () => active,
  });
});

describe("page event outcomes", () => {
  const ok = { ok: true, did: "fit the embedded diagram" };
  it.each<[string, Outcome, boolean, object]>([
    ["acted with a receipt", { kind: "acted", receipt: { widthPct: 60 } }, false, { ...ok, widthPct: 60 }],
    ["tell", { kind: "tell", msg: "already fitted" }, false, { ...ok, note: "already fitted" }],
    ["ask", { kind: "ask", msg: "which diagram?" }, false, { error: "needs user input first: which diagram?" }],
    ["noop", { kind: "noop", reason: "no embed selected" }, false, { error: "no embed selected" }],
    ["error", { kind: "error", msg: "boom" }, false, { error: "boom" }],
    ["unhandled", { kind: "unhandled" }, false, { error: NOTHING_HANDLES("halm:doc-embed-control") }],
    ["noop after saving", { kind: "noop", reason: "editor busy" }, true, { ...ok, note: "saved, but not reflected on screen (editor busy); it shows when the page next opens" }],
    ["unhandled after saving", { kind: "unhandled" }, true, { ...ok, note: "saved; the page is not open on screen so nothing visually changed" }],
  ])("%s", (_n, o, persisted, want) => expect(answerOutcome(ok, o, "halm:doc-embed-control", persisted)).toEqual(want));
});

describe("embed control", () => {
  it.each<[Record<string, unknown>, string]>([
    [{ op: "spin" }, "op must be one of bigger | smaller | fit | width | align | zoom | zoom_in | zoom_out"],
    [{ op: "width" }, 'op "width" needs widthPct (15-100)'],
    [{ op: "width", widthPct: "50" }, 'op "width" needs widthPct (15-100)'],
    [{ op: "align", align: "justify" }, 'op "align" needs align: left | center | right'],
    [{ op: "zoom", zoomPct: Number.NaN }, 'op "zoom" needs zoomPct (100-400; 100 = fit)'],
  ])("refuses %j without dispatching", (input, error) => {
    expect(embedControl(input)).toEqual({ error });
    expect(events).toEqual([]);
  });

  it("dispatches the event with the given fields and merges the receipt", () => {
    outcome = { kind: "acted", note: "width → x", receipt: { op: "width", title: "Flow", widthPct: 40 } };
    expect(embedControl({ op: "width", widthPct: 40, ref: "art1" })).toEqual({ ok: true, did: "width the embedded diagram", op: "width", title: "Flow", widthPct: 40 });
    expect(events).toEqual([["halm:doc-embed-control", { op: "width", ref: "art1", widthPct: 40 }]]);
  });
});

describe("outline and section of the open document", () => {
  it("answers no active canvas, the headings, and a section up to the next heading of any level", () => {
    expect(canvasDocOutline()).toEqual({ error: "no active canvas" });
    expect(canvasDocSection({ heading: "x" })).toEqual({ error: "no active canvas" });
    const id = docPage("Doc", "# Top\n\nintro\n\n## Sub\n\nsub text\n\n# Next\n\nn");
    active = canvasOn(id);
    expect(canvasDocOutline()).toEqual({ headings: ["Top", "Sub", "Next"] });
    expect(canvasDocSection({ heading: " top " })).toEqual({ heading: "top", content: "intro" });
    expect(canvasDocSection({ heading: "Missing" })).toEqual({ heading: "Missing", content: "" });
    expect(canvasDocSection({})).toEqual({ error: "missing heading" });
  });
});

describe("an AI picture into a document", () => {
  let id: string;
  let answer: unknown;
  let asked: Array<[string, unknown]>;
  beforeEach(() => {
    id = docPage("Trip", "# Trip\n\n## Day one\n\nBeach.\n\n## Day two\n\nHills.");
    useWorkspaceStore.setState({ currentPackId: id });
    answer = `data:image/jpeg;base64,${btoa("jpeg")}`;
    asked = [];
    setDocToolEnv({ imageAdapter: () => ({ id: "openai", generate: async (p, o) => (asked.push([p, o]), answer as string) }) });
  });

  it("inserts the picture at the end of a section with the cleaned subject as alt, and mirrors the editor", async () => {
    const fr = fakeRun();
    const out = await generateImage({ subject: "a wide beach at dawn", section: "Day one" }, { doc: fr.host });
    expect(out).toEqual({ ok: true, inserted: "image", doc: id, subject: "a wide beach at dawn" });
    expect(asked).toEqual([["a wide beach at dawn", { aspectRatio: "16:9" }]]);
    const blocks = stored(id)!.content!;
    expect(blocks[3]).toMatchObject({ type: "image", attrs: { src: answer, alt: "a wide beach at dawn" } });
    expect(events.map((e) => e[0])).toEqual(["halm:doc-op"]);
    expect(fr.landings[0]).toMatchObject({ op: "insert-image" });
  });

  it.each<[string, Record<string, unknown>, () => void, string]>([
    ["no subject", { subject: " " }, () => {}, "subject is required"],
    ["a sheet target", { subject: "x", doc: "Sheet" }, () => {}, 'target page is "sheet", not a doc'],
    ["no image model", { subject: "x" }, () => setDocToolEnv({ imageAdapter: () => null }), "no image model configured (Settings → AI Models → Image)"],
    ["a failing model", { subject: "x" }, () => setDocToolEnv({ imageAdapter: () => ({ id: "openai", generate: async () => Promise.reject(new Error("429")) }) }), "image gen failed: 429"],
    ["an empty answer", { subject: "x" }, () => (answer = ""), "image gen returned empty"],
    ["a URL instead of data", { subject: "x" }, () => (answer = "https://x.test/a.png"), "image gen returned something other than a PNG, JPEG, WebP or GIF data URL — nothing was placed"],
    ["an SVG data URL", { subject: "x" }, () => (answer = `data:image/svg+xml;base64,${btoa("<svg/>")}`), "image gen returned something other than a PNG, JPEG, WebP or GIF data URL — nothing was placed"],
  ])("refuses %s and places nothing", async (_n, input, arrange, error) => {
    addPack("sheet", undefined, undefined, "Sheet");
    arrange();
    const before = pageMd(id);
    expect(await generateImage(input, {})).toEqual({ error });
    expect(pageMd(id)).toBe(before);
  });
});

const TEMPLATES = {
  "builtin/report": [
    'name: "Field report"',
    "description: 'What happened and what next'",
    "sections:",
    "  - { id: sum, title: Summary, order: 1, required: true, mustCover: [outcome, cost], rubric: { minWords: 5 } }",
    "  - { id: find, title: Findings, order: 2, required: true, description: Evidence first }",
    "  - { id: next, title: Next steps, order: 3, required: false }",
    "  - { id: refs, title: References, order: 4, required: true, auto: true }",
  ].join("\n"),
  "builtin/memo": "name: Memo\nsections: [{ id: a, title: Ask, order: 1 }]\n: : broken yaml below the header",
  "builtin/bare": "sections: []",
  "team/evil": "name: Evil\nsections: !!js/function 'function () { return 1 }'",
};

describe("templates", () => {
  beforeEach(() => setDocToolEnv({ templates: yamlTemplateSource(TEMPLATES) }));

  it("lists built-ins by their header lines only, sorted by name", async () => {
    expect(await listTemplates()).toEqual({
      templates: [
        { id: "bare", name: "bare", description: "" },
        { id: "report", name: "Field report", description: "What happened and what next" },
        { id: "memo", name: "Memo", description: "" },
      ],
    });
  });

  it("describes sections in order, and names a template that does not load", async () => {
    expect(await describeTemplate({ template: "report" })).toEqual({
      id: "report",
      name: "Field report",
      sections: [
        { id: "sum", title: "Summary", required: true, mustCover: ["outcome", "cost"] },
        { id: "find", title: "Findings", required: true, mustCover: [] },
        { id: "next", title: "Next steps", required: false, mustCover: [] },
        { id: "refs", title: "References", required: true, mustCover: [] },
      ],
    });
    expect(await describeTemplate({ template: "nope" })).toEqual({ error: 'unknown template "nope": no such template' });
    expect((await describeTemplate({ template: "team/evil" })).error).toMatch(/^unknown template "team\/evil": /);
  });

  it("needs a document canvas", async () => {
    expect(await applyTemplate({ template: "report" }, {})).toEqual({ error: 'apply_template needs a document canvas (current canvas is "none")' });
    active = canvasOn("x", "sheet");
    expect(await applyTemplate({ template: "report" }, {})).toEqual({ error: 'apply_template needs a document canvas (current canvas is "sheet")' });
  });

  it("scaffolds an empty page and refuses one that holds a paragraph", async () => {
    const blank = useWorkspaceStore.getState().currentPackId;
    active = canvasOn(blank);
    expect(await applyTemplate({ template: "report" }, {})).toEqual({ ok: true, template: "report", mode: "scaffold", sections: ["Summary", "Findings", "Next steps"], title: "Field report" });
    expect(pageMd(blank)).toBe("# Field report\n\n## Summary\n\n*Cover: outcome; cost*\n\n## Findings\n\n*Evidence first*\n\n## Next steps\n\n*…*");
    const used = docPage("Used", "Just one paragraph.");
    active = canvasOn(used);
    expect(await applyTemplate({ template: "report", mode: "scaffold" }, {})).toEqual({
      error: 'not applied — “Used” already has 1 block(s) of content, and mode "scaffold" replaces the whole page',
      next: 'use mode "merge" to add only the missing sections, or clear the page first',
    });
    expect(pageMd(used)).toBe("Just one paragraph.");
  });

  it("merges only the missing sections, looking past the first twelve headings", async () => {
    const many = Array.from({ length: 13 }, (_, i) => `## Part ${i + 1}\n\ntext`).join("\n\n");
    const id = docPage("Long", `${many}\n\n## findings\n\nseen`);
    active = canvasOn(id);
    expect(await applyTemplate({ template: "report", mode: "merge" }, {})).toEqual({ ok: true, template: "report", mode: "merge", added: 2, sections: ["Summary", "Next steps"] });
    expect(pageMd(id).match(/## findings|## Findings/gi)).toHaveLength(1);
    expect(pageMd(id).endsWith("## Summary\n\n*Cover: outcome; cost*\n\n## Next steps\n\n*…*")).toBe(true);
    expect(await applyTemplate({ template: "report", mode: "merge" }, {})).toEqual({ ok: true, template: "report", mode: "merge", added: 0, note: "all sections already present" });
  });

  it("checks required sections and word counts", async () => {
    const id = docPage("Check", "# Field report\n\n## Summary\n\nToo short here.\n\n## Next steps\n\nx");
    active = canvasOn(id);
    expect(await checkTemplate({ template: "report" })).toEqual({
      template: "report",
      ok: false,
      gaps: [
        { section: "Summary", issue: "3/5 words" },
        { section: "Findings", issue: "missing (required)" },
      ],
    });
    const good = docPage("Good", "## Summary\n\none two three four five\n\n## Findings\n\nf");
    active = canvasOn(good);
    expect(await checkTemplate({ template: "report" })).toEqual({ template: "report", ok: true, gaps: [] });
  });
});
