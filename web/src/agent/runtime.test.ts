import { afterEach, describe, expect, it, vi } from "vitest";
import { freshWorkspace } from "../test/workspace";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { setRunRecordHooks, settleChanges } from "../store/workspaceStore";
import { mountWorkspace } from "../store/workspaceMount.test-support";
import { CURRENT_SCHEMA } from "../store/schema";
import { appendSection, createBody, markdownBlocks, pickBehavior, uniqueTitle } from "./runtime";
import { awaitGate } from "./gates";
import { openGateIds } from "./gates.test-support";
import { recoverWorkspace } from "./recovery";

afterEach(() => setRunRecordHooks({}));

const stored = () => ({
  schemaVersion: CURRENT_SCHEMA,
  bookTitle: "W",
  items: ["a"],
  packs: { a: { id: "a", title: "A", canvasType: "doc", content: { type: "doc", content: [] } } },
  currentPackId: "a",
  files: [],
  contextFiles: [],
  saveSeq: 0,
  savedAt: 0,
});

describe("the store's run-record hooks", () => {
  it("hands the mount's pages and its replay to the load hook, which runs them behind gates", async () => {
    freshWorkspace();
    const ws = activeWorkspaceId()!;
    const seen: string[] = [];
    setRunRecordHooks({
      load: async (w, pageIds, replay) => {
        seen.push(w, ...pageIds);
        await recoverWorkspace(w, pageIds, {
          replay: async () => {
            seen.push(`gates:${openGateIds().sort().join(",")}`);
            await replay();
          },
          adapterFor: () => null,
        });
      },
    });
    expect(await mountWorkspace(ws, stored(), {})).toEqual({ ok: true });
    expect(seen).toEqual([ws, "a", "p-home", "gates:a,p-home"]);
    expect(openGateIds()).toEqual([]);
    expect(await awaitGate("a")).toEqual({ outcome: "none" });
  });

  it("reports pages whose stored delete landed and that are gone from the workspace", () => {
    freshWorkspace();
    const deleted = vi.fn();
    setRunRecordHooks({ pagesDeleted: deleted });
    settleChanges({ deleted: ["gone"] });
    expect(deleted).toHaveBeenCalledWith(["gone"]);
  });
});

describe("document bodies of agent writes", () => {
  const stamp = { o: "r", p: "rs-1", v: "v1", k: "K" };
  it("appends a section's Markdown as stamped blocks, keeping the blocks before it", () => {
    const before = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "kept" }] }] };
    const after = appendSection({ op: "append", markdown: "## Green\n\nAbout green.\n" }, before, stamp) as { content: unknown[] };
    expect(after.content).toEqual([
      before.content[0],
      { type: "heading", attrs: { level: 2, dataEffect: stamp }, content: [{ type: "text", text: "Green" }] },
      { type: "paragraph", attrs: { dataEffect: stamp }, content: [{ type: "text", text: "About green." }] },
    ]);
  });
  it("starts a created page with a level-1 heading of its title", () => {
    expect(createBody({ kind: "create", title: "Tea" }, undefined, stamp)).toEqual({
      type: "doc",
      content: [{ type: "heading", attrs: { level: 1, dataEffect: stamp }, content: [{ type: "text", text: "Tea" }] }],
    });
    expect(markdownBlocks("# A\ntext\n\n###### six")).toHaveLength(3);
  });
});

describe("titles of created pages", () => {
  it.each([
    ["Tea", ["Home"], "Tea"],
    ["Tea", ["tea ", "Tea 2"], "Tea 3"],
    ["Tea", ["Tea"], "Tea 2"],
  ])("%s among %j → %s", (title, taken, want) => {
    expect(uniqueTitle(title, taken)).toBe(want);
  });
});

describe("the document adapter without the packs route", () => {
  it("reads the effect stamps of the mounted page", async () => {
    const { PageStore } = await import("../store/pageStore");
    const { documentAdapter } = await import("./documentAdapter");
    const stamped = (v: string, k: string) => ({ type: "paragraph", attrs: { dataEffect: { o: "r", p: "w1", v, k } }, content: [] });
    const row = (pack: string, canvas: string, body: unknown) => ({
      ws_id: "ws", pack_id: pack, canvas_type: canvas, title: "T", updated_at: 1, save_seq: 1, revision: 4, deleted: 0,
      content: JSON.stringify({ id: pack, title: "T", canvasType: canvas, content: body }),
    });
    const store = new PageStore(null, "web");
    store.absorbRows([], [
      row("d", "doc", { type: "doc", content: [stamped("v1", "K1"), stamped("v3", "K3")] }),
      row("s", "sheet", { cells: [] }),
      row("n", "doc", { type: "doc" }),
    ]);
    const inspect = (packId: string, effectKey: string | null) =>
      documentAdapter({ store, wsId: "ws", packId }).inspect({ ownerRunId: "r", opId: "w1", effectKey });
    expect(await inspect("d", "K1")).toEqual({ kind: "present_exact", effectKey: "K1", planVersion: "v1", targetRevision: 4 });
    expect(await inspect("d", "K2")).toEqual({ kind: "present_other", effectKey: "K3", planVersion: "v3", targetRevision: 4 });
    expect((await documentAdapter({ store, wsId: "ws", packId: "d" }).inspect({ ownerRunId: "r", opId: "w9", effectKey: null })).kind).toBe("absent");
    expect(await inspect("s", null)).toEqual({ kind: "unavailable", error: "s is not a document" });
    expect(await inspect("n", null)).toEqual({ kind: "unavailable", error: "n has no block list" });
    expect(await inspect("x", null)).toEqual({ kind: "unavailable", error: "x is not loaded" });
  });
});

describe("behaviour test events", () => {
  it("take only the known switches with values of their kind", () => {
    const all = ["researchRunLoop", "analytical", "visual", "visualScope", "autoInsertAiResponse"] as const;
    expect(pickBehavior({ researchRunLoop: false, visualScope: "fg", analytical: "yes", extra: 1 }, all)).toEqual({
      researchRunLoop: false,
      visualScope: "fg",
    });
    expect(pickBehavior({ visualScope: "everywhere", visual: true }, ["visual", "visualScope"])).toEqual({ visual: true });
    expect(pickBehavior({ researchRunLoop: false }, ["analytical"])).toEqual({});
  });
});
