/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import * as P from "../commands/projects";
import { cleanedSource, exportProject, pandocSafeMarkdown, readBack, withPieceImages } from "./export";
import { pandocArgsFor } from "./export.test-support";
import { exportFormat } from "./exportPaths";
import { ensureGlobalPack, useWorkspaceStore } from "../store/workspaceStore";
import { DocProject } from "./project";

const HOSTILE = '<script>alert("x")</script>\n\n<div onclick="steal()">click</div>\n\nPlain **bold** text with 12% growth.\n';

describe("the export copy", () => {
  it("drops anchors, the repeated title and runs of blank lines", () => {
    expect(cleanedSource("# Acme\n\n<!-- halm:section=a -->\n## A\n\n\n\n\ntext\n", "Acme")).toBe("## A\n\ntext\n");
    expect(cleanedSource("# Other\n\nx", "Acme")).toBe("# Other\n\nx\n");
  });

  it("keeps no raw HTML for pandoc", () => {
    const md = pandocSafeMarkdown(HOSTILE, "Acme");
    expect(md).not.toMatch(/<script|<div|onclick/);
    expect(md).toContain("**bold**");
  });
});

// a 1 × 1 PNG
const PNG = Uint8Array.from(atob("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=="), (c) => c.charCodeAt(0));

describe("pieces in an export", () => {
  it("become their snapshot images, and a piece without one keeps its title", async () => {
    const text = "x\n<!-- halm:artifact=artifacts/chart-0123abcd.html -->\n![Share 2026](artifacts/chart-0123abcd.png)\n<!-- halm:artifact=artifacts/gone.html -->\ny";
    const out = await withPieceImages(text, async (f) => (f.includes("chart") ? "data:image/png;base64,AAA" : null));
    expect(out).toBe("x\n![Share 2026](data:image/png;base64,AAA)\n_gone_\ny");
    expect(await withPieceImages(text, () => Promise.reject(new Error("no frame")))).toBe("x\n_Share 2026_\n_gone_\ny");
  });
});

describe("pandoc's arguments", () => {
  it.each([
    ["beamer-pandoc", "lualatex", ["--from=gfm", "--to=beamer", "--standalone", "--pdf-engine=lualatex", "--metadata=title:A B"]],
    ["beamer-pandoc", null, ["--from=gfm", "--to=beamer", "--standalone", "--metadata=title:A B"]],
    ["epub-pandoc", "lualatex", ["--from=gfm", "--to=epub3", "--standalone", "--metadata=title:A B"]],
  ] as const)("%s with the LaTeX engine %s", (id, engine, want) => {
    expect(pandocArgsFor(exportFormat(id)!, "A\nB", engine)).toEqual(want);
  });
});

describe("the read-back", () => {
  const docx = exportFormat("docx")!;
  it.each([
    ["an empty file", new Uint8Array(), "empty file"],
    ["bytes that only start like a zip", new TextEncoder().encode("PK\u0003\u0004 not a zip at all"), /^it does not parse/],
    ["a PDF header on a Word export", new TextEncoder().encode("%PDF-1.7"), /^it does not parse/],
  ])("refuses %s as a Word file", async (_, bytes, why) => {
    const r = await readBack(docx, bytes);
    expect(r.ok).toBe(false);
    expect(r.text).toMatch(why);
  });

  it.each([
    ["a PDF's header on other bytes", "%PDF-1.7\nnot a document\n%%EOF\n", /^it does not parse/],
    ["a Word file as a PDF", "PK\u0003\u0004", "not a PDF file"],
  ])("refuses %s as a PDF", async (_, text, why) => {
    const r = await readBack(exportFormat("pdf")!, new TextEncoder().encode(text));
    expect(r.ok).toBe(false);
    expect(r.text).toMatch(why);
  });

  it("refuses a zip without a document part, and counts a real document's paragraphs", async () => {
    const root = mkdtempSync(join(tmpdir(), "halm-readback-"));
    try {
      writeFileSync(join(root, "a.txt"), "x");
      execFileSync("zip", ["-q", join(root, "a.zip"), "a.txt"], { cwd: root });
      expect(await readBack(docx, new Uint8Array(readFileSync(join(root, "a.zip"))))).toEqual({ ok: false, text: "not a Word file: it has no word/document.xml" });
      writeFileSync(join(root, "in.md"), "One.\n\nTwo.\n");
      execFileSync("pandoc", [join(root, "in.md"), "-o", join(root, "in.docx")]);
      expect(await readBack(docx, new Uint8Array(readFileSync(join(root, "in.docx"))))).toMatchObject({ ok: true, text: expect.stringMatching(/^read back \d+ bytes, [2-9] paragraph\(s\)$/) });
    } finally {
      rmSync(root, { recursive: true, force: true });
    }
  });
});

