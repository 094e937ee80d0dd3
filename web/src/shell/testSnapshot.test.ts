// The test bridge's snapshot shows what a query overlay asked for and shows.
import { beforeEach, describe, expect, it } from "vitest";
import { buildSnapshot } from "../services/testBridge";
import { installShellTestHooks } from "./testHooks";
import { MORPHVIEW_PLUGIN, openOverlayFor, useOverlayStack } from "./overlays";

beforeEach(() => useOverlayStack.setState({ stack: [] }));

describe("the snapshot's overlays", () => {
  it("give a query view's label, tool, render and content (cut at 2000 characters, with its length)", () => {
    installShellTestHooks();
    const md = "# Notes\n" + "x".repeat(2500);
    openOverlayFor("state.view", { a: 1 }, null);
    openOverlayFor(MORPHVIEW_PLUGIN, { query: { label: "Workspaces", tool: "workspaces.list", render: "table" } }, null);
    openOverlayFor(MORPHVIEW_PLUGIN, { query: { label: "Summary", render: "markdown", markdown: md } }, null);
    expect(buildSnapshot().overlays).toEqual([
      { pluginId: "state.view" },
      { pluginId: MORPHVIEW_PLUGIN, label: "Workspaces", tool: "workspaces.list", render: "table", content: "", contentChars: 0 },
      { pluginId: MORPHVIEW_PLUGIN, label: "Summary", tool: null, render: "markdown", content: md.slice(0, 2000), contentChars: md.length },
    ]);
  });
});
