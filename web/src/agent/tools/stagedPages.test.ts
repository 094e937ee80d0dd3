import { beforeEach, describe, expect, it } from "vitest";
import { useWorkspaceStore } from "../../store/workspaceStore";
import { pageDeleteResolver } from "./stagedPages";

const page = (id: string, title: string, text = "") => ({ id, title, canvasType: "doc", content: { text } });

beforeEach(() => {
  useWorkspaceStore.setState({
    items: ["home", "a", "b", "c"],
    packs: { home: { id: "home", title: "Home", canvasType: "home", content: {} }, a: page("a", "Budget", "v1"), b: page("b", "Plans"), c: page("c", "plans") } as never,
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
    [{}, null],
  ])("finds %j → %s", async (input, id) => {
    const staged = await pageDeleteResolver.resolve(input, {});
    expect(staged?.target.pageId ?? null).toBe(id);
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
