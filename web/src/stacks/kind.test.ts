import { describe, expect, it } from "vitest";
import { registerCanvas } from "../canvas/registry";
import { ensureGlobalPack, useWorkspaceStore } from "../store/workspaceStore";
import { stacksCanvas } from "./index";

describe("the Stacks kind", () => {
  it("starts its global page from its own state, not a document", () => {
    registerCanvas(stacksCanvas);
    const id = ensureGlobalPack("stacks", "Files");
    expect(useWorkspaceStore.getState().packs[id]!.content).toEqual({ selectedGroup: "recent", contentType: "stacks-state-json" });
  });

  it("takes no answers, handles every tool and exports nothing", () => {
    expect(stacksCanvas.handleTool!("summarise", {} as never)).toEqual({ handled: true, prompt: "", context: "" });
    expect([stacksCanvas.exportFormats, stacksCanvas.tools, stacksCanvas.commands, stacksCanvas.defaultExportExt]).toEqual([[], [], [], ".txt"]);
    expect(stacksCanvas.aiSystemPrompt!.startsWith("You are the AI half of a file browser.")).toBe(true);
  });
});
