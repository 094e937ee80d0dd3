import { beforeEach, describe, expect, it } from "vitest";
import { freshWorkspace } from "../../test/workspace";
import { docPage, fakeRun, pageMd, readNow, stored, type FakeRun } from "../../test/docTools";
import { commitPack, restorePack, trashEntries, useWorkspaceStore, type Verdict } from "../../store/workspaceStore";
import { HOME_ID } from "../../store/schema";
import { deleteDocument } from "../ops";
import { _forgetInsistence } from "../ops/pipeline.test-support";
import { isEmptyDoc, type DocJson } from "../format";
import { resetDocToolEnv, setDocToolEnv, type ConsentCard, type DocToolRuntime } from "./env";
import { appendByTitle, createDocument, deleteDoc, docWrite, editDocument, EDIT_USAGE } from "./write";

const pages = () => useWorkspaceStore.getState().packs;
const titles = () => useWorkspaceStore.getState().items.map((id) => pages()[id].title);
const rt = (fr?: FakeRun, over: Partial<DocToolRuntime> = {}): DocToolRuntime => ({ ...(fr ? { doc: fr.host, runId: fr.host.runId } : {}), ...over });

beforeEach(() => {
  freshWorkspace();
  resetDocToolEnv();
  _forgetInsistence();
});

