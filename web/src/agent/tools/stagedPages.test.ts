import { beforeEach, describe, expect, it } from "vitest";
import { useWorkspaceIndexStore } from "../../store/workspaceIndex";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { pageDeleteResolver, workspaceDeleteResolver } from "./stagedPages";
import { recheckStaged } from "./staged";
import { installPageDeleteStaging } from "./stagedPages";

const page = (id: string, title: string, text = "") => ({ id, title, canvasType: "doc", content: { text } });

beforeEach(() => {
  useWorkspaceStore.setState({
    items: ["home", "a", "b", "c"],
    packs: { home: { id: "home", title: "Home", canvasType: "home", content: {} }, a: page("a", "Budget", "v1"), b: page("b", "Plans"), c: page("c", "plans") } as never,
    currentPackId: "b",
  });
});

describe("aiming a whole-page delete", () => {
  it.each([
    [{ doc_id: "a" }, "a"],
    [{ page_id: "Budget" }, "a"],
    [{ title: "budget" }, "a"],
    [{ title: "Plans" }, null], // two pages go by that name
    [{ doc_id: "zzz" }, null],
    [{ doc_id: "home" }, null],
    // The page tools' own form: `ref` (default "current") as they resolve it.
    [{}, "b"],
    [{ ref: "current" }, "b"],
    [{ ref: "budget" }, "a"],
    [{ ref: "last" }, "c"],
    [{ ref: "c" }, "c"],
    [{ ref: "plan" }, null], // ambiguous
    [{ ref: "Roadmap" }, null],
  ])("finds %j → %s", async (input, id) => {
    const staged = await pageDeleteResolver.resolve(input, {});
    expect(staged?.target.pageId ?? null).toBe(id);
  });

  it("re-aims a page named by the tool's ref at its id", async () => {
    const staged = (await pageDeleteResolver.resolve({ ref: "Budget" }, {}))!;
    expect(await pageDeleteResolver.recheck(staged, { ref: "Budget" }, {})).toEqual({ input: { ref: "a" } });
  });

  it("re-aims at the frozen page by id, and refuses a page that changed or went", async () => {
    const staged = (await pageDeleteResolver.resolve({ title: "Budget" }, {}))!;
    expect(staged.summary).toBe("the doc page on “Budget”");
    expect(await pageDeleteResolver.recheck(staged, { title: "Budget" }, {})).toEqual({ input: { title: "Budget", doc_id: "a" } });
    useWorkspaceStore.setState((s) => ({ packs: { ...s.packs, a: page("a", "Budget", "v2") } as never }));
    expect(await pageDeleteResolver.recheck(staged, { doc_id: "a" }, {})).toEqual({
      changed: "“Budget” changed while I was waiting for your answer, so nothing was deleted — ask again to delete it as it is now.",
    });
    useWorkspaceStore.setState((s) => ({ items: s.items.filter((i) => i !== "a") }));
    expect(await pageDeleteResolver.recheck(staged, { doc_id: "a" }, {})).toEqual({ gone: "Budget" });
  });
});

describe("aiming a workspace delete", () => {
  const ws = (id: string, title: string) => ({ id, title, createdAt: 0, updatedAt: 0, canvasType: "doc" });
  beforeEach(() => useWorkspaceIndexStore.setState({ workspaces: [ws("w1", "Taxes"), ws("w2", "Trip")], activeWorkspaceId: "w1", deletedIds: [] }));

  it("pins the workspace by id or title and refuses one that went while waiting", async () => {
    installPageDeleteStaging();
    const staged = (await workspaceDeleteResolver.resolve({ title: "trip" }, {}))!;
    expect(staged).toMatchObject({ target: { workspaceId: "w2" }, summary: "the workspace on “Trip”" });
    expect(await recheckStaged("agent_tools_workspace_delete_headless", "delete", staged, { title: "trip" }, {})).toEqual({ input: { title: "trip", workspace_id: "w2" } });
    useWorkspaceIndexStore.setState((s) => ({ workspaces: s.workspaces.filter((w) => w.id !== "w2") }));
    expect(await recheckStaged("agent_tools_workspace_delete_headless", "delete", staged, { workspace_id: "w2" }, {})).toEqual({
      refused: "(refused: “Trip” is no longer here — it was removed while I was waiting for your answer, so nothing was changed.)",
    });
    expect(await workspaceDeleteResolver.resolve({ workspace_id: "nope" }, {})).toBe(null);
  });

  it.each([
    [{}, "w1"],
    [{ ref: "current" }, "w1"],
    [{ ref: "second" }, "w2"],
    [{ ref: "trip" }, "w2"],
    [{ ref: "Moon" }, null],
  ])("the workspace tool's ref %j → %s, re-aimed by id", async (input, id) => {
    const staged = await workspaceDeleteResolver.resolve(input, {});
    expect(staged?.target.workspaceId ?? null).toBe(id);
    if (staged) expect(await workspaceDeleteResolver.recheck(staged, input, {})).toEqual({ input: { ...input, ref: id } });
  });
});
