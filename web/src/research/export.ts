// Exports of a project: the built-in formats through the document exporters,
// pandoc's through the core's sandboxed run. Every path is checked before any
// write, and pandoc reads a copy of the source without raw HTML.

import * as P from "../commands/projects";
import { exportHtml, exportLatex, exportMarkdown, exportPdfBytes, tiptapDocToMarkdown, type PageMap } from "../doc/export";
import { exportDocx } from "../doc/export/docx";
import { markdownToTiptap } from "../doc/markdown";
import { exportFormat, outputPathFor, type ExportFormat, type ExportFormatId } from "./exportPaths";
import { descendants, parseXml, ZipPackage } from "../ooxml";
import { extractPieces, mapPieces, stripAnchors } from "./source";
import { testSeams } from "../core/testSeams";

/** The source as an export reads it: no anchors, no repeated title, no runs of blank lines. */
export function cleanedSource(source: string, projectName: string): string {
  let text = stripAnchors(source);
  const first = /^\s*# (.+?)\s*(\n|$)/.exec(text);
  if (first && first[1] === projectName) text = text.slice(first[0].length);
  return text.replace(/\n{3,}/g, "\n\n").trim() + "\n";
}

/**
 * The copy pandoc reads: parsed into the document tree and written back, so raw
 * HTML (which pandoc's readers would pass through) is dropped and text escaped.
 */
export function pandocSafeMarkdown(source: string, projectName: string): string {
  return tiptapDocToMarkdown(markdownToTiptap(cleanedSource(source, projectName)));
}

const PAGE_ID = "research-export";

function pageOf(source: string, projectName: string): PageMap {
  return { [PAGE_ID]: { id: PAGE_ID, title: projectName, canvasType: "doc", content: markdownToTiptap(cleanedSource(source, projectName)) } };
}

// ---- tool availability, cached for 30 s

const TOOL_CACHE_MS = 30_000;
const toolCache = new Map<string, { at: number; value: Promise<{ ok: boolean; reason?: string }> }>();

const PANDOC_MISSING = "Pandoc is not installed. Install it from pandoc.org or via brew/apt/winget, then re-check.";

function cached(key: string, probe: () => Promise<{ ok: boolean; reason?: string }>): Promise<{ ok: boolean; reason?: string }> {
  const hit = toolCache.get(key);
  if (hit && Date.now() - hit.at < TOOL_CACHE_MS) return hit.value;
  const value = probe().catch((e: unknown) => ({ ok: false, reason: e instanceof Error ? e.message : String(e) }));
  toolCache.set(key, { at: Date.now(), value });
  return value;
}

/**
 * Whether this machine can make a pandoc format. Word and EPUB need pandoc's
 * own data files, which not every pandoc can read in the core's confinement,
 * so those are tried once on a one-line document.
 */
export function pandocFormatAvailable(folder: string, f: ExportFormat): Promise<{ ok: boolean; reason?: string }> {
  return cached(`${folder}\u0000${f.id}`, async () => {
    const pandoc = await P.pandocStatus();
    if (!pandoc.available) return { ok: false, reason: PANDOC_MISSING };
    if (f.id === "pdf-pandoc") {
      const typst = await P.typstStatus();
      if (!typst.available) return { ok: false, reason: "PDF — publishing needs Typst. Install it from typst.app (or your package manager), then re-check." };
    }
    if (f.id === "beamer-pandoc") {
      const latex = await P.latexStatus();
      if (!latex.available) return { ok: false, reason: "Beamer slides need a LaTeX engine. Install TeX Live or MiKTeX (with xelatex or lualatex), then re-check." };
    }
    if (f.id === "docx-pandoc" || f.id === "epub-pandoc") {
      await P.projectWriteFile(folder, ".halm/raw-cache/probe.md", "probe\n");
      const out = `.halm/raw-cache/probe.${f.extension}`;
      try {
        await P.pandocRun(folder, ".halm/raw-cache/probe.md", out, f.pandocArgs ?? []);
      } catch (e) {
        return { ok: false, reason: `This pandoc cannot write ${f.label} in its sandbox (${e instanceof Error ? e.message.split("\n")[0] : String(e)}); use Word (.docx) instead.` };
      } finally {
        await P.projectDeleteFile(folder, out).catch(() => {});
      }
    }
    return { ok: true };
  });
}