describe("anchored edits", () => {
  let id: string;
  let fr: FakeRun;
  beforeEach(() => {
    id = docPage("Plan", "# Plan\n\nThe budget is small.\n\n## Risks\n\nLate. Late.\n\n## Next\n\nShip it.");
    fr = fakeRun();
    readNow(fr, id);
  });
  const edit = (input: Record<string, unknown>) => editDocument({ doc_id: id, ...input }, rt(fr));

  it.each<[string, Record<string, unknown>, string]>([
    ["an unknown document", { doc_id: "nope", old_string: "a", new_string: "b" }, '(no document with id "nope")'],
    ["neither edits nor a whole replacement", {}, EDIT_USAGE],
    ["an empty edits list is not an omission", { edits: [], new_string: "x" }, EDIT_USAGE],
    ["an anchor that is not there", { old_string: "The budget is   large and\nthe team is small, everyone agrees", new_string: "x" }, '(no edits applied — not found: "The budget is large and the team is smal…")'],
  ])("refuses %s", async (_name, input, want) => {
    const before = pageMd(id);
    expect(await edit(input)).toBe(want);
    expect(pageMd(id)).toBe(before);
  });

  it("skips a repeated anchor while the other edits apply, and does not verify", async () => {
    const out = await edit({ edits: [{ old_string: "Late.", new_string: "Early." }, { old_string: "small", new_string: "large" }] });
    expect(out).toBe('applied 1 edit(s) to "Plan" (skipped: "Late.…" is not unique (2×) — add surrounding context)');
    expect(pageMd(id)).toContain("The budget is large.");
  });

  it("runs edits in order, so an anchor made by the first edit serves the second", async () => {
    const out = await edit({ edits: [{ old_string: "Ship it.", new_string: "Ship it on Friday." }, { old_string: "on Friday", new_string: "on Monday" }] });
    expect(out).toBe('applied 2 edit(s) to "Plan"');
    expect(pageMd(id)).toContain("Ship it on Monday.");
  });

  it("inserts new_string literally, replacement patterns included", async () => {
    await edit({ old_string: "Ship it.", new_string: "Costs $& and $1 and $$." });
    expect(pageMd(id)).toContain("Costs $& and $1 and $$.");
  });

  it.each([
    ["", 'emptied "Plan" (undo to restore)'],
    ["# New\n\nAll new.", 'replaced all of "Plan" in one atomic write (15 chars)'],
  ])("replaces the whole document with %j", async (text, want) => {
    expect(await edit({ new_string: text })).toBe(want);
    if (text) expect(pageMd(id)).toBe(text);
    else expect(isEmptyDoc(stored(id))).toBe(true);
    expect(fr.landings.at(-1)).toMatchObject({ op: "whole-doc-replace" });
  });

  it("refuses a write based on a read older than the page", async () => {
    commitPack(id, { type: "doc", content: [...stored(id)!.content!, { type: "paragraph", content: [{ type: "text", text: "user typed" }] }] }, "user-edit");
    const out = await edit({ old_string: "Ship it.", new_string: "Ship." });
    expect(out.startsWith("The page changed since you read it")).toBe(true);
    expect(pageMd(id)).toContain("Ship it.");
  });

  it("names the placeholder line when an anchor quotes a rich block's preview", async () => {
    const cols: DocJson = {
      type: "columnLayout",
      attrs: { dataNodeId: "cols1", columns: 2 },
      content: [
        { type: "column", content: [{ type: "paragraph", content: [{ type: "text", text: "alpha" }] }] },
        { type: "column", content: [{ type: "paragraph", content: [{ type: "text", text: "beta" }] }] },
      ],
    };
    commitPack(id, { type: "doc", content: [...stored(id)!.content!, cols] }, "user-edit");
    readNow(fr, id);
    expect(pageMd(id)).toContain("⟦halm:");
    const out = await edit({ old_string: "[columnLayout] alpha beta", new_string: "gone" });
    expect(out).toMatch(/^\(no edits applied — not found: "\[columnLayout\] alpha beta…" — hint: .* use its placeholder line ⟦halm:[^⟧]+⟧ as old_string instead\)$/);
  });

  it("names the placeholder line when an anchor quotes an embedded diagram's preview", async () => {
    commitPack(id, { type: "doc", content: [...stored(id)!.content!, { type: "artifactEmbed", attrs: { packRef: "art9", dataNodeId: "emb1" } }] }, "user-edit");
    readNow(fr, id);
    const out = await edit({ old_string: "[diagram: Flow (art9)]\ngraph TD; a-->b", new_string: "gone" });
    expect(out).toMatch(/— hint: .* artifactEmbed block, .* use its placeholder line ⟦halm:emb1⟧ as old_string instead\)$/);
  });

  it("explains that an image handle never anchors, and notes handles that address nothing", async () => {
    const png = `data:image/png;base64,${btoa("picture")}`;
    commitPack(id, { type: "doc", content: [...stored(id)!.content!, { type: "image", attrs: { src: png, alt: "chart" } }] }, "user-edit");
    readNow(fr, id);
    const miss = await edit({ old_string: `![chart](image-ref:${id}#img1)`, new_string: "x" });
    expect(miss).toMatch(/— hint: an image handle \(image-ref:…\) never matches as an anchor; anchor on the text around the picture instead/);
    const note = await edit({ old_string: "Ship it.", new_string: `Ship it.\n\n![old](image-ref:${id}#img7)` });
    expect(note).toContain(` — NOTE: 1 image handle(s) addressed nothing and were written as text (${id}#img7); re-run agent_tools_doc_list_images_both`);
    // The picture the edit did not touch is still the picture.
    expect(JSON.stringify(stored(id))).toContain(png);
  });

  it("turns a live image handle in new_string back into the picture", async () => {
    const png = `data:image/png;base64,${btoa("picture")}`;
    commitPack(id, { type: "doc", content: [...stored(id)!.content!, { type: "image", attrs: { src: png, alt: "chart" } }] }, "user-edit");
    readNow(fr, id);
    const out = await edit({ old_string: "Ship it.", new_string: `Ship it.\n\n![copy](image-ref:${id}#img1)` });
    expect(out).toBe('applied 1 edit(s) to "Plan"');
    expect(JSON.stringify(stored(id)).split(png).length - 1).toBe(2);
  });

  const keepOld = (dropLast: boolean): RunContextLand => (pid, content, opts) => {
    const old = stored(pid)!;
    const v = commitPack(pid, content, "agent-write", { parent: opts.parent, runId: "run-1" });
    // A store that disagrees: it keeps a block less, or unwinds the commit it accepted.
    if (dropLast) commitPack(pid, { ...(content as DocJson), content: (content as DocJson).content!.slice(0, -1) }, "history-restore");
    else commitPack(pid, old, "history-restore");
    return v;
  };
  type RunContextLand = (pid: string, content: unknown, opts: { parent: number | "none" }) => Verdict;

  it.each([
    ["drops a block", true],
    ["unwinds the commit", false],
  ])("reads back after the verdict: VERIFY FAILED when the store %s", async (_name, drop) => {
    fr = fakeRun({ land: keepOld(drop) });
    readNow(fr, id);
    const out = await edit({ old_string: "Ship it.", new_string: "Ship it today." });
    expect(out).toBe('applied 1 edit(s) to "Plan" — VERIFY FAILED: 1 of 1 applied edit(s) are NOT in the stored document — the store disagrees with this receipt; re-read before writing again');
  });

  it("answers the run's own refusal to write", async () => {
    fr = fakeRun({ refuse: "(the run is waiting for the user)" });
    expect(await edit({ old_string: "Ship it.", new_string: "x" })).toBe("(the run is waiting for the user)");
  });
});

