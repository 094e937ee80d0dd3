/// <reference types="node" />
// The agent's export tool on a deck page, writing through the real core.
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import JSZip from "jszip";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../../test/consoleInvoke";
import { freshWorkspace } from "../../test/workspace";
import { addPack, commitPack, navigateTo } from "../../store/workspaceStore";
import { agentExport } from "../../doc/agent/tools";
import { setAgentFsScope } from "../../doc/agent/scope";
import { createDefaultPresentation } from "../../deck";
import { registerConverter } from "../../store/converters";
import { slidesConverter } from "../converter";

const home = mkdtempSync(join(tmpdir(), "deck-export-tool-"));
mkdirSync(join(home, "Documents"), { recursive: true });
let shell: ConsoleShell;

beforeAll(async () => {
  shell = await installConsoleShell();
  registerConverter(slidesConverter);
}, 30000);
afterAll(async () => {
  await shell?.remove();
  rmSync(home, { recursive: true, force: true });
});
beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  setAgentFsScope(async () => ({ home, granted: [] }));
  freshWorkspace();
  const id = addPack("slides", undefined, undefined, "Board deck");
  commitPack(id, { ...createDefaultPresentation(), slides: [{ id: "a", layout: "cover", heading: "Board Update: Q3", blocks: [] }, { id: "b", layout: "idea", heading: "Numbers", blocks: [{ type: "text", content: "Up and to the right" }] }] }, "import", {
    parent: "none",
    created: true,
  });
  // A deck the agent names exports as it stands on screen.
  navigateTo(id);
});

const run = async (format?: string) => JSON.parse(await agentExport({ ref: "Board deck", destination: "documents", ...(format ? { format } : {}) })) as Record<string, unknown>;

describe("exporting a deck with the agent's export tool", () => {
  it("writes .pptx by default, named after the first heading", async () => {
    const out = await run();
    expect(out).toMatchObject({ ok: true, format: "pptx", path: join(home, "Documents", "board-update-q3.pptx") });
    const zip = await JSZip.loadAsync(readFileSync(out.path as string));
    expect(Object.keys(zip.files).filter((f) => /^ppt\/slides\/slide\d+\.xml$/.test(f))).toHaveLength(2);
  });

  it.each<[string, string, string]>([
    ["md", "board-update-q3.md", "# Numbers"],
    ["pdf", "board-update-q3.pdf", "%PDF-"],
  ])("writes %s", async (format, name, start) => {
    const out = await run(format);
    expect(out).toMatchObject({ ok: true, format, path: join(home, "Documents", name) });
    expect(readFileSync(out.path as string, "latin1")).toContain(start);
  });

  it("refuses a format a deck has no writer for", async () => {
    expect(await run("docx")).toEqual({ ok: false, error: 'format "docx" is not valid for a deck — use pptx, md, or pdf' });
  });
});
