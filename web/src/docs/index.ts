// What the rest of the page may use of documents. The editor itself is loaded
// on demand through `docCanvas`.

import { lazy } from "react";
import type { CanvasHandle, CanvasKind, ExportFormat } from "../canvas/registry";
import { dispatchDomAction } from "../core/actionBus";
import { activeStreamingText } from "../ai/textModel";
import { docHandle } from "../doc/handle";
import { setDocAdapterSource } from "../doc/editor/model";
import { acceptAnswer, BLOCK_ALIASES, buildManifest, DOC_SYSTEM_PROMPT, DOC_TOOLS, handleDocTool, renderManifest, SLASH_COMMANDS, type DocContractHandle } from "../doc/editor/contract";
import { chromesEqual, chromeSummary, emptyDoc, normalizeChrome, pageSetupsEqual, pageSetupSummary } from "../doc/format";
import { registerPageChannelRules } from "../store/workspaceStore";

export { docToText } from "./docText";
export { docConverter } from "./converter";

// The exporters (and the Word library) load on first use, not at start-up.
const exportAs = (id: "pdf" | "docx" | "md" | "html" | "latex", label: string, ext: string): ExportFormat => ({
  id,
  label,
  ext,
  handler: (handle) => exportIn(id, "page", handle),
  book: (handle) => exportIn(id, "book", handle),
});
async function exportIn(id: "pdf" | "docx" | "md" | "html" | "latex", scope: "page" | "book", handle: CanvasHandle) {
  const { exportDocument, noteLoss } = await import("../doc/export/formats");
  const { blob, filename, loss } = await exportDocument(id, scope, handle);
  noteLoss(id, loss);
  return { blob, filename };
}

export const docCanvas: CanvasKind = {
  type: "doc",
  label: "Document",
  contentType: "tiptap-json",
  defaultExportExt: ".md",
  previewExtensions: ["md", "mdx", "markdown", "txt", "docx"],
  exportFormats: [exportAs("md", "Markdown", ".md"), exportAs("html", "HTML", ".html"), exportAs("pdf", "PDF", ".pdf"), exportAs("latex", "LaTeX", ".tex"), exportAs("docx", "Word (.docx)", ".docx")],
  load: () => import("../doc/DocumentCanvas"),
  checkpoint: (pageId) => docHandle(pageId)?.checkpoint(),
  createDefaultContent: emptyDoc,
  blockAliases: BLOCK_ALIASES,
  aiSystemPrompt: DOC_SYSTEM_PROMPT,
  tools: DOC_TOOLS,
  // A slash command's block goes in through the handle; its actions through the open editor.
  commands: SLASH_COMMANDS.map((c) => ({
    id: c.trigger,
    label: c.label,
    run: (handle) => {
      const h = handle as DocContractHandle;
      if ("block" in c.effect) h.insertBlock(c.effect.block);
      else if ("action" in c.effect && c.effect.action === "doc.insert_toc") (h.insertTableOfContents as (() => number) | undefined)?.();
      else dispatchDomAction("halm:doc-action", { id: "action" in c.effect ? c.effect.action : "insert-ai-image" });
    },
  })),
  // The preview renders through the editor schema: it loads with the first file it shows.
  preview: lazy(() => import("../doc/editor/Preview").then((m) => ({ default: m.DocFilePreview }))),
  accept: (handle, answer) => acceptAnswer(handle as DocContractHandle, answer),
  handleTool: handleDocTool,
  manifest: {
    build: (handle, page) => JSON.stringify(buildManifest(handle ? handle.getJson() : page.content)),
    render: (m) => {
      try {
        return renderManifest(JSON.parse(m));
      } catch {
        return "";
      }
    },
  },
};

/** A document's header/footer and page setup compare by their normalised values and read as their summaries in the history. */
export function installDocPageChannels(): void {
  registerPageChannelRules({
    chrome: { same: chromesEqual, summary: (v) => chromeSummary(normalizeChrome(v)) },
    pageSetup: { same: pageSetupsEqual, summary: pageSetupSummary },
  });
}

/** The document editor's model is the AI providers' active one, read at each use. */
export function installDocModel(): void {
  setDocAdapterSource(() => activeStreamingText());
}
