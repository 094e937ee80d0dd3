export {
  importBytes, importFile, extractDocxText, extractPdfText, extractPdfTextWindow, renderPdfPages, importBytesToMarkdown, importFileToMarkdown, importableExtensions, pandocAvailable, bytesOf, extensionOf, baseNameOf, isSheetImportPath,
  hasContent, fallbackTitle, cleanImported, setImportScopeRoots, defaultDeps as defaultImporterDeps, ImportError, MAX_IMPORT_BYTES, NATIVE_EXTS, PANDOC_ONLY_EXTS, _resetPandocCacheForTests,
  type ImportResult, type ImportCode, type ImporterDeps, type MarkdownImport,
} from "./importer";
export { markdownToDoc, splitFrontMatter } from "./markdown";
export { lossLabel, rankedLoss, lossLines, lossDigest, proseBeyondReport, MIN_DIGEST_BUDGET, PREVIEW_LOSS_BUDGET, TOAST_PROSE_BUDGET, TOAST_LOSS_BUDGET, AGENT_LOSS_BUDGET } from "./loss";
export { importOutcomeMessage, landDocumentChannels, landImportedPage, landPickedImport, type Landing, type Channels } from "./landing";
export { importPickedPath } from "./picked";
export { installDocumentEngines } from "./engines";
