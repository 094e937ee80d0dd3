/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import * as P from "../commands/projects";
import { cleanedSource, exportProject, pandocSafeMarkdown } from "./export";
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
});
