import { beforeEach, describe, expect, it } from "vitest";
import { freshWorkspace } from "../../test/workspace";
import { addPack, commitPack, generationOf, useWorkspaceStore, type Verdict } from "../../store/workspaceStore";
import { HOME_ID } from "../../store/schema";
import type { DocJson } from "../format";
import { repairAndCheck } from "../schema";
import { applyEmbedOp, carryNodeIds, contentFingerprint, contentLoss, deleteDocument, insertMarkdownIntoPage, insertTable, resolveInsertIndex, resolveSectionBodyRange, resolveTargetPage, verdictText, writeDocPage, type LandingRecord, type RunContext } from ".";
import { _forgetInsistence } from "./pipeline.test-support";

const t = (text: string): DocJson => ({ type: "text", text });
const p = (text: string, id?: string): DocJson => ({ type: "paragraph", ...(id ? { attrs: { dataNodeId: id } } : {}), content: [t(text)] });
const h = (level: number, text: string): DocJson => ({ type: "heading", attrs: { level }, content: [t(text)] });
const img = (alt: string, payload = alt || "x"): DocJson => ({ type: "image", attrs: { src: `data:image/png;base64,${btoa(payload)}`, alt } });
const doc = (...b: DocJson[]): DocJson => ({ type: "doc", content: b });

describe("addressing", () => {
  const ws = {
    pages: [
      { id: HOME_ID, title: "Home" },
      { id: "a", title: "Plan" },
      { id: "b", title: "plan" },
      { id: "c", title: "Notes" },
    ],
    currentPageId: "c",
  };
  it.each([
    [{}, undefined, { pageId: "c", addressed: "deictic" }],
    [{ doc: "ACTIVE" }, { boundPageId: "a" }, { pageId: "a", addressed: "deictic" }],
    [{ doc: "current" }, { boundPageId: "gone" }, { pageId: "c", addressed: "deictic" }],
    [{ doc: "first" }, undefined, { pageId: "a", addressed: "explicit" }],
    [{ doc: "last" }, undefined, { pageId: "c", addressed: "explicit" }],
    [{ doc: "b" }, undefined, { pageId: "b", addressed: "explicit" }],
    [{ doc: "NOTES" }, undefined, { pageId: "c", addressed: "explicit" }],
    [{ doc: "x" }, undefined, { error: `(no page matches doc="x" — use a page id, exact title, 'first', 'last', or 'current')` }],
    [{ doc: "Plan" }, undefined, { error: '(ambiguous doc="Plan" — 2 documents share that title: "a", "b". Pass one of those ids as `doc`.)' }],
  ])("doc %j (run %j)", (args, run, want) => expect(resolveTargetPage(args, ws, run)).toEqual(want));

  it("answers no active page without pages", () => expect(resolveTargetPage({}, { pages: [], currentPageId: null })).toEqual({ error: "(no active page)" }));

  const blocks = [p("intro"), h(2, "Results"), p("r1"), h(3, "Notes"), p("n1"), h(2, "Notes"), p("n2"), h(3, "Notes"), p("n3"), h(1, "End")];
  it.each([
    ["## Results", "end", { index: 5 }],
    ["results ", "start", { index: 2 }],
    ["Result", "end", { error: '(no section heading exactly matches "Result" — call agent_tools_doc_read_full_document_both and copy the heading verbatim, or omit "section" to append to the page end)' }],
    [undefined, "START", { index: 0 }],
    [undefined, "middle", { index: 10 }],
    ["End", "end", { index: 10 }],
  ])("insert index for section %j at %s", (section, edge, want) => expect(resolveInsertIndex(blocks, section, edge)).toEqual(want));

  it.each([
    ["Notes", 2, { start: 6, end: 9 }],
    ["Notes", 3, { start: 8, end: 9 }],
    ["Notes", 0, { start: 4, end: 5 }],
    ["Notes", 4, { error: '(section "Notes" appears 3× but not 4× — pass a smaller occurrence; use get_document_outline to see the count)' }],
    ["  ## ", 1, { error: "(a non-empty section heading is required to match)" }],
    ["Nope", 1, { error: '(no section heading exactly matches "Nope" — call read_full_document and copy the heading verbatim)' }],
  ])("section body %j #%d", (heading, n, want) => expect(resolveSectionBodyRange(blocks, heading, n)).toEqual(want));
});

