// What the rest of the page may use of documents. The editor itself is loaded
// on demand through `docCanvas`.

import type { CanvasKind, ExportFormat } from "../canvas/registry";
import { activeStreamingText } from "../ai/textModel";
import { docHandle } from "../doc/handle";
import { setDocAdapterSource } from "../doc/editor/model";

export { docToText, textToDoc, type DocNode } from "./docText";
export { docConverter } from "./converter";
export { docHandle } from "../doc/handle";

// The exporters (and the Word library) load on first use, not at start-up.
const exportAs = (id: "pdf" | "docx" | "md" | "html" | "latex", label: string, ext: string): ExportFormat => ({
  id,
  label,
  ext,
  handler: async (handle) => {
    const { exportDocument, noteLoss } = await import("../doc/export/formats");
    const { blob, filename, loss } = await exportDocument(id, "page", handle);
    noteLoss(id, loss);
    return { blob, filename };
  },
});

export const docCanvas: CanvasKind = {
  type: "doc",
  label: "Document",
  contentType: "tiptap-json",
  defaultExportExt: ".md",
  previewExtensions: ["md", "mdx", "markdown", "txt", "docx"],
  exportFormats: [exportAs("pdf", "PDF", ".pdf"), exportAs("docx", "Word", ".docx"), exportAs("md", "Markdown", ".md"), exportAs("html", "HTML", ".html"), exportAs("latex", "LaTeX", ".tex")],
  load: () => import("../doc/DocumentCanvas"),
  checkpoint: (pageId) => docHandle(pageId)?.checkpoint(),
};

/** The document editor's model is the AI providers' active one, read at each use. */
export function installDocModel(): void {
  setDocAdapterSource(() => activeStreamingText());
}
