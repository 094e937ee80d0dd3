// Export formats of a project and the checks every output path passes before
// anything is written.

import { slugOf } from "./model";

export type ExportFormatId = "md" | "docx" | "pdf" | "html" | "latex" | "docx-pandoc" | "pdf-pandoc" | "epub-pandoc" | "beamer-pandoc" | "revealjs-pandoc";

export interface ExportFormat {
  id: ExportFormatId;
  label: string;
  via: "built-in" | "pandoc";
  extension: string;
  /** pandoc's own options; the core confines the run, so none here loosens it. */
  pandocArgs?: string[];
}

export const EXPORT_FORMATS: readonly ExportFormat[] = [
  { id: "md", label: "Markdown (.md)", via: "built-in", extension: "md" },
  { id: "docx", label: "Word (.docx)", via: "built-in", extension: "docx" },
  { id: "pdf", label: "PDF — quick", via: "built-in", extension: "pdf" },
  { id: "html", label: "HTML", via: "built-in", extension: "html" },
  { id: "latex", label: "LaTeX (.tex)", via: "built-in", extension: "tex" },
  { id: "docx-pandoc", label: "Word — Pandoc (.docx)", via: "pandoc", extension: "pandoc.docx", pandocArgs: ["--from=gfm", "--to=docx", "--standalone"] },
  { id: "pdf-pandoc", label: "PDF — publishing", via: "pandoc", extension: "pandoc.pdf", pandocArgs: ["--from=gfm", "--to=pdf", "--pdf-engine=typst"] },
  { id: "epub-pandoc", label: "EPUB", via: "pandoc", extension: "epub", pandocArgs: ["--from=gfm", "--to=epub3", "--standalone"] },
  { id: "beamer-pandoc", label: "Beamer slides (PDF)", via: "pandoc", extension: "beamer.pdf", pandocArgs: ["--from=gfm", "--to=beamer", "--standalone"] },
  // Without --self-contained: that option fetches reveal.js from the network.
  // The deck links a reveal.js copied beside it instead, so it opens offline.
  { id: "revealjs-pandoc", label: "Reveal.js slides", via: "pandoc", extension: "reveal.html", pandocArgs: ["--from=gfm", "--to=revealjs", "--standalone", "--variable=revealjs-url=reveal.js"] },
];

export const exportFormat = (id: string): ExportFormat | undefined => EXPORT_FORMATS.find((f) => f.id === id);

/** Checks an extension as given (trimmed, lower-cased) and answers it, or refuses. */
export function checkedExtension(ext: string): string {
  const e = ext.trim().toLowerCase();
  if (!/^[a-z0-9]+(\.[a-z0-9]+)*$/.test(e)) throw new Error(`export: refusing an unsafe output extension '${ext}'`);
  return e;
}

/** Refuses a relative output path that could land outside the project's outputs folder. */
export function checkedOutputPath(path: string): string {
  const p = path.replace(/\\/g, "/");
  const refuse = (why: string) => new Error(`export: refusing an output path outside the project — ${why}`);
  if (p.trim() === "") throw refuse("it is empty");
  if (p.startsWith("/") || /^[A-Za-z]:/.test(p)) throw refuse(`'${path}' is absolute`);
  if (p.split("/").includes("..")) throw refuse(`'${path}' climbs out with '..'`);
  if (!p.startsWith("outputs/") || p.length === "outputs/".length) throw refuse(`'${path}' is not under 'outputs/'`);
  return p;
}

/** "outputs/<slug of the name>[ <label>].<extension>", checked. */
export function outputPathFor(projectName: string, extension: string, pastRunLabel?: string): string {
  const ext = checkedExtension(extension);
  const label = pastRunLabel ? ` ${slugOf(pastRunLabel, 40, "run")}` : "";
  return checkedOutputPath(`outputs/${slugOf(projectName, 80, "project")}${label}.${ext}`);
}

/**
 * A format asked for from outside the export screen (an agent's "pdf") means the
 * publishing PDF; when this machine cannot make it the quick PDF stands in.
 */
export function outsideFormat(asked: string, pandocPdfAvailable: boolean): { format: ExportFormatId; note?: string } {
  if (asked === "pdf") {
    if (pandocPdfAvailable) return { format: "pdf-pandoc" };
    return { format: "pdf", note: "The publishing PDF needs Typst, which is not installed; the built-in PDF was written instead." };
  }
  const f = exportFormat(asked);
  if (!f) throw new Error(`unknown export format: ${asked}`);
  return { format: f.id };
}
