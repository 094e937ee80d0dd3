import { describe, expect, it } from "vitest";
import { registerCanvas } from "../canvas/registry";
import { ensureGlobalPack, useWorkspaceStore } from "../store/workspaceStore";
import { stacksCanvas } from "./index";
import { previewerOf } from "./Preview";
import { docCanvas } from "../docs";
import { sheetCanvas } from "../sheets";
import { slidesCanvas } from "../slides";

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

  it.each([
    ["docx", "doc", "Docs"],
    ["md", "doc", "Docs"],
    ["xlsx", "sheet", "Sheets"],
    ["xlsm", "sheet", "Sheets"],
    ["tsv", "sheet", "Sheets"],
    ["pptx", "slides", "Slides"],
    ["odp", "slides", "Slides"],
    ["png", null, null],
  ])("a .%s file previews in %s and opens in %s", (ext, kind, label) => {
    for (const k of [docCanvas, sheetCanvas, slidesCanvas]) registerCanvas(k);
    const p = previewerOf(ext);
    expect([p.kind, p.label]).toEqual([kind, label]);
  });
});
