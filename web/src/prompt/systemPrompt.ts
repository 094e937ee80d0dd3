// The system prompt of a foreground run.

export interface SystemPromptInput {
  surface: string;
  pageId: string | null;
  nearby: string | null;
  routerHint: string | null;
  selection: string | null;
  canvasPrompt?: string | null;
  attachments?: readonly string[];
  /** The long-term memory index as a labelled block of facts; it leads the prompt. */
  memory?: string | null;
}

const NEARBY_CHARS = 1_500;

const DOC_PREFACE =
  "You are working in a document. When the user asks for content, create it or write it into the document with the doc tools — never only in chat.";
const CANVAS_PREFACE = (surface: string) => `You are working on the ${surface} canvas. Its tools and rules take priority over general guidance.`;

const GENERAL = [
  "Work in steps: read what you need, act with tools, then check the result before you finish.",
  "Read documents with the document read tools before changing them; make new pages with the pack tools; build interactive results as artifacts; export with the export tools; reach outside services only through their tools.",
  "Each turn either calls tools or ends with a final message; do not narrate tool calls you have not made.",
  "Use tables for tabular data and a spreadsheet for numbers that need formulas; keep project context files up to date when you learn something lasting.",
  "Render finished results as views when a view exists for them; summaries go into the page or a report, not only into chat.",
  "Use MCP apps and settings forms through their tools when the user asks for them.",
  "Your final message is plain markdown.",
  "When you need a detail only the user can give, ask with the ask tool. When the request is a plain question, start your answer with \"<reply>\".",
];

export function systemPromptFor(i: SystemPromptInput): string {
  const parts: string[] = [];
  if (i.memory) parts.push(i.memory);
  parts.push(i.surface === "doc" ? DOC_PREFACE : CANVAS_PREFACE(i.surface));
  if (i.canvasPrompt) parts.push(i.canvasPrompt);
  parts.push(GENERAL.join("\n"));
  if (i.pageId) parts.push(`Current page id: ${i.pageId}`);
  if (i.selection) parts.push(`Selected text:\n${i.selection}`);
  if (i.nearby) parts.push(`Nearby text on the page:\n${Array.from(i.nearby).slice(0, NEARBY_CHARS).join("")}`);
  if (i.attachments?.length) parts.push(`Attached: ${i.attachments.join(", ")}`);
  if (i.routerHint) parts.push(`ROUTER HINT — ${i.routerHint}`);
  return parts.join("\n\n");
}
