// What the rest of the page may use of documents. The editor itself is loaded
// on demand through `docCanvas`.

import type { CanvasKind } from "../canvas/registry";

export { docToText, textToDoc, type DocNode } from "./docText";

export const docCanvas: CanvasKind = { type: "doc", label: "Document", contentType: "tiptap-json", defaultExportExt: ".md", previewExtensions: ["md", "mdx", "markdown", "txt", "docx"], load: () => import("./DocCanvas") };
