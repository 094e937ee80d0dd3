import { beforeEach, describe, expect, it } from "vitest";
import { useWorkspaceStore } from "../store/workspaceStore";
import { HOME_ID } from "../store/schema";
import { resolvePack, workspaceToolTable } from "./workspaceTools";

const pages = (titles: string[]) => {
  const packs: Record<string, { id: string; title: string; canvasType: string; content: unknown }> = { [HOME_ID]: { id: HOME_ID, title: "Home", canvasType: "home", content: {} } };
  titles.forEach((t, i) => (packs[`p${i}`] = { id: `p${i}`, title: t, canvasType: "doc", content: {} }));
  useWorkspaceStore.setState({ items: [HOME_ID, ...titles.map((_, i) => `p${i}`)], packs: packs as never, currentPackId: "p0" });
};
const tool = (name: string) => workspaceToolTable().find((t) => t.def.name === name)!;

beforeEach(() => pages(["Plan", "Plan B", "Budget"]));

describe("page references", () => {
  it.each([
    ["current", "Plan"],
    ["p2", "Budget"],
    ["second", "Plan B"],
    ["last", "Budget"],
    ["budget", "Budget"],
    ["plan", "Plan"],
    ["Pla", '(ambiguous pack "Pla" — matches: "Plan", "Plan B". Use a more specific title or an ordinal.)'],
    ["Roadmap", '(no pack in this workspace matches "Roadmap")'],
    ["9", '(no pack in this workspace matches "9")'],
  ])("%s → %s", (ref, want) => {
    const r = resolvePack(ref);
    expect(typeof r === "string" ? r : r.title).toBe(want);
  });
});

describe("page tools", () => {
  it("refuses to delete the workspace's only page", async () => {
    pages(["Only"]);
    expect(await tool("agent_tools_pack_delete_headless").dispatch({ ref: "current" }, {})).toBe("(refusing to delete the workspace's only pack — create another first)");
    expect(useWorkspaceStore.getState().items).toContain("p0");
  });
  it.each(["agent_tools_workspace_delete_headless", "agent_tools_pack_delete_headless"])("%s is denied to a background run without a grant", async (name) => {
    const r = await tool(name).dispatch({ ref: "Budget" }, { context: "autonomous" });
    expect(r).toBe(`(denied: ${name} is an irreversible delete action and this background run holds no delete grant)`);
    expect(useWorkspaceStore.getState().items).toContain("p2");
  });
  it.each([
    ["Plan", "up", "(already at the top — not moved)"],
    ["Budget", "down", "(already at the bottom — not moved)"],
  ])("reorder %s %s", async (ref, direction, want) => {
    expect(await tool("agent_tools_pack_reorder_headless").dispatch({ ref, direction }, {})).toBe(want);
  });
});
