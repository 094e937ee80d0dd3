/// <reference types="node" />
// Moving a page to another workspace and duplicating one, against the real
// core's packs store: the rows the core holds afterwards are what counts.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { packsLoadWorkspace } from "../commands/packs";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { queryEvents } from "../store/eventJournal";
import { _resetEventJournalForTests } from "../store/eventJournal.test-support";
import { openPageStore } from "../store/sharedPageStore";
import { _resetPageStoreForTests } from "../store/sharedPageStore.test-support";
import { saveDoc } from "../store/saving";
import "../store/workspaceIndex";
import { _resetIndexForTests } from "../store/workspaceIndex.test-support";
import { addPack, renamePack, setDocChrome, setPageSetup, startWorkspaceSession, useWorkspaceStore } from "../store/workspaceStore";
import { newWorkspace, switchWorkspace } from "../ops/workspaceOps";
import { movePageToWorkspace } from "../ops/pageMove";
import { workspaceToolTable } from "./workspaceTools";

let shell: ConsoleShell;
beforeAll(async () => {
  shell = await installConsoleShell();
}, 30000);
afterAll(async () => {
  await shell?.remove();
});

const tool = (name: string) => workspaceToolTable().find((t) => t.def.name === `agent_tools_${name}`)!;
const S = () => useWorkspaceStore.getState();
const text = (t: string) => ({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: t }] }] });
const stored = async (ws: string) => (await packsLoadWorkspace(ws)).packs.filter((p) => !p.deleted);

/** Two saved workspaces, "Source" (open, with a "Budget" page carrying residents) and "Target". */
async function twoWorkspaces(): Promise<{ source: string; target: string; budget: string }> {
  const target = await newWorkspace("Target");
  const source = await newWorkspace("Source");
  const budget = addPack("doc");
  renamePack(budget, "Budget");
  useWorkspaceStore.setState((s) => ({
    packs: { ...s.packs, [budget]: { ...s.packs[budget]!, content: text("Q3 numbers"), files: [{ id: "f1", name: "receipt.pdf" }], tags: ["finance"] } },
    comments: [...s.comments, { id: "c1", pageId: budget, text: "check totals", anchorText: "Q3" }],
    packContextFiles: { ...s.packContextFiles, [budget]: [{ name: "style.md", content: "terse" }] },
  }));
  expect((await saveDoc(source)).status).toBe("saved");
  return { source, target, budget };
}

beforeEach(async () => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "log").mockImplementation(() => {});
  localStorage.clear();
  _resetIndexForTests();
  _resetEventJournalForTests();
  _resetPageStoreForTests();
  startWorkspaceSession({ saveAfterReplay: saveDoc });
  // Each case starts from an empty packs store of the one console.
  const store = await openPageStore();
  for (const ws of store.workspaceIds()) await store.deleteWorkspace(ws);
});