// ---- the reveal.js copy a deck links beside itself

const REVEAL_FILES: Record<string, () => Promise<{ default: string }>> = {
  "dist/reset.css": () => import("../../node_modules/reveal.js/dist/reset.css?raw"),
  "dist/reveal.css": () => import("../../node_modules/reveal.js/dist/reveal.css?raw"),
  "dist/reveal.js": () => import("../../node_modules/reveal.js/dist/reveal.js?raw"),
  "dist/theme/black.css": () => import("../../node_modules/reveal.js/dist/theme/black.css?raw"),
  "plugin/notes/notes.js": () => import("../../node_modules/reveal.js/plugin/notes/notes.js?raw"),
  "plugin/search/search.js": () => import("../../node_modules/reveal.js/plugin/search/search.js?raw"),
  "plugin/zoom/zoom.js": () => import("../../node_modules/reveal.js/plugin/zoom/zoom.js?raw"),
};

async function writeRevealBeside(folder: string): Promise<void> {
  for (const [rel, load] of Object.entries(REVEAL_FILES)) await P.projectWriteFile(folder, `outputs/reveal.js/${rel}`, (await load()).default);
}

// ---- one export

export interface ExportReceipt {
  format: ExportFormatId;
  outputPath: string;
  via: "built-in" | "pandoc";
  bytes: number;
  verification: string;
  note?: string;
}

const PAST_RUN_PANDOC = "Past-run export is available in the native formats (html/md/docx/pdf/latex) — Pandoc formats read the live source.md from disk.";

/** What pandoc is run with for a format: its own options, the LaTeX engine found for slides, and the title. */
function pandocArgsFor(f: ExportFormat, title: string, latexEngine: string | null): string[] {
  const engine = f.id === "beamer-pandoc" && latexEngine ? [`--pdf-engine=${latexEngine}`] : [];
  return [...(f.pandocArgs ?? []), ...engine, `--metadata=title:${title.replace(/[\r\n]/g, " ")}`];
}

/**
 * The source with each piece as its snapshot image (a data URL, so the export
 * carries it wherever the file goes); a piece without one keeps its title.
 */
export async function withPieceImages(source: string, imageOf: (file: string) => Promise<string | null>): Promise<string> {
  const urls = new Map<string, string | null>();
  for (const { file } of extractPieces(source).pieces) if (!urls.has(file)) urls.set(file, await imageOf(file).catch(() => null));
  return mapPieces(source, (p) => {
    const alt = p.title.replace(/[[\]\r\n]+/g, " ").trim();
    const url = urls.get(p.file);
    return url ? `![${alt}](${url})` : `_${alt}_`;
  });
}

