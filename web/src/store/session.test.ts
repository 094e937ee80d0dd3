import { describe, expect, it } from "vitest";
import { WorkspaceSession } from "./session";
import type { Page } from "./schema";
import type { WorkspaceState } from "./workspaceStore";

const page = (id: string, text = ""): Page => ({ id, title: id, canvasType: "doc", content: { text } });

function stateOf(packs: Record<string, Page>, more: Partial<WorkspaceState> = {}): WorkspaceState {
  return { packs, comments: [], publishedLinks: {}, packContextFiles: {}, packTrails: {}, ...more } as unknown as WorkspaceState;
}

const pending = (s: WorkspaceSession) => {
  const p = s.pendingChanges();
  return { pages: [...p.pages.keys()].sort(), deleted: [...p.deleted].sort() };
};

describe("the change tracker", () => {
  const a = page("a"),
    b = page("b"),
    c = page("c");
  const base = { a, b, c };
  it.each([
    ["one page's new value", { ...base, b: page("b", "x") }, ["b"], []],
    ["a page added", { ...base, d: page("d") }, ["d"], []],
    ["a page removed", { a, b }, [], ["c"]],
    ["two pages changed at once", { a: page("a", "1"), b, c: page("c", "2") }, ["a", "c"], []],
    ["the same pages in a new map", { ...base }, [], []],
  ])("sees %s", (_what, next, pages, deleted) => {
    const s = new WorkspaceSession();
    s.trackChanges(stateOf(next), stateOf(base));
    expect(pending(s)).toEqual({ pages, deleted });
  });

  it("takes an announced change without walking the pages, and walks when another change arrives", () => {
    const s = new WorkspaceSession();
    const unwalkable = new Proxy(
      { ...base, b: page("b", "x") },
      {
        ownKeys: () => {
          throw new Error("walked every page");
        },
      },
    );
    s.announcePacks(base, unwalkable, ["b"]);
    s.trackChanges(stateOf(unwalkable), stateOf(base));
    expect(pending(s).pages).toEqual(["b"]);

    const t = new WorkspaceSession();
    const other = { ...base, a: page("a", "y"), c: page("c", "z") };
    t.announcePacks(base, { ...base, b: page("b", "x") }, ["b"]);
    t.trackChanges(stateOf(other), stateOf(base));
    expect(pending(t).pages).toEqual(["a", "c"]);
  });

  it("a save settles the pages it wrote, but not a page changed again since", () => {
    const s = new WorkspaceSession();
    const one = { ...base, a: page("a", "1"), b: page("b", "1") };
    s.trackChanges(stateOf(one), stateOf(base));
    const saving = s.pendingChanges();
    const two = { ...one, b: page("b", "2") };
    s.trackChanges(stateOf(two), stateOf(one));
    s.settleChanges({ pages: saving.pages }, () => true);
    expect(pending(s).pages).toEqual(["b"]);
  });

  it("sees a page's residents change", () => {
    const s = new WorkspaceSession();
    s.trackChanges(stateOf(base, { publishedLinks: { a: [] }, comments: [{ pageId: "c" }] }), stateOf(base));
    expect(pending(s).pages).toEqual(["a", "c"]);
  });
});
