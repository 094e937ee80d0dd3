export {
  type PageMap,
} from "./book";
export { tiptapDocToMarkdown, exportMarkdown } from "./markdown";
export { exportHtml, tiptapDocToHtml } from "./html";
export { exportLatex } from "./latex";
export {
  exportPdfBytes,
} from "./pdf";