export async function exportProject(o: {
  folder: string;
  projectName: string;
  format: ExportFormatId;
  pastRun?: { oid: string; label: string };
  note?: string;
  /** A piece's snapshot as a PNG data URL (taken when it has none); null when none can be had. */
  pieceImage?: (file: string) => Promise<string | null>;
}): Promise<ExportReceipt> {
  const f = exportFormat(o.format);
  if (!f) throw new Error(`unknown export format: ${o.format}`);
  const outputPath = outputPathFor(o.projectName, f.extension, o.pastRun?.label);
  const source = o.pastRun ? await P.projectReadFileAt(o.folder, o.pastRun.oid, "source.md") : await P.projectReadSource(o.folder);
  if (f.via === "pandoc") {
    if (o.pastRun) throw new Error(PAST_RUN_PANDOC);
    const can = await pandocFormatAvailable(o.folder, f);
    if (!can.ok) throw new Error(can.reason);
    const copy = ".halm/raw-cache/export-source.md";
    await P.projectWriteFile(o.folder, copy, pandocSafeMarkdown(source, o.projectName));
    if (f.id === "revealjs-pandoc") await writeRevealBeside(o.folder);
    const engine = f.id === "beamer-pandoc" ? (await P.latexStatus()).engine : null;
    await P.pandocRun(o.folder, copy, outputPath, pandocArgsFor(f, o.projectName, engine));
  } else {
    const pages = pageOf(o.pieceImage ? await withPieceImages(source, o.pieceImage) : source, o.projectName);
    const ids = [PAGE_ID];
    switch (f.id) {
      case "md":
        await P.projectWriteFile(o.folder, outputPath, exportMarkdown(ids, pages, o.projectName, PAGE_ID));
        break;
      case "html":
        await P.projectWriteFile(o.folder, outputPath, exportHtml(ids, pages, o.projectName, PAGE_ID));
        break;
      case "latex":
        await P.projectWriteFile(o.folder, outputPath, exportLatex(ids, pages, o.projectName, PAGE_ID));
        break;
      case "docx":
        await P.projectWriteFileBytes(o.folder, outputPath, await exportDocx(ids, pages, o.projectName, PAGE_ID));
        break;
      case "pdf":
        await P.projectWriteFileBytes(o.folder, outputPath, (await exportPdfBytes(ids, pages, o.projectName, PAGE_ID)).bytes);
        break;
      default:
        throw new Error(`unknown export format: ${o.format}`);
    }
  }
  const back = await P.projectReadFileBytes(o.folder, outputPath);
  const verification = await readBack(f, back);
  if (!verification.ok) throw new Error(`export: the written file did not read back (${verification.text})`);
  return { format: f.id, outputPath, via: f.via, bytes: back.length, verification: verification.text, ...(o.note ? { note: o.note } : {}) };
}

const DOCX_LIMITS = {
  entryCap: 256 * 1024 * 1024,
  totalCap: 512 * 1024 * 1024,
  entryText: (path: string) => `${path} inflates past the read-back's budget`,
  totalText: "the file inflates past the read-back's budget",
};

/**
 * The read-back: the file has bytes, a Word file opens as a package whose
 * document part parses with its paragraphs, and a PDF opens with its pages.
 */
export async function readBack(f: ExportFormat, bytes: Uint8Array): Promise<{ ok: boolean; text: string }> {
  if (bytes.length === 0) return { ok: false, text: "empty file" };
  const plain = { ok: true, text: `read back ${bytes.length} bytes` };
  try {
    if (f.extension.endsWith("docx")) {
      const pkg = await ZipPackage.open(bytes, DOCX_LIMITS);
      const xml = await pkg.text("word/document.xml");
      if (xml === null) return { ok: false, text: "not a Word file: it has no word/document.xml" };
      const paragraphs = descendants(parseXml(xml), "w:p").length;
      if (paragraphs === 0) return { ok: false, text: "the Word file has no paragraphs" };
      return { ok: true, text: `read back ${bytes.length} bytes, ${paragraphs} paragraph(s)` };
    }
    if (f.extension.endsWith("pdf")) {
      if (new TextDecoder().decode(bytes.slice(0, 5)) !== "%PDF-") return { ok: false, text: "not a PDF file" };
      const { PDFDocument } = await import("pdf-lib");
      const pages = (await PDFDocument.load(bytes, { updateMetadata: false })).getPageCount();
      if (pages < 1) return { ok: false, text: "the PDF has no pages" };
      return { ok: true, text: `read back ${bytes.length} bytes, ${pages} page(s)` };
    }
  } catch (e) {
    return { ok: false, text: `it does not parse: ${e instanceof Error ? e.message : String(e)}` };
  }
  return plain;
}

// What tests take from here; they import it from ./export.test-support.
declare global {
  interface HalmTestSeams {
    "research/export": { pandocArgsFor: typeof pandocArgsFor };
  }
}
testSeams("research/export", { pandocArgsFor });