describe("exports on the real core with pandoc", () => {
  let shell: ConsoleShell;
  let root: string;
  let p: DocProject;
  beforeAll(async () => {
    shell = await installConsoleShell();
    root = mkdtempSync(join(tmpdir(), "halm-research-export-"));
    p = await DocProject.create(join(root, "Acme Memo"), "adr", {}, null, { hubText: () => null, hubModel: () => null, search: async () => [], now: () => Date.now(), log: () => {} });
    await p.patchSection("context", `## Context\n\n${HOSTILE}`);
  }, 60_000);
  afterAll(async () => {
    await shell?.remove();
    rmSync(root, { recursive: true, force: true });
  });

  it.each([
    ["md", "outputs/acme-memo.md"],
    ["html", "outputs/acme-memo.html"],
    ["docx", "outputs/acme-memo.docx"],
    ["latex", "outputs/acme-memo.tex"],
    ["revealjs-pandoc", "outputs/acme-memo.reveal.html"],
  ] as const)("%s lands in outputs/ without the script", async (format, path) => {
    const r = await exportProject({ folder: p.folder, projectName: p.name, format });
    expect(r.outputPath).toBe(path);
    const bytes = readFileSync(join(p.folder, path));
    expect(bytes.length).toBe(r.bytes);
    if (format !== "docx") expect(bytes.toString("utf8")).not.toMatch(/<script>alert|onclick/);
  }, 60_000);

  it("a deck links its reveal.js copy beside it and nothing on the network", async () => {
    await exportProject({ folder: p.folder, projectName: p.name, format: "revealjs-pandoc" });
    const deck = readFileSync(join(p.folder, "outputs/acme-memo.reveal.html"), "utf8");
    const refs = [...deck.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
    expect(refs.filter((r) => /^https?:/.test(r))).toEqual([]);
    for (const r of refs.filter((x) => x.startsWith("reveal.js/"))) expect(existsSync(join(p.folder, "outputs", r))).toBe(true);
  }, 60_000);

  it("writes Word and EPUB through pandoc, each a whole container with the document's text", async () => {
    const docx = await exportProject({ folder: p.folder, projectName: p.name, format: "docx-pandoc" });
    expect(docx.outputPath).toBe("outputs/acme-memo.pandoc.docx");
    const docxPath = join(p.folder, docx.outputPath);
    const paragraphs = execFileSync("/usr/bin/python3", ["-c", "import docx,sys; print('\\n'.join(p.text for p in docx.Document(sys.argv[1]).paragraphs))", docxPath], { encoding: "utf8" });
    expect(paragraphs).toContain("Context");
    expect(paragraphs).toContain("Plain bold text with 12% growth.");
    expect(paragraphs).not.toMatch(/<script|onclick/);

    const epub = await exportProject({ folder: p.folder, projectName: p.name, format: "epub-pandoc" });
    expect(epub.outputPath).toBe("outputs/acme-memo.epub");
    const epubPath = join(p.folder, epub.outputPath);
    expect(execFileSync("unzip", ["-p", epubPath, "mimetype"], { encoding: "utf8" })).toBe("application/epub+zip");
    const chapters = execFileSync("unzip", ["-p", epubPath, "EPUB/text/*.xhtml"], { encoding: "utf8" });
    expect(chapters).toContain("Plain <strong>bold</strong> text with 12% growth.");
    expect(chapters).not.toMatch(/<script>alert|onclick/);
    expect(execFileSync("unzip", ["-p", epubPath, "EPUB/content.opf"], { encoding: "utf8" })).toContain("<dc:title id=\"epub-title-1\">Acme Memo</dc:title>");
  }, 60_000);

  it("refuses the publishing PDF without Typst before running anything", async () => {
    if ((await P.typstStatus()).available) return;
    await expect(exportProject({ folder: p.folder, projectName: p.name, format: "pdf-pandoc" })).rejects.toThrow(/needs Typst/);
  }, 60_000);

  it("exports a past run from its commit", async () => {
    const oid = (await P.projectGitLog(p.folder, 1))[0].oid;
    const r = await exportProject({ folder: p.folder, projectName: p.name, format: "md", pastRun: { oid, label: "run 1" } });
    expect(r.outputPath).toBe("outputs/acme-memo run-1.md");
    expect(readFileSync(join(p.folder, r.outputPath), "utf8")).toContain("pending");
    await expect(exportProject({ folder: p.folder, projectName: p.name, format: "revealjs-pandoc", pastRun: { oid, label: "run 1" } })).rejects.toThrow(/Past-run export/);
  }, 60_000);

  it("puts a piece's saved snapshot into Word and Markdown exports, and tells listeners and the log", async () => {
    const file = await p.addPiece("decision", "Queue share", "<html><body><p>40%</p></body></html>");
    await P.projectWriteFileBytes(p.folder, file.replace(/\.html$/, ".png"), PNG);
    const seen: string[] = [];
    const off = p.on((e) => e.type === "exportCompleted" && seen.push(e.receipt.outputPath));
    const md = await p.export("md");
    const text = readFileSync(join(p.folder, md.outputPath), "utf8");
    expect(text).toContain("![queue share](data:image/png;base64,iVBOR");
    const word = await p.export("docx");
    off();
    expect(word.verification).toMatch(/^read back \d+ bytes, \d+ paragraph\(s\)$/);
    const media = execFileSync("unzip", ["-l", join(p.folder, word.outputPath)], { encoding: "utf8" });
    expect(media).toMatch(/word\/media\/[^\s]+\.png/);
    expect(seen).toEqual([md.outputPath, word.outputPath]);
    const logged = (await p.history()).filter((e) => "event" in e && e.event === "export.complete").map((e) => ("verification" in e ? e.verification : null));
    expect(logged.at(-1)).toBe(word.verification);
    // an export from the projects page is noted on that page's trail
    ensureGlobalPack("projects", "Projects");
    const fromPage = await p.export("md", { pageId: "g-projects" });
    expect((useWorkspaceStore.getState().packTrails["g-projects"] as { rows?: unknown[] } | undefined)?.rows).toEqual([
      expect.objectContaining({ dir: "out", door: "project-outputs", path: join(p.folder, fromPage.outputPath), format: "md", bytes: fromPage.bytes }),
    ]);
  }, 60_000);
});