describe("the bound writer", () => {
  let id: string;
  let fr: FakeRun;
  beforeEach(() => {
    id = docPage("Notes", "# Notes\n\n## Ideas\n\nOne idea.\n\n## Later\n\nSomeday.");
    fr = fakeRun({ bound: { pageId: id, kind: "doc", label: "Notes" } });
    readNow(fr, id);
  });
  const write = (input: Record<string, unknown>) => docWrite(input, rt(fr));

  it.each<[string, FakeRun["bound"], Record<string, unknown>, string]>([
    ["no binding", undefined, { op: "append", markdown: "x" }, "(agent_tools_doc_write: this run is not bound to a document — the door writes only the document the prompt was submitted on. Nothing was written.)"],
    [
      "a binding to a sheet",
      { pageId: "s", kind: "sheet", label: "Budget" },
      { op: "append", markdown: "x" },
      '(agent_tools_doc_write: this run\'s document aim is not set — the run is aimed at "Budget", which is not a document; the door writes only the document the prompt was submitted on. Nothing was written.)',
    ],
    ["an unknown op", "same", { op: "prepend", markdown: "x" }, '(agent_tools_doc_write: op must be one of "append", "insert_after", "replace". Nothing was written.)'],
    ["empty markdown", "same", { op: "append", markdown: "  " }, "(agent_tools_doc_write: markdown is empty. Nothing was written.)"],
    ["insert_after without anchor", "same", { op: "insert_after", markdown: "x" }, '(agent_tools_doc_write: insert_after needs "anchor" — a heading copied verbatim, or a unique exact text; the content goes right after it. Nothing was written.)'],
    ["a repeated anchor", "same", { op: "insert_after", markdown: "x", anchor: "e" }, '(agent_tools_doc_write: the anchor "e…" is not unique (6×) — add surrounding context; copy a heading verbatim or a unique exact text. Nothing was written.)'],
  ] as never)("refuses %s", async (_n, bound, input, want) => {
    if (bound !== ("same" as never)) fr.bound = bound;
    const before = pageMd(id);
    expect(await write(input)).toBe(want);
    expect(pageMd(id)).toBe(before);
  });

  it("appends at the end and in a section, with read-back counts", async () => {
    expect(await write({ op: "append", markdown: "Tail one.\n\nTail two." })).toBe('landed (append): 2 block(s) at the end of "Notes" — read-back: 7 blocks (was 5)');
    expect(await write({ op: "append", markdown: "Second idea.", section: "Ideas" })).toBe('landed (append): 1 block(s) at the end of section "Ideas" in "Notes" — read-back: 8 blocks (was 7)');
    expect(pageMd(id)).toBe("# Notes\n\n## Ideas\n\nOne idea.\n\nSecond idea.\n\n## Later\n\nSomeday.\n\nTail one.\n\nTail two.");
  });

  it("puts content under a heading anchor, or after a unique text", async () => {
    expect(await write({ op: "insert_after", anchor: "Later", markdown: "First thing." })).toBe('landed (insert_after): 1 block(s) under the heading "Later" in "Notes" — read-back: 6 blocks (was 5)');
    expect(await write({ op: "insert_after", anchor: "One idea.", markdown: "Another." })).toBe('landed (insert_after): content placed after the text "One idea.…" in "Notes" — read-back: 7 blocks (was 6)');
    expect(pageMd(id)).toBe("# Notes\n\n## Ideas\n\nOne idea.\n\nAnother.\n\n## Later\n\nFirst thing.\n\nSomeday.");
  });

  it("replaces a text, or the whole document", async () => {
    expect(await write({ op: "replace", old_string: "Someday.", markdown: "Next week." })).toBe('landed (replace): the text "Someday.…" in "Notes" — read-back: 1/1 replacement(s) present');
    expect(await write({ op: "replace", markdown: "# Notes\n\nAll gone." })).toBe('landed (replace): the whole of "Notes" — read-back: the whole document is the replacement (2 blocks)');
  });

  it("writes a picture copied as its handle as the picture itself", async () => {
    const png = `data:image/png;base64,${btoa("pic")}`;
    commitPack(id, { type: "doc", content: [...stored(id)!.content!, { type: "image", attrs: { src: png, alt: "map" } }] }, "user-edit");
    readNow(fr, id);
    expect(await write({ op: "replace", old_string: "Someday.", markdown: `Someday, with the map:\n\n![map](image-ref:${id}#img1)` })).toMatch(/read-back: 1\/1 replacement\(s\) present$/);
    expect(JSON.stringify(stored(id)).split(png).length - 1).toBe(2);
  });

  it("fails the read-back when the store keeps fewer blocks than were appended", async () => {
    fr = fakeRun({
      bound: { pageId: id, kind: "doc", label: "Notes" },
      land: (pid, content, opts) => commitPack(pid, { ...(content as DocJson), content: (content as DocJson).content!.slice(0, -1) }, "agent-write", { parent: opts.parent }),
    });
    readNow(fr, id);
    expect(await write({ op: "append", markdown: "A.\n\nB." })).toBe(
      "(VERIFY FAILED: expected 7 blocks after inserting 2, the stored document holds 6 — the store disagrees with the landing; re-read before writing again)",
    );
  });

  it.each<[string, { kind: string; revision?: number }, string]>([
    ["committed", { kind: "committed", revision: 7 }, 'landed (append): committed to "Notes" at revision 7 (durable via pack_commit).'],
    ["landed earlier", { kind: "earlier", revision: 6 }, 'landed earlier (append): this step is already durable in "Notes" at revision 6; nothing re-written.'],
    ["a conflict", { kind: "conflict", revision: 9 }, "(agent_tools_doc_write: the document changed since you read it (durable revision is now 9). Re-read and re-apply — nothing was written.)"],
  ])("maps a recorded effect that is %s to its receipt", async (_n, outcome, want) => {
    const seen: DocJson[] = [];
    fr = fakeRun({
      bound: { pageId: id, kind: "doc", label: "Notes" },
      effects: {
        commit: async (_pid, content) => {
          seen.push(content);
          return outcome as never;
        },
      },
    });
    expect(await write({ op: "append", markdown: "More." })).toBe(want);
    expect(seen[0].content!.at(-1)).toMatchObject({ type: "paragraph", content: [{ text: "More." }] });
  });
});

