// What the rest of the page may use of documents. The editor itself is loaded
// on demand through `docCanvas`.

import type { CanvasKind } from "../canvas/registry";
import { activeStreamingText } from "../ai/textModel";
import { docHandle } from "../doc/handle";
import { setDocAdapterSource } from "../doc/editor/model";

export { docToText, textToDoc, type DocNode } from "./docText";
export { docConverter } from "./converter";
export { docHandle } from "../doc/handle";

export const docCanvas: CanvasKind = {
  type: "doc",
  label: "Document",
  contentType: "tiptap-json",
  defaultExportExt: ".md",
  previewExtensions: ["md", "mdx", "markdown", "txt", "docx"],
  load: () => import("../doc/DocumentCanvas"),
  checkpoint: (pageId) => docHandle(pageId)?.checkpoint(),
};

/** The document editor's model is the AI providers' active one, read at each use. */
export function installDocModel(): void {
  setDocAdapterSource(() => activeStreamingText());
}
