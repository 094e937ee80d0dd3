// The "docx-import" engine: runs in the Airlock's worker. Our own reader goes
// first; when it fails (other than on the inflation budget) or reads nothing,
// the package is converted to HTML by mammoth and read back. Mammoth inflates
// without caps, so the whole package passes the budget check first.

import "./globalShim";
import { readDocx, openDocx, DocxBudgetError } from "../docx/reader";
import { InflateCapError } from "../../../ooxml";
import { htmlToDoc } from "../docx/html";

const STYLE_MAP = [
  "p[style-name='Title'] => h1:fresh",
  "p[style-name='Subtitle'] => h2:fresh",
  "p[style-name='Heading'] => h1:fresh",
  "p[style-name='Heading1'] => h1:fresh",
  "p[style-name='Heading2'] => h2:fresh",
  "p[style-name='Heading3'] => h3:fresh",
  "p[style-name='Heading4'] => h4:fresh",
  "p[style-name='TOC Heading'] => h2:fresh",
  "p[style-name='Quote'] => blockquote > p:fresh",
  "p[style-name='Intense Quote'] => blockquote > p:fresh",
  "p[style-name='Paper Title'] => h1:fresh",
  "p[style-name='H1'] => h1:fresh",
  "p[style-name='H2'] => h2:fresh",
  "p[style-name='H3'] => h3:fresh",
  "p[style-name='H4'] => h4:fresh",
  "p[style-name='Figure Caption'] => p:fresh",
  "p[style-name='Table Title'] => p:fresh",
];

const hasContent = (doc: { content?: { type: string; content?: unknown[] }[] }) => !!doc.content?.some((b) => b.type !== "paragraph" || (b.content?.length ?? 0) > 0);

async function importDocx(bytes: Uint8Array): Promise<unknown> {
  let firstError: unknown = null;
  try {
    const out = await readDocx(bytes);
    if (hasContent(out.model.content)) return out;
  } catch (e) {
    if (e instanceof DocxBudgetError || e instanceof InflateCapError) throw e;
    firstError = e;
  }
  try {
    const pkg = await openDocx(bytes);
    await pkg.checkAll();
  } catch (e) {
    if (e instanceof InflateCapError) throw new DocxBudgetError(e.message);
    throw firstError ?? e;
  }
  const mammoth = (await import("mammoth")) as unknown as {
    convertToHtml(input: { arrayBuffer: ArrayBuffer }, opts: { styleMap: string[] }): Promise<{ value: string; messages: { message: string }[] }>;
  };
  let html: { value: string; messages: { message: string }[] };
  try {
    html = await mammoth.convertToHtml({ arrayBuffer: bytes.slice().buffer }, { styleMap: STYLE_MAP });
  } catch (e) {
    throw firstError ?? e;
  }
  const content = htmlToDoc(html.value);
  return { model: { content, title: "Imported document" }, loss: [], warnings: html.messages.map((m) => m.message) };
}

/** Plain text through mammoth's raw-text reader, after the package passed the inflation budget. */
async function docxText(bytes: Uint8Array): Promise<unknown> {
  try {
    await (await openDocx(bytes)).checkAll();
  } catch (e) {
    if (e instanceof InflateCapError) throw new DocxBudgetError(e.message);
    throw e;
  }
  const mammoth = (await import("mammoth")) as unknown as { extractRawText(input: { arrayBuffer: ArrayBuffer }): Promise<{ value: string; messages: { message: string }[] }> };
  const out = await mammoth.extractRawText({ arrayBuffer: bytes.slice().buffer });
  const text = out.value.trim();
  return { model: { text, paragraphCount: text ? text.split(/\n\s*\n/).filter((p) => p.trim()).length : 0 }, loss: [], warnings: out.messages.map((m) => m.message) };
}

(globalThis as unknown as { __airlockImport: unknown }).__airlockImport = (bytes: Uint8Array, opts: { textOnly?: boolean } = {}) =>
  opts.textOnly ? docxText(bytes) : importDocx(bytes);
