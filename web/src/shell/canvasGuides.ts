// The guides of the canvases this build knows by role: what their help dialog
// says, the hints they cycle and the AI tools of their Tools view. A feature
// that registers its own guide replaces the one here.

import { registerCanvasGuide, type CanvasGuide, type CanvasToolGroup } from "../canvas/guide";

const tool = (id: string, label: string, icon: string, prompt: string) => ({ id, label, icon, prompt });

const WRITING: CanvasToolGroup[] = [
  {
    group: "Write",
    tools: [
      tool("summarise", "Summarise", "≡", "Summarise this page in five bullet points"),
      tool("rewrite", "Rewrite clearer", "✎", "Rewrite the selected text so it reads more clearly"),
      tool("outline", "Outline", "☰", "Draft an outline for this page"),
      tool("proofread", "Proofread", "✓", "Proofread this page and fix spelling and grammar"),
    ],
  },
];

const GUIDES: Record<string, CanvasGuide> = {
  doc: {
    capabilities: ["Write and format documents", "Ask the AI to draft, rewrite or summarise", "Import Word, PDF and Markdown files", "Export to PDF, Word or Markdown"],
    examplePrompts: ["Summarise this page in five bullet points", "Draft an introduction for this document", "Turn these notes into a table"],
    aiTools: WRITING,
  },
  sheet: {
    capabilities: ["Edit spreadsheets with formulas", "Import CSV and Excel files", "Ask the AI to build formulas and charts"],
    examplePrompts: ["Add a total row under this table", "Chart the sales column by month", "Explain the formula in the selected cell"],
    aiTools: [
      {
        group: "Analyse",
        tools: [
          tool("formula", "Write a formula", "ƒ", "Write a formula that "),
          tool("chart", "Chart", "▤", "Make a chart of the selected cells"),
          tool("clean", "Clean up", "⌫", "Clean up this table: trim blanks and fix number formats"),
        ],
      },
    ],
    toolGrid: true,
  },
  slides: {
    capabilities: ["Build slide decks", "Import Markdown and PowerPoint files", "Ask the AI to draft slides from a page"],
    examplePrompts: ["Make a five-slide deck from my notes", "Add speaker notes to every slide", "Shorten the text on this slide"],
    aiTools: [
      {
        group: "Present",
        tools: [
          tool("deck", "Draft a deck", "▭", "Draft a deck about "),
          tool("notes", "Speaker notes", "✎", "Add speaker notes to every slide"),
          tool("tighten", "Tighten", "⇲", "Shorten the text on this slide"),
        ],
      },
    ],
    toolGrid: true,
  },
  email: {
    capabilities: ["Read and answer mail from your accounts", "Ask the AI to summarise threads or draft replies"],
    examplePrompts: ["Summarise my unread mail", "Draft a reply to the latest message", "Find the invoice from last week"],
  },
  calendar: {
    capabilities: ["See your calendars in one place", "Ask the AI to find time and schedule meetings"],
    examplePrompts: ["What is on my calendar tomorrow?", "Find an hour free on Friday", "Schedule a call with Sam next week"],
  },
  photos: {
    capabilities: ["Browse your photo folders", "Search photos by what is in them"],
    examplePrompts: ["Show photos from the beach", "Find pictures with a dog", "Photos from last summer"],
  },
  notes: {
    capabilities: ["Keep quick notes, lists and reminders"],
    examplePrompts: ["Remind me to call the bank at 4pm", "Make a shopping list", "Show my notes tagged work"],
  },
  settings: {
    capabilities: ["See every setting in the Settings Map", "Check for updates on the About page", "Watch the indexer and storage on the Diagnostics page"],
    examplePrompts: ["Show diagnostics", "Check for updates", "Open the settings map"],
  },
  atlas: {
    capabilities: ["See every workspace by recency", "Open, rename, duplicate or delete workspaces", "Restore workspaces from the Trash"],
    examplePrompts: ["Open my most recent workspace", "Show the workspaces in the Trash"],
  },
  home: {
    capabilities: ["Start from your recent pages", "Create documents, sheets and slides"],
    examplePrompts: ["Start a document about my project", "Open my last sheet", "What did I work on yesterday?"],
  },
};

export function registerBuiltInGuides(): void {
  for (const [kind, guide] of Object.entries(GUIDES)) registerCanvasGuide(kind, guide);
}
