// Documents of plain paragraphs for tests: one paragraph per line.
import type { DocNode } from "./docText";

export function textToDoc(text: string): DocNode {
  return {
    type: "doc",
    content: text.split("\n").map((line) => (line ? { type: "paragraph", content: [{ type: "text", text: line }] } : { type: "paragraph" })),
  };
}
