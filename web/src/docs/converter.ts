// Documents as files: a Markdown or plain-text file becomes a document page
// through the document's own Markdown reader, and a page leaves an archive as
// Markdown. The reader loads on first use, outside the start-up bundle.

import type { CanvasConverter } from "../store/converters";
import type { Page } from "../store/schema";

const baseName = (name: string) => (name.includes(".") ? name.slice(0, name.lastIndexOf(".")) : name);

export const docConverter: CanvasConverter = {
  canvasType: "doc",
  ext: "md",
  importExts: ["md", "markdown", "txt"],
  async exportPage(page: Page): Promise<Uint8Array> {
    const { serializeDoc } = await import("../doc/markdown");
    return new TextEncoder().encode(serializeDoc(page.content).markdown);
  },
  async importFile(name: string, bytes: Uint8Array): Promise<Page> {
    // A file that is not UTF-8 is refused rather than read as mojibake.
    const text = new TextDecoder("utf-8", { fatal: true }).decode(bytes).replace(/^\uFEFF/, "");
    const { markdownToTiptap } = await import("../doc/markdown");
    return { id: "", title: baseName(name).trim() || "Untitled page", canvasType: "doc", content: markdownToTiptap(text.replace(/\r\n?/g, "\n")) };
  },
};