describe("appending by title", () => {
  it.each<[Record<string, unknown>, string]>([
    [{ markdown: "x" }, "(agent_tools_doc_append_headless: missing `title`)"],
    [{ title: "Log", markdown: " \n" }, "(agent_tools_doc_append_headless: empty markdown — nothing appended)"],
    [{ title: "Nope", markdown: "x" }, '(agent_tools_doc_append_headless: no doc titled "Nope". Use agent_tools_pack_create_headless to make it first.)'],
  ])("refuses %j", async (input, want) => expect(await appendByTitle(input, rt(fakeRun()))).toBe(want));

  it("appends to the document whose trimmed title matches in any case", async () => {
    const id = docPage("  Daily Log ", "# Daily Log\n\nMonday.");
    expect(await appendByTitle({ title: "daily log", markdown: "Tuesday.\n\nWednesday." }, rt(fakeRun()))).toBe(`Appended 2 block(s) to doc "  Daily Log " (doc ${id}).`);
    expect(pageMd(id)).toBe("# Daily Log\n\nMonday.\n\nTuesday.\n\nWednesday.");
  });
});

describe("creating a document", () => {
  let sleeps: number[];
  let opened: string[];
  let prompts: Array<[string, unknown]>;
  let answer: () => Promise<string>;
  beforeEach(() => {
    sleeps = [];
    opened = [];
    prompts = [];
    answer = async () => `data:image/png;base64,${btoa("png")}`;
    setDocToolEnv({
      sleep: async (ms) => void sleeps.push(ms),
      navigate: (id) => void opened.push(id),
      imageAdapter: () => ({ id: "openai", generate: async (p, o) => (prompts.push([p, o]), answer()) }),
    });
  });
  const create = (input: Record<string, unknown>, fr = fakeRun()) => createDocument({ markdown: "Body.", ...input }, rt(fr));

  it("fills a blank untitled document instead of adding one, and binds the run to it", async () => {
    const blank = useWorkspaceStore.getState().currentPackId;
    const fr = fakeRun();
    const out = await create({ title: "Trip plan" }, fr);
    expect(out).toBe(`Created doc "Trip plan" (doc ${blank}) with 1 block(s) and opened it. To add more to it, call agent_tools_doc_append_headless with this title.`);
    expect(useWorkspaceStore.getState().items).toHaveLength(2);
    expect(fr.bound?.pageId).toBe(blank);
    expect(opened).toEqual([blank]);
    expect(sleeps).toEqual([120]);
  });

  it('numbers repeated titles " (2)" then " (3)", replacing the earlier suffix', async () => {
    docPage("Report", "x");
    await create({ title: "Report" }); // fills the blank page
    expect(titles().filter((t) => t.startsWith("Report"))).toEqual(["Report (2)", "Report"]);
    await create({ title: "Report (2)", navigate: false });
    expect(titles()).toContain("Report (3)");
  });

  it.each([
    ["## **Quarterly** `plan` for [Acme](http://acme.test)", "Quarterly plan for Acme"],
    ["```\nfenced title\n```", "fenced title"],
    [`${"alpha ".repeat(8)}omega ${"x".repeat(60)}`, `${"alpha ".repeat(8)}omega…`],
  ])("cleans the title %j", async (raw, want) => {
    await create({ title: raw });
    expect(titles()).toContain(want);
  });

  it("keeps a numbered long title within 80 characters", async () => {
    const long = "word ".repeat(15).trim() + " tail";
    docPage(long, "x");
    docPage("", "# filled\n\nnot blank"); // not blank: it has text
    await create({ title: long });
    await create({ title: long });
    const made = titles().filter((t) => / \(\d\)$/.test(t));
    expect(made.length).toBeGreaterThan(0);
    for (const t of made) expect(t.length).toBeLessThanOrEqual(80);
  });

  it("takes the aspect words out of imagePrompt and names each illustration outcome", async () => {
    const first = await create({ title: "A", imagePrompt: "a lighthouse at dusk 16:9" });
    expect(prompts[0]).toEqual(["a lighthouse at dusk", { aspectRatio: "16:9" }]);
    expect(first).toContain("with 2 block(s) + illustration and opened it.");
    const page = useWorkspaceStore.getState().packs[useWorkspaceStore.getState().items[1]];
    expect((page.content as DocJson).content!.at(-1)).toMatchObject({ type: "image", attrs: { alt: "a lighthouse at dusk" } });

    answer = async () => {
      throw new Error("quota");
    };
    expect(await create({ title: "B", imagePrompt: "x" })).toContain("with 1 block(s) (illustration failed: quota) and opened it.");
    answer = async () => "https://evil.test/x.png";
    expect(await create({ title: "C", imagePrompt: "x" })).toMatch(/\(illustration failed: .*not a PNG, JPEG, WebP or GIF data URL\)/);
    setDocToolEnv({ imageAdapter: () => null });
    expect(await create({ title: "D", imagePrompt: "x" })).toContain(" (no image model configured — text only)");
    const images = Object.values(pages()).filter((p) => JSON.stringify(p.content).includes('"image"'));
    expect(images).toHaveLength(1);
  });

  it("leaves no empty page behind when the new page's content does not land", async () => {
    await create({ title: "Fills the blank page" });
    const before = useWorkspaceStore.getState().items.slice();
    expect(await create({ title: "Refused" }, fakeRun({ refuse: "(the run is waiting for the user)" }))).toBe("(the run is waiting for the user)");
    expect(useWorkspaceStore.getState().items).toEqual(before);
  });

  it("reuses what this task created earlier", async () => {
    const fr = fakeRun({ effects: { commit: async () => ({ kind: "committed", revision: 1 }), createdEarlier: (t) => (t === "Again" ? { id: "p9", title: "Again" } : undefined) } });
    const before = titles();
    expect(await create({ title: "Again" }, fr)).toBe('Created earlier by this task: doc "Again" (doc p9) already exists — reusing it, nothing created. To add more to it, call agent_tools_doc_append_headless with this title.');
    expect(titles()).toEqual(before);
  });

  it.each<[Record<string, unknown>, string]>([
    [{ title: " ", markdown: "x" }, "(agent_tools_pack_create_headless: missing `title`)"],
    [{ title: "T", markdown: "" }, "(agent_tools_pack_create_headless: missing `markdown` body)"],
  ])("refuses %j", async (input, want) => expect(await createDocument(input, rt())).toBe(want));
});