describe("mark repair and the schema check", () => {
  it("drops unknown marks, orders the rest, and drops unsafe values", () => {
    const r = repairAndCheck(
      doc({
        type: "paragraph",
        content: [
          { type: "text", text: "x", marks: [{ type: "italic" }, { type: "glow" }, { type: "bold" }] },
          { type: "text", text: "y", marks: [{ type: "textStyle", attrs: { color: "red;background:url(//e)", fontSize: "12px" } }, { type: "link", attrs: { href: "java\tscript:x" } }] },
        ],
      }),
      undefined,
    );
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    const [x, y] = r.doc.content![0].content!;
    expect(x.marks).toEqual([{ type: "bold" }, { type: "italic" }]);
    expect(y.marks).toEqual([{ type: "link", attrs: { href: "" } }, { type: "textStyle", attrs: { fontSize: "12px" } }]);
    expect(r.repairs.map((k) => [k.text, k.before, k.after])).toEqual([
      ["x", ["italic", "glow", "bold"], ["bold", "italic"]],
      ["y", ["textStyle", "link"], ["link", "textStyle"]],
    ]);
  });

  it("refuses a tree the schema cannot hold unless the old content failed the same way", () => {
    const bad = doc({ type: "paragraph", content: [{ type: "text", text: "a", content: [p("inner")] } as DocJson] });
    const nested = doc({ type: "paragraph", content: [p("inner")] });
    expect(repairAndCheck(bad, undefined)).toMatchObject({ ok: false, error: expect.stringContaining("text node") });
    expect(repairAndCheck(nested, undefined)).toMatchObject({ ok: false, error: expect.stringContaining("Invalid content for node paragraph") });
    expect(repairAndCheck(nested, nested).ok).toBe(true);
    expect(repairAndCheck(doc({ type: "table", content: [] }), nested)).toMatchObject({ ok: false });
  });
});

describe("id carry-over", () => {
  it.each<[string, DocJson[], DocJson[], (string | undefined)[]]>([
    ["unique keys find their blocks anywhere", [p("a", "A"), p("b", "B")], [p("b"), p("a")], ["B", "A"]],
    ["repeated keys carry by index in lists of equal length", [p("x", "1"), p("x", "2")], [p("x"), p("x")], ["1", "2"]],
    ["repeated keys do not carry when lengths differ", [p("x", "1"), p("x", "2")], [p("x"), p("x"), p("x")], [undefined, undefined, undefined]],
    ["a changed block keeps no id", [p("a", "A")], [p("a!")], [undefined]],
    ["an id already in the new content is not reused", [p("a", "A")], [p("other", "A"), p("a")], ["A", undefined]],
    ["defaults and nulls do not change the key", [{ ...p("a"), attrs: { dataNodeId: "A", textAlign: "left", indent: 0, anchor: null } }], [p("a")], ["A"]],
  ])("%s", (_n, old, next, want) => expect(carryNodeIds(old, next).map((b) => b.attrs?.dataNodeId)).toEqual(want));

  it("pairs recurse into children, and effect stamps travel with ids", () => {
    const old = [{ type: "bulletList", attrs: { dataNodeId: "L" }, content: [{ type: "listItem", attrs: { dataNodeId: "I1", dataEffect: { run: "r" } }, content: [p("a", "P1")] }] }];
    const next = [{ type: "bulletList", content: [{ type: "listItem", content: [p("a")] }, { type: "listItem", content: [p("b")] }] }];
    const out = carryNodeIds(old, next);
    expect(out[0].attrs?.dataNodeId).toBeUndefined();
    expect(out[0].content![0].attrs).toEqual({ dataNodeId: "I1", dataEffect: { run: "r" } });
    expect(out[0].content![0].content![0].attrs?.dataNodeId).toBe("P1");
  });
});

