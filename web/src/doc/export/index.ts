export {
  isPlaceholderBookTitle, pageNeedsOwnTitle, toFileSlug, exportDocOf, chromeForExport, pageSetupForExport, makeHeadingSlugger, mermaidSourceOf, pushLoss, bookOf,
  type LossEntry, type PageMap,
} from "./book";
export { tiptapDocToMarkdown, exportMarkdown, escapeInline, escapeLineStart } from "./markdown";
export { exportHtml, tiptapDocToHtml, escapeHtml } from "./html";
export { exportLatex, escapeLatex, latexHref } from "./latex";
export {
  buildPdfIr, exportPdfBytes, exportPdfBlob, renderPdfBytes, reportPdfLoss, PdfEngineUnavailableError, PDF_RENDER_COMMAND, decodeDataUrl, imagePixelSize,
  type PdfIr, type EmbedCapture,
} from "./pdf";