describe("moving a page to another workspace", () => {
  it("takes the row with its comments, tags and files across, and out of the open workspace", async () => {
    const { source, target, budget } = await twoWorkspaces();
    expect(await tool("pack_move_headless").dispatch({ ref: "Budget", target: "Target" }, { runId: "run-m" })).toBe('Moved pack "Budget" to workspace "Target".');

    expect(S().items).not.toContain(budget);
    expect(S().packs[budget]).toBeUndefined();
    expect(S().comments.some((c) => (c as { pageId: string }).pageId === budget)).toBe(false);
    expect((await stored(source)).map((p) => p.pack_id)).not.toContain(budget);
    const row = (await stored(target)).find((p) => p.pack_id === budget)!;
    const value = JSON.parse(row.content) as Record<string, unknown>;
    expect(value).toMatchObject({
      title: "Budget",
      content: text("Q3 numbers"),
      files: [{ id: "f1", name: "receipt.pdf" }],
      tags: ["finance"],
      comments: [{ id: "c1", text: "check totals" }],
      contextFiles: [{ name: "style.md", content: "terse" }],
    });
    expect((await packsLoadWorkspace(target)).meta?.item_order).toContain(budget);
    expect((await packsLoadWorkspace(source)).meta?.item_order).not.toContain(budget);
    expect(queryEvents({ kinds: ["pack.move-out", "pack.move-in"] }).map((e) => [e.kind, e.wsId])).toEqual([
      ["pack.move-in", target],
      ["pack.move-out", source],
    ]);

    // Opening the target mounts it with its residents lifted out again.
    await switchWorkspace(target);
    expect(S().packs[budget]?.title).toBe("Budget");
    expect(S().comments).toContainEqual(expect.objectContaining({ id: "c1", pageId: budget }));
    expect(S().packContextFiles[budget]).toEqual([{ name: "style.md", content: "terse" }]);
  });

  it("gives the page a new id when the target already holds one of that id", async () => {
    const { source, target, budget } = await twoWorkspaces();
    const store = await openPageStore();
    const rec = store.workspace(target)!;
    const { wsId: _w, revision: _r, ...value } = rec;
    expect((await store.writeChanges(target, { ...value, itemOrder: [...rec.itemOrder, budget] }, [{ packId: budget, value: { canvasType: "doc", title: "Other", updatedAt: 1, saveSeq: rec.saveSeq, content: { id: budget, title: "Other", content: text("x") } } }], [], rec.saveSeq)).status).toBe("stored");
    const r = await movePageToWorkspace(source, budget, target);
    expect(r.ok).toBe(true);
    const id = r.ok ? r.pageId : "";
    expect(id).not.toBe(budget);
    const rows = await stored(target);
    expect(rows.map((p) => p.title).sort()).toEqual(expect.arrayContaining(["Budget", "Other"]));
    expect(JSON.parse(rows.find((p) => p.pack_id === id)!.content)).toMatchObject({ id, title: "Budget" });
  });

  it.each([
    [{ ref: "Budget", target: "Source" }, '("Budget" is already in this workspace)'],
    [{ ref: "Budget", target: "Nowhere" }, '(no workspace matches "Nowhere")'],
    [{ ref: "Roadmap", target: "Target" }, '(no pack in this workspace matches "Roadmap")'],
  ])("%j → %s", async (input, want) => {
    const { budget } = await twoWorkspaces();
    expect(await tool("pack_move_headless").dispatch(input, {})).toBe(want);
    expect(S().items).toContain(budget);
  });
});

describe("duplicating a page", () => {
  it("lands a copy right after the page with its header, page set-up, context files and content", async () => {
    const { source, budget } = await twoWorkspaces();
    const after = addPack("doc");
    renamePack(after, "Later");
    setDocChrome(budget, { header: "ACME" });
    setPageSetup(budget, { size: "a4" });
    const out = await tool("pack_duplicate_headless").dispatch({ ref: "Budget" }, { runId: "run-d" });
    const copy = S().items[S().items.indexOf(budget) + 1]!;
    expect(out).toBe(`Duplicated pack "Budget" as "Budget (copy)" (doc ${copy}).`);
    expect(S().items.indexOf(after)).toBe(S().items.indexOf(copy) + 1);
    expect(S().packs[copy]).toMatchObject({ title: "Budget (copy)", content: text("Q3 numbers"), docChrome: { header: "ACME" }, pageSetup: { size: "a4" } });
    expect(S().packContextFiles[copy]).toEqual([{ name: "style.md", content: "terse" }]);
    // The original's comments stay its own.
    expect(S().comments.filter((c) => (c as { pageId: string }).pageId === copy)).toEqual([]);
    expect((await saveDoc(source)).status).toBe("saved");
    const row = (await stored(source)).find((p) => p.pack_id === copy)!;
    expect(JSON.parse(row.content)).toMatchObject({ title: "Budget (copy)", docChrome: { header: "ACME" }, contextFiles: [{ name: "style.md" }] });
  });

  it("names an untitled page's copy", async () => {
    await twoWorkspaces();
    const blank = addPack("doc", undefined, undefined, "");
    expect(await tool("pack_duplicate_headless").dispatch({ ref: blank }, {})).toMatch(/^Duplicated pack "Untitled" as "Untitled \(copy\)"/);
  });
});