describe("content loss", () => {
  it.each<[string, DocJson, DocJson, string | null, string]>([
    ["nothing lost", doc(img("a")), doc(img("a")), null, ""],
    ["one image", doc(img("cat")), doc(), '1 image ("cat")', "is"],
    ["images with alts, … when fewer alts than images", doc(img("a"), img(""), img("b", "bb")), doc(), '3 images ("a", "b", …)', "are"],
    ["a media reference counts as a picture", doc({ type: "image", attrs: { src: `halm-media:${"a".repeat(64)}`, alt: "" } }), doc(), "1 image", "is"],
    ["blocks by type with labels and plurals", doc({ type: "video" }, { type: "video" }, { type: "artifactEmbed" }, { type: "pageBreak" }), doc({ type: "video" }), "1 video, 1 diagram embed and 1 pageBreak block", "are"],
    ["images and blocks together", doc(img("z"), { type: "columnLayout", content: [{ type: "column", content: [p("q")] }] }), doc(), '1 image ("z") and 1 column layout', "are"],
  ])("%s", (_n, before, after, text, verb) => {
    const loss = contentLoss(before, after);
    expect(loss?.text ?? null).toBe(text);
    if (loss) expect(loss.verb).toBe(verb);
  });
});

describe("writing a page", () => {
  let page: string;
  let landings: LandingRecord[];
  let acts: number;
  const run = (over: Partial<RunContext> = {}): RunContext => ({
    runId: "run-1",
    stagedChange: () => null,
    lastRead: (id) => generationOf(id),
    land: (id, content, o): Verdict => commitPack(id, content, "agent-write", { parent: o.parent, created: o.created, runId: "run-1" }),
    record: (l) => landings.push(l),
    acts: () => acts,
    replacedWhole: new Set(),
    ...over,
  });
  const target = () => ({ id: page, title: "Plan", content: useWorkspaceStore.getState().packs[page].content });
  const stored = () => useWorkspaceStore.getState().packs[page].content as DocJson;
  const opts = { tool: "doc_write", op: "replace", whole: true };
  beforeEach(() => {
    freshWorkspace();
    _forgetInsistence();
    landings = [];
    acts = 0;
    page = useWorkspaceStore.getState().currentPackId;
    commitPack(page, doc(h(1, "Plan"), img("one"), img("two", "2")), "user-edit");
  });

  it("refuses while a change is staged, before anything else", () => {
    const r = writeDocPage(target(), doc(p("x")), opts, run({ stagedChange: () => "(STAGED: confirm first)" }));
    expect(r).toEqual({ landed: false, refusal: "(STAGED: confirm first)" });
  });

  it("refuses what the schema refuses, with the schema's message", () => {
    const r = writeDocPage(target(), doc({ type: "paragraph", content: [p("x")] }), opts, run());
    expect(r.landed).toBe(false);
    if (!r.landed) expect(r.refusal).toMatch(/^\(REJECTED: the editor refused this content before it was written — Invalid content for node paragraph/);
  });

  it("lands with an unknown mark removed", () => {
    const r = writeDocPage(target(), doc(h(1, "Plan"), img("one"), img("two", "2"), { type: "paragraph", content: [{ type: "text", text: "z", marks: [{ type: "sparkle" }] }] }), { ...opts, whole: false }, run());
    expect(r.landed).toBe(true);
    expect(stored().content![3].content![0]).toEqual({ type: "text", text: "z" });
  });

  it("refuses a loss inside a run, then writes the same content insisted, with the note", () => {
    const next = doc(h(1, "Plan"), p("shorter"));
    const first = writeDocPage(target(), next, opts, run());
    expect(first.landed).toBe(false);
    if (!first.landed) expect(first.refusal.startsWith(`(REFUSED: your replacement contains none of this document's 2 images ("one", "two"). NOTHING HAS BEEN WRITTEN — the document is exactly as it was.`)).toBe(true);
    expect(stored().content!.length).toBe(3);
    const second = writeDocPage(target(), next, opts, run());
    expect(second.landed).toBe(true);
    if (second.landed) expect(second.note).toContain(' — NOTE: 2 images ("one", "two") that this document held are not in the replacement and no longer in the document.');
    expect(landings[0]).toMatchObject({ tool: "doc_write", op: "replace", lost: '2 images ("one", "two")', shape: { blocks: 2, h1: 1, h2: 0, h3: 0 } });
  });

  it("forgets an insistence that a different attempt replaced, or that is older than two acts", () => {
    const a = doc(p("a"));
    const b = doc(p("b"));
    expect(writeDocPage(target(), a, opts, run()).landed).toBe(false);
    expect(writeDocPage(target(), b, opts, run()).landed).toBe(false);
    expect(writeDocPage(target(), a, opts, run()).landed).toBe(false);
    acts = 3;
    expect(writeDocPage(target(), a, opts, run()).landed).toBe(false);
    expect(writeDocPage(target(), a, opts, run()).landed).toBe(true);
  });

  it("writes a loss outside a run with the note, and one image reads 'is'", () => {
    const r = writeDocPage(target(), doc(h(1, "Plan"), img("one")), opts);
    expect(r.landed).toBe(true);
    if (r.landed) expect(r.note).toMatch(/NOTE: 1 image \("two"\) that this document held is not in the replacement/);
  });

  it("refuses a second whole replacement in the same run unless insisted", () => {
    const ctx = run();
    const keep = (text: string) => doc(h(1, "Plan"), img("one"), img("two", "2"), p(text));
    expect(writeDocPage(target(), keep("v1"), opts, ctx).landed).toBe(true);
    const again = writeDocPage(target(), keep("v2"), opts, ctx);
    expect(again.landed).toBe(false);
    if (!again.landed) expect(again.refusal.startsWith(`(REFUSED: this run has ALREADY replaced the whole of document "Plan" (${page}). Replacing it again would destroy what is in it now — including anything you wrote earlier this run.`)).toBe(true);
    expect(writeDocPage(target(), keep("v2"), opts, ctx).landed).toBe(true);
  });

  it("maps a stale parent to its text and leaves the page", () => {
    const before = JSON.stringify(stored());
    const r = writeDocPage(target(), doc(h(1, "Plan"), img("one"), img("two", "2"), p("x")), { ...opts, whole: false }, run({ lastRead: () => 0 }));
    expect(r.landed).toBe(false);
    if (!r.landed) expect(r.refusal.startsWith("The page changed since you read it (a newer write landed).")).toBe(true);
    expect(JSON.stringify(stored())).toBe(before);
  });

  it.each<[Verdict, string]>([
    ["unparented", "Read the page before writing it: call the surface's read tool first"],
    ["unhydrated", "Page P could not be read from the store — its stored record is not a readable page"],
    ["blocked", "This workspace is read-only — it was saved by a newer version. Nothing was written"],
    ["missing", "Page P is not in this workspace, so nothing was written."],
    ["frame-violation", "This edit touches locations outside what it declared. Declared: a, b. Also touched: 1, 2, 3, 4, 5, 6. Either"],
  ])("the %s verdict reads as its refusal", (v, start) => {
    expect(verdictText(v, "P", { declared: ["a", "b"], touched: ["1", "2", "3", "4", "5", "6", "7"], reason: "it was saved by a newer version" }).startsWith(start)).toBe(true);
  });

  it("carries ids onto content that arrives without them, and restores the old content when the editor refuses the mirror", () => {
    commitPack(page, doc(p("keep", "K1"), p("old")), "user-edit");
    const r = writeDocPage(target(), doc(p("keep"), p("new")), opts, undefined, { isOnScreen: () => true });
    expect(r.landed).toBe(true);
    expect(stored().content![0].attrs?.dataNodeId).toBe("K1");
    const before = stored();
    const refused = writeDocPage(target(), doc(p("keep"), p("newer")), { ...opts, reflect: () => ({ kind: "error", msg: "boom" }) }, undefined, { isOnScreen: () => true });
    expect(refused).toEqual({ landed: false, refusal: expect.stringMatching(/^\(REJECTED: the editor refused this content — boom\. Nothing was written: the document was restored/) });
    expect(stored()).toEqual(before);
  });

  it("fingerprints the JSON text by length and two hashes", () => {
    expect(contentFingerprint({ a: 1 })).toMatch(/^7\.[0-9a-z]+\.[0-9a-z]+$/);
    expect(contentFingerprint({ a: 1 })).not.toBe(contentFingerprint({ a: 2 }));
  });
});

describe("structural inserts", () => {
  let page: string;
  beforeEach(() => {
    freshWorkspace();
    page = useWorkspaceStore.getState().currentPackId;
    commitPack(page, doc(h(2, "Results"), p("r")), "user-edit");
  });
  const opts = { tool: "append", op: "append", whole: false };
  const texts = () => (useWorkspaceStore.getState().packs[page].content as DocJson).content!.map((b) => b.type + ":" + (b.content?.[0]?.text ?? ""));

  it("appends Markdown into a section, refuses empty Markdown and unknown sections", () => {
    expect(insertMarkdownIntoPage(page, "## New\n\nbody", { section: "Results", edge: "start" }, undefined, opts)).toMatchObject({ landed: true, at: 1, blocks: 2 });
    expect(texts()).toEqual(["heading:Results", "heading:New", "paragraph:body", "paragraph:r"]);
    expect(insertMarkdownIntoPage(page, "  \n", {}, undefined, opts)).toEqual({ landed: false, refusal: "(empty markdown — nothing appended)" });
    expect(insertMarkdownIntoPage(page, "x", { section: "Nope" }, undefined, opts)).toMatchObject({ landed: false });
    expect(insertMarkdownIntoPage("missing", "x", {}, undefined, opts)).toEqual({ landed: false, refusal: '(no page with id "missing")' });
  });

  it("inserts a table with a caption, padding and cutting cells to the headers", () => {
    const r = insertTable(page, { headers: ["A", "B"], rows: [["1"], ["2", "3", "4"]], caption: "Totals", section: "Results" }, undefined, opts);
    expect(r).toMatchObject({ landed: true, note: `inserted table (2 cols × 2 rows) to doc ${page} in section "Results" (end)` });
    const table = (useWorkspaceStore.getState().packs[page].content as DocJson).content![3];
    expect(table.content!.map((row) => row.content!.map((c) => c.content![0].content?.[0]?.text ?? ""))).toEqual([["A", "B"], ["1", ""], ["2", "3"]]);
    expect(insertTable(page, { headers: [] }, undefined, opts)).toEqual({ landed: false, refusal: "(agent_tools_mutate_insert_table_both needs non-empty headers array)" });
  });

  it("refuses to delete Home, and the only editable page", () => {
    expect(deleteDocument(HOME_ID)).toEqual({ landed: false, refusal: "(refusing to delete the Home document — it is the always-available landing)" });
    expect(deleteDocument(page)).toEqual({ landed: false, refusal: "(refusing to delete the project's only editable document — create another first)" });
    const other = addPack("doc");
    expect(deleteDocument(other)).toMatchObject({ landed: true });
  });
});

describe("embed control", () => {
  it.each<[string, { widthPct: number | null; zoomPct: number | null }, Record<string, unknown>, object]>([
    ["zoom_out", { widthPct: null, zoomPct: 110 }, {}, { zoomPct: null }],
    ["zoom_in", { widthPct: null, zoomPct: 380 }, {}, { zoomPct: 400 }],
    ["zoom_in", { widthPct: null, zoomPct: null }, {}, { zoomPct: 125 }],
    ["bigger", { widthPct: 90, zoomPct: null }, {}, { widthPct: 100 }],
    ["smaller", { widthPct: 20, zoomPct: null }, {}, { widthPct: 15 }],
    ["fit", { widthPct: 50, zoomPct: 200 }, {}, { widthPct: null, zoomPct: null }],
    ["zoom", { widthPct: null, zoomPct: 150 }, { zoomPct: 90 }, { zoomPct: null }],
    ["zoom", { widthPct: null, zoomPct: null }, { zoomPct: 999 }, { zoomPct: 400 }],
    ["width", { widthPct: null, zoomPct: null }, { widthPct: 3 }, { widthPct: 15 }],
  ])("%s from %j with %j", (op, cur, detail, want) => {
    const r = applyEmbedOp({ ...cur, align: null }, op, detail);
    expect(r.ok && r.attrs).toMatchObject(want);
  });
  it("aligns and refuses unknown ops", () => {
    expect(applyEmbedOp({ widthPct: null, zoomPct: null, align: "left" }, "align", { align: "center" })).toEqual({ ok: true, attrs: { widthPct: null, zoomPct: null, align: null } });
    expect(applyEmbedOp({ widthPct: null, zoomPct: null, align: null }, "spin")).toEqual({ ok: false, reason: 'unknown embed op "spin"' });
  });
});
