// The document body as plain paragraphs: what the text editor of this build
// reads and writes until the rich document editor registers its canvas.

export interface DocNode {
  type: string;
  content?: DocNode[];
  text?: string;
  attrs?: Record<string, unknown>;
}

export function docToText(doc: unknown): string {
  const blocks: string[] = [];
  const inline = (n: DocNode): string => (n.text ?? "") + (n.content ?? []).map(inline).join("");
  const walk = (n: DocNode) => {
    if (["paragraph", "heading", "codeBlock", "blockquote"].includes(n.type)) {
      blocks.push(n.type === "blockquote" ? (n.content ?? []).map(inline).join("\n") : inline(n));
      return;
    }
    for (const c of n.content ?? []) walk(c);
  };
  if (doc && typeof doc === "object") walk(doc as DocNode);
  return blocks.join("\n");
}
