// The document editor's handle operations beyond the common ones.

import type { Editor } from "@tiptap/core";
import { repairMarks } from "../schema";
import type { DocJson } from "../format";
import { blockFor } from "./contract";
import { getScopeText, insertBlock, insertImage, insertTableOfContents, nearbyText, replaceScope, replaceSelection, setColor, setFontFamily, setFontSize, type PickImage } from "./blocks";
import { setCommentHighlights, type CommentRange } from "./ranges";
import { docPng } from "./docPng";

export interface PageInfo { pageHeight: () => number; pageCount: () => number; element: () => HTMLElement | null }

/** Content from a caller passes the schema's value checks before it lands. */
function safeContent(content: unknown): unknown {
  if (Array.isArray(content)) return (repairMarks({ type: "doc", content: content as DocJson[] }).doc.content ?? []) as unknown;
  if (content && typeof content === "object") return (repairMarks({ type: "doc", content: [content as DocJson] }).doc.content ?? [])[0];
  return content;
}

export function docHandleOps(editor: Editor, pages: PageInfo, pickImage?: PickImage) {
  return {
    insertContent: (content: unknown) => editor.chain().focus().insertContent(safeContent(content) as never).run(),
    // Callers may name a block loosely ("img", "/checklist").
    insertBlock: (kind: string) => insertBlock(editor, blockFor(kind) ?? kind, pickImage),
    insertTableOfContents: () => insertTableOfContents(editor),
    insertImage: (src: string) => insertImage(editor, src),
    getNearbyText: (radius?: number) => nearbyText(editor, radius),
    scrollToPage: (n: number) => {
      const el = pages.element();
      const top = (Math.max(1, Math.floor(n)) - 1) * pages.pageHeight();
      el?.closest(".doc-scroll")?.scrollTo?.({ top, behavior: "smooth" });
    },
    getPageCount: () => pages.pageCount(),
    getDocPng: async () => {
      const el = pages.element();
      return el ? ((await docPng(el)) ?? undefined) : undefined;
    },
    replaceSelection: (text: string) => replaceSelection(editor, text),
    getScopeText: (scope: string) => getScopeText(editor, scope),
    replaceScope: (scope: string, text: string) => replaceScope(editor, scope, text),
    setFontFamily: (family: string) => setFontFamily(editor, family),
    setFontSize: (size: string) => setFontSize(editor, size),
    setColor: (color: string) => setColor(editor, color),
    setCommentHighlights: (ranges: CommentRange[]) => setCommentHighlights(editor, ranges),
  };
}
