// What the rest of the page may use of documents.

export { DocCanvas } from "./DocCanvas";
export { docToText, textToDoc, type DocNode } from "./docText";
