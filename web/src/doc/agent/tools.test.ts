/// <reference types="node" />
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, truncateSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../../test/consoleInvoke";
import { freshWorkspace } from "../../test/workspace";
import { useWorkspaceStore, commitPack, addPack, navigateTo } from "../../store/workspaceStore";
import { agentExport, agentImport, resolveDestination } from "./tools";
import { projectFileName } from "./tools.test-support";
import { noteReportShown } from "./report";
import { docRuntimeOf } from "../tools/runtime";
import { registerConverter } from "../../store/converters";
import { sheetConverter } from "../../sheets";
import { setAgentFsScope } from "./scope";

const home = mkdtempSync(join(tmpdir(), "agent-docio-"));
const granted = join(home, "projects", "shared");
for (const d of ["Downloads", "Desktop", "Documents", "projects/shared", "elsewhere"]) mkdirSync(join(home, d), { recursive: true });
let shell: ConsoleShell;

beforeAll(async () => {
  shell = await installConsoleShell();
}, 30000);
afterAll(async () => {
  await shell?.remove();
  rmSync(home, { recursive: true, force: true });
});
beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  setAgentFsScope(async () => ({ home, granted: [granted] }));
  freshWorkspace();
});

const open = () => useWorkspaceStore.getState().currentPackId;
const parse = (s: string) => JSON.parse(s) as Record<string, unknown>;

describe("destinations", () => {
  it.each([
    [undefined, join(home, "Downloads")],
    ["download", join(home, "Downloads")],
    ["Desktop", join(home, "Desktop")],
    ["docs", join(home, "Documents")],
    [granted, granted],
    [`${granted}/sub/../sub`, `${granted}/sub`],
  ])("%j → %j", async (raw, dir) => expect(await resolveDestination(raw)).toEqual({ dir }));

  it.each([
    ["home", "Halm cannot write directly into your home folder"],
    [home, "Halm cannot write directly into your home folder"],
    [join(home, "elsewhere"), "is not inside a folder you granted"],
    [`${granted}/../../elsewhere`, "is not inside a folder you granted"],
    ["cloud", 'unknown destination "cloud" — use "downloads", "desktop", "documents", or an absolute folder path'],
  ])("refuses %j", async (raw, text) => {
    const r = await resolveDestination(raw);
    expect("error" in r && r.error).toContain(text);
  });
});

describe("agent export and import through the real core", () => {
  it("writes the open page under its slug and records the page trail", async () => {
    const id = open();
    useWorkspaceStore.setState((s) => ({ packs: { ...s.packs, [id]: { ...s.packs[id]!, title: "Q3: Plan!" } } }));
    commitPack(id, { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "Hello *there*" }] }] }, "import", { parent: "none", created: true });
    const out = parse(await agentExport({ format: "markdown", ref: "this", destination: "documents" }, { runId: "run-1" }));
    expect(out).toMatchObject({ ok: true, path: join(home, "Documents", "q3-plan.md"), format: "md" });
    expect(readFileSync(join(home, "Documents", "q3-plan.md"), "utf8")).toContain("Hello \\*there\\*");
    const trail = useWorkspaceStore.getState().packTrails[id] as { rows: { door: string; runId?: string }[] };
    expect(trail.rows.at(-1)).toMatchObject({ door: "agent-export", runId: "run-1" });
  });

  it.each([
    [{ format: "xlsx" }, 'format "xlsx" is not valid for a doc — use pdf, docx, md, or html'],
    [{ ref: "No Such Page" }, 'No page is titled "No Such Page".'],
    [{ destination: "/etc" }, "is not inside a folder you granted"],
  ])("refuses %j", async (input, text) => {
    const out = parse(await agentExport(input));
    expect(out.ok).toBe(false);
    expect(String(out.error)).toContain(text);
  });

  it("imports a Markdown file from a granted folder and refuses one outside", async () => {
    writeFileSync(join(granted, "notes.md"), "---\ntitle: Notes\ntags: [x]\n---\n# Heading\n\nBody");
    const out = parse(await agentImport({ path: `file://${join(granted, "notes.md")}` }, { runId: "r2" }));
    // The core has pandoc here, so Markdown goes through it; the file's own front matter still gives the title.
    expect(out).toMatchObject({ ok: true, title: "Notes", via: "pandoc", blocks: 2, warnings: ["Front matter: kept the title, dropped 1 other key (tags)."] });
    expect(useWorkspaceStore.getState().packs[String(out.page_id)]?.title).toBe("Notes");
    writeFileSync(join(home, "elsewhere", "x.md"), "secret");
    const refused = parse(await agentImport({ path: join(granted, "..", "..", "elsewhere", "x.md") }));
    expect(refused).toMatchObject({ ok: false, code: "READ_FAILED" });
    expect(parse(await agentImport({}))).toEqual({ ok: false, error: "missing `path` — give an absolute path or file:// URI of the file to import" });
    expect(existsSync(join(home, "elsewhere", "x.md"))).toBe(true);
  });

  it("lands imports like a document create: a blank untitled page is filled, a taken title gets \" (2)\", Markdown leaves the title", async () => {
    const blank = open();
    const pages = () => useWorkspaceStore.getState().items.length;
    const before = pages();
    writeFileSync(join(granted, "plan.md"), "# Plan\n\nFirst.");
    const first = parse(await agentImport({ path: join(granted, "plan.md"), navigate: false }));
    expect(first).toMatchObject({ ok: true, page_id: blank, title: "Plan" });
    expect(pages()).toBe(before);
    const second = parse(await agentImport({ path: join(granted, "plan.md"), title: "**Plan**", navigate: false }));
    expect(second).toMatchObject({ ok: true, title: "Plan (2)", receipt: expect.stringContaining('Imported "Plan (2)" as a new doc') });
    expect(second.page_id).not.toBe(blank);
    expect(useWorkspaceStore.getState().packs[String(second.page_id)]?.title).toBe("Plan (2)");
    expect(pages()).toBe(before + 1);
  });
});