describe("deleting a document", () => {
  let id: string;
  let cards: ConsentCard[];
  beforeEach(() => {
    id = docPage("Old", "bye");
    cards = [];
  });
  const consent = (answer: boolean) => async (card: ConsentCard, act: (a: Record<string, unknown>) => Promise<string>) => (cards.push(card), answer ? act(card.args) : "(declined on the card)");

  it("answers its own refusals before any card", async () => {
    const only = useWorkspaceStore.getState().items.find((p) => p !== HOME_ID && p !== id)!;
    useWorkspaceStore.setState((s) => ({ items: s.items.filter((p) => p !== only) }));
    for (const doc of [HOME_ID, id]) {
      const out = await deleteDoc({ doc }, rt(undefined, { consent: consent(true), context: "interactive" }));
      expect(out).toMatch(/^\(refusing to delete/);
    }
    expect(cards).toEqual([]);
  });

  it("is denied in a background run and deletes nothing when the user declines", async () => {
    expect(await deleteDoc({ doc: id }, rt(undefined, { context: "autonomous", consent: consent(true) }))).toMatch(/^\(denied: deleting “Old” needs the user's confirmation/);
    expect(await deleteDoc({ doc: id }, rt(undefined, { context: "interactive", consent: consent(false) }))).toBe("(declined on the card)");
    expect(pages()[id]).toBeDefined();
    expect(cards).toHaveLength(1);
  });

  it("checks the page again when the user confirms", async () => {
    const other = useWorkspaceStore.getState().items.find((p) => p !== HOME_ID && p !== id)!;
    const meanwhile = async (card: ConsentCard, act: (a: Record<string, unknown>) => Promise<string>) => {
      deleteDocument(other); // the only other page goes while the card is open
      return act(card.args);
    };
    expect(await deleteDoc({ doc: id }, rt(undefined, { context: "interactive", consent: meanwhile }))).toBe("(refusing to delete the project's only editable document — create another first)");
    expect(pages()[id]).toBeDefined();
  });

  it("deletes in a background run that a standing grant let past the gate, without a card", async () => {
    expect(await deleteDoc({ doc: id }, rt(undefined, { context: "autonomous", gate: {}, consent: consent(false) }))).toBe(`deleted document "Old" (${id})`);
    expect(cards).toEqual([]);
  });

  it("deletes after the user confirms, and undo brings the page back", async () => {
    expect(await deleteDoc({ doc: "Old" }, rt(undefined, { context: "interactive", consent: consent(true) }))).toBe(`deleted document "Old" (${id})`);
    expect(cards[0]).toMatchObject({ tool: "agent_tools_mutate_delete_document_both", args: { doc: id } });
    expect(cards[0].description).toContain("“Old”");
    expect(pages()[id]).toBeUndefined();
    const entry = trashEntries().find((e) => e.page.id === id);
    expect(entry).toBeDefined();
    restorePack(entry!);
    expect(pages()[id]?.title).toBe("Old");
  });
});
