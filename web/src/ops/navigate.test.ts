import { beforeEach, describe, expect, it } from "vitest";
import { freshWorkspace } from "../test/workspace";
import { addPack, useWorkspaceStore } from "../store/workspaceStore";
import { createPage, openSurface, takeTitleFocus } from "./navigate";

const pageCount = () => useWorkspaceStore.getState().items.length;
const currentKind = () => {
  const s = useWorkspaceStore.getState();
  return [s.currentPackId, s.packs[s.currentPackId]?.canvasType];
};

describe("opening a surface", () => {
  beforeEach(() => {
    freshWorkspace();
  });

  it.each(["sheet", "slides"])("%s with no page of its kind shows its empty surface, however often, and adds no page", (kind) => {
    const before = pageCount();
    for (let i = 0; i < 3; i++) {
      expect(openSurface(kind)).toBe(`g-${kind}`);
      openSurface("home");
    }
    openSurface(kind);
    expect(pageCount()).toBe(before);
    expect(currentKind()).toEqual([`g-${kind}`, kind]);
    expect(useWorkspaceStore.getState().dirty).toBe(false);
  });

  it("goes to the workspace's page of that kind when there is one", () => {
    const sheet = addPack("sheet");
    expect(openSurface("sheet")).toBe(sheet);
    expect(currentKind()).toEqual([sheet, "sheet"]);
  });

  it("creates a page only through the new-page action, whose title then takes the cursor once", () => {
    const before = pageCount();
    const id = createPage("slides");
    expect(pageCount()).toBe(before + 1);
    expect(currentKind()).toEqual([id, "slides"]);
    expect(takeTitleFocus("other")).toBe(false);
    expect(takeTitleFocus(id)).toBe(true);
    expect(takeTitleFocus(id)).toBe(false);
  });
});
