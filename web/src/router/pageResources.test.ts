import { afterEach, expect, it } from "vitest";
import { resetDocToolEnv, setDocToolEnv, type ContextTier } from "../doc/tools";
import { pageNames, pageResourceReader, workspaceNames } from "./pageResources";

afterEach(() => resetDocToolEnv());

const doc = (id: string, title: string, text: string) => ({
  id,
  title,
  canvasType: "doc",
  content: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] },
});

it("reads context files from the nearest tier, the page on screen and a mentioned page", () => {
  const files: Record<ContextTier, Array<{ name: string; content: string }>> = {
    pack: [{ name: "style.md", content: "Page style." }],
    workspace: [{ name: "style.md", content: "Workspace style." }, { name: "author.md", content: "  " }],
    global: [{ name: "author.md", content: "Global author." }],
  };
  setDocToolEnv({
    workspace: () => ({ id: "w", title: "W", pages: [doc("p1", "Plan", "Ship on Friday."), doc("p2", "Budget", "Ten thousand.")] as never, currentPageId: "p1", files: [] }),
    contextFiles: (tier) => files[tier] as never,
  });
  const ctx = { surface: "doc", prompt: "" };
  const cases: Array<[string, string | null]> = [
    ["style.md", "Page style."],
    ["author.md", "Global author."], // an empty file does not shadow a filled one further out
    ["notes.md", null],
    ["page:title", "Plan"],
    ["page:current", "Ship on Friday."],
    ["@mention:budget", "Ten thousand."],
    ["@mention:nowhere", null],
  ];
  for (const [source, want] of cases) expect([source, pageResourceReader(source, ctx)]).toEqual([source, want]);
  expect(pageNames()).toEqual(["Plan", "Budget"]);
  setDocToolEnv({ workspaces: () => [{ id: "w", title: "Work", pages: [] }, { id: "v", title: " ", pages: [] }] as never });
  expect(workspaceNames()).toEqual(["Work"]);
});