describe("exports by the kind of the page named", () => {
  const tides = "<!doctype html><html><head><title>Tides</title></head><body><h1>Harbour tides</h1><p>High water at 06:10.</p></body></html>";

  it("writes an artifact page as its single-file HTML under the title's slug, and refuses a document format for it", async () => {
    const id = addPack("artifact", undefined, undefined, "Harbour Tides — Week 2");
    commitPack(id, { kind: "html-artifact", html: tides }, "import", { parent: "none", created: true });
    const out = parse(await agentExport({ ref: "Harbour Tides — Week 2", destination: "documents" }, { runId: "run-a" }));
    const path = join(home, "Documents", "harbour-tides-week-2.html");
    expect(out).toEqual({ ok: true, path, format: "html", page_id: id });
    const file = readFileSync(path, "utf8");
    expect(file.startsWith("<!-- halm:artifact -->\n<!doctype html>")).toBe(true);
    expect(file).toContain("High water at 06:10.");
    const trail = useWorkspaceStore.getState().packTrails[id] as { rows: { door: string; runId?: string }[] };
    expect(trail.rows.at(-1)).toMatchObject({ door: "agent-export", runId: "run-a" });
    expect(parse(await agentExport({ ref: "Harbour Tides — Week 2", format: "pdf" }))).toEqual({ ok: false, error: 'format "pdf" is not valid for an artifact — use html' });
  });

  it("refuses a named spreadsheet that is not the open surface, and exports it once it is", async () => {
    registerConverter(sheetConverter);
    const sheet = addPack("sheet", undefined, undefined, "Budget");
    const doc = addPack("doc", undefined, undefined, "Notes");
    navigateTo(doc);
    const refused = parse(await agentExport({ ref: "Budget", destination: "documents" }));
    expect(refused).toEqual({ ok: false, error: '"Budget" is a spreadsheet that is not open — open it first, then export it.' });
    expect(existsSync(join(home, "Documents", "Budget.xlsx"))).toBe(false);
    navigateTo(sheet);
    expect(parse(await agentExport({ ref: "Budget", format: "csv", destination: "documents" })).ok).toBe(true);
  });

  it("writes the report last shown on screen as a one-page document, and says so when none was", async () => {
    expect(parse(await agentExport({ scope: "report" }))).toEqual({ ok: false, error: "There is no report on screen to export." });
    noteReportShown("## Findings\n\nThe tide turns at six.");
    const out = parse(await agentExport({ scope: "report", format: "md", destination: "desktop" }));
    expect(out).toEqual({ ok: true, path: join(home, "Desktop", "summary.md"), format: "md" });
    expect(readFileSync(join(home, "Desktop", "summary.md"), "utf8")).toContain("The tide turns at six.");
  });

  it.each([
    ["Q3 Budget", "abcdef123456", "q3-budget"],
    ["", "abcdef123456", "abcdef12"],
    ["— ★ —", "0123456789ab", "01234567"],
  ])("a project file of %j (id %s) is named %j", (title, id, name) => expect(projectFileName(title, id)).toBe(name));
});

describe("the agent's import of a workbook and the run it goes on in", () => {
  beforeEach(() => registerConverter(sheetConverter));

  it("binds the run to the imported page", async () => {
    writeFileSync(join(granted, "tides.md"), "# Tides\n\nHigh water at six.");
    const out = parse(await agentImport({ path: join(granted, "tides.md"), navigate: false }, { runId: "r-bind" }));
    expect(out.ok).toBe(true);
    expect(docRuntimeOf({ runId: "r-bind" }).doc?.binding?.()).toMatchObject({ pageId: out.page_id, kind: "doc" });
  });

  it("names a workbook it cannot read, and one over the size limit", async () => {
    const broken = join(granted, "broken.xlsx");
    writeFileSync(broken, "this is not a zip package");
    const out = parse(await agentImport({ path: broken }));
    expect(out).toMatchObject({ ok: false, code: "PARSE_FAILED" });
    expect(String(out.error)).toMatch(new RegExp(`^Could not read "${broken}" as a workbook: .+`));
    const big = join(granted, "big.xlsx");
    writeFileSync(big, "");
    truncateSync(big, 50 * 1024 * 1024 + 1);
    expect(parse(await agentImport({ path: big }))).toEqual({ ok: false, error: `"${big}" is too large to import (max 50MB).`, code: "TOO_LARGE" });
  }, 40_000);
});
