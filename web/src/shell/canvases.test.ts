import { describe, expect, it } from "vitest";
import { lookupTool } from "../agent/tools";
import { registerBuiltInCanvases } from "./canvases";

describe("the built-in canvases", () => {
  it("bring the document tools into the agent tool registry once the document library has loaded", async () => {
    registerBuiltInCanvases();
    await expect.poll(() => lookupTool("agent_tools_doc_edit_document_both")?.def.name, { timeout: 10000 }).toBe("agent_tools_doc_edit_document_both");
    expect(lookupTool("agent_tools_canvas_context_doc_get_outline_both")).toBeDefined();
  });
});
