// The left panel's Tools view and file buttons, as plain data per canvas.

export const TRANSLATE_LANGUAGES = [
  "Spanish",
  "French",
  "German",
  "Italian",
  "Portuguese",
  "Dutch",
  "Japanese",
  "Chinese",
  "Korean",
  "Arabic",
  "Hindi",
  "Russian",
] as const;

export const translatePrompt = (language: string) => `Translate this page into ${language.trim()}`;

/** The Import button's tooltip on this canvas, or null where the canvas imports nothing. */
export function importTooltip(canvasType: string): string | null {
  switch (canvasType) {
    case "sheet":
      return "Import .csv / .xlsx";
    case "slides":
      return "Import .md / .pptx";
    case "doc":
      return "Import .docx / .pdf / .md (+ more with Pandoc)";
    default:
      return null;
  }
}

/** Canvases whose pages can be exported and created from the left panel. */
export const EXPORTING_CANVASES: readonly string[] = ["doc", "sheet", "slides"];
export const CREATING_CANVASES: readonly string[] = ["doc", "sheet", "slides"];

/** The open-document dialog lists only this canvas type's pages on these canvases. */
export const FILTERED_OPEN_CANVASES: readonly string[] = ["doc", "sheet", "slides", "email"];

export function openDocumentFilter(canvasType: string): string | null {
  return FILTERED_OPEN_CANVASES.includes(canvasType) ? canvasType : null;
}

export const noAgentsText = (canvasName: string) => `No agents yet — tag one with ${canvasName}`;

/** Agent actions built into the app, listed in every canvas's Agents group. */
export const BUILT_IN_AGENTS = [
  {
    id: "bug-reporter",
    name: "Bug Reporter",
    hint: "built-in",
    description: 'Files a bug to Corvane with full context — app, last run, routing, logs. Or just say "report a bug" anywhere.',
  },
] as const;
