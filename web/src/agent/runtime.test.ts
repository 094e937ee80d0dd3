import { afterEach, describe, expect, it, vi } from "vitest";
import { freshWorkspace } from "../test/workspace";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { mountWorkspace, setRunRecordHooks, settleChanges } from "../store/workspaceStore";
import { CURRENT_SCHEMA } from "../store/schema";
import { appendSection, createBody, markdownBlocks, uniqueTitle } from "./runtime";
import { awaitGate, openGateIds } from "./gates";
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
