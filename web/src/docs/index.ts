// What the rest of the page may use of documents. The editor itself is loaded
// on demand through `docCanvas`.

import type { CanvasKind } from "../canvas/registry";

export { docToText, textToDoc, type DocNode } from "./docText";

export const docCanvas: CanvasKind = { kind: "doc", label: "Document", load: () => import("./DocCanvas") };
