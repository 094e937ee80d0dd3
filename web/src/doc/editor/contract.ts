// The document kind's entries in the canvas contract: its assistant tools,
// slash commands and their aliases, how an assistant answer lands, the prompts
// of its tools and the page summary given to the agent.

import type { CanvasHandle, CanvasTool, ToolPrompt } from "../../canvas/registry";
import { documentWordCount, extractHeadings, isDocument, textOf, type DocJson } from "../format";
import { markdownToTiptap } from "../markdown";

export const DOC_SYSTEM_PROMPT = "You are a helpful writing assistant working in a document editor. Respond with well-formatted markdown.";

export const DOC_TOOLS: CanvasTool[] = [
  { id: "generate", label: "Generate", group: "Create" },
  { id: "expand", label: "Expand", group: "Create" },
  { id: "polish", label: "Polish", group: "Refine", requiresSelection: true },
  { id: "simplify", label: "Simplify", group: "Refine", requiresSelection: true },
  { id: "summarize", label: "Summarize", group: "Refine" },
  { id: "insert-ai-image", label: "AI Image", group: "Insert" },
  { id: "autoformat", label: "Auto Format", group: "Document" },
  { id: "ai-review", label: "AI Review", group: "Document" },
];

export type SlashEffect = { block: string } | { imageGeneration: true } | { action: string };
export interface SlashCommand { trigger: string; label: string; description: string; effect: SlashEffect }

export const SLASH_COMMANDS: SlashCommand[] = [
  { trigger: "/image", label: "Image", description: "Insert an image — opens file picker", effect: { block: "image" } },
  { trigger: "/code", label: "Code Block", description: "Syntax-highlighted code block", effect: { block: "code" } },
  { trigger: "/table", label: "Table", description: "Insert a 3×3 table", effect: { block: "table" } },
  { trigger: "/todo", label: "Task List", description: "Checkbox to-do list", effect: { block: "tasklist" } },
  { trigger: "/video", label: "Video", description: "Embed a video by URL", effect: { block: "video" } },
  { trigger: "/imagegen", label: "Generate Image", description: "Create an image with AI", effect: { imageGeneration: true } },
  { trigger: "/math", label: "Inline Math", description: "Insert a LaTeX inline equation (KaTeX)", effect: { block: "math" } },
  { trigger: "/columns", label: "Columns", description: "Multi-column layout (1–4 columns)", effect: { block: "columns" } },
  { trigger: "/equation", label: "Equation Block", description: "Insert a display-mode LaTeX equation", effect: { block: "equation" } },
  { trigger: "/index", label: "Generate Index", description: "AI generates a book index", effect: { action: "pack.generate_index" } },
  { trigger: "/toc", label: "Table of Contents", description: "Linked TOC built from your headings", effect: { action: "doc.insert_toc" } },
];

export const BLOCK_ALIASES: Readonly<Record<string, string>> = {
  image: "image", img: "image",
  code: "code", codeblock: "code",
  table: "table",
  video: "video", vid: "video",
  math: "math", inline: "math",
  equation: "equation", eq: "equation",
  columns: "columns", cols: "columns", layout: "columns", grid: "columns",
  todo: "tasklist", tasks: "tasklist", tasklist: "tasklist", checklist: "tasklist",
};

/** The block an alias names (case and a leading slash ignored), or undefined. */
export const blockFor = (alias: string): string | undefined => BLOCK_ALIASES[alias.trim().replace(/^\//, "").toLowerCase()];

/** The slash commands whose trigger or label starts with what was typed after "/", or whose block it names ("/img"). */
export function slashMatches(typed: string): SlashCommand[] {
  const q = typed.replace(/^\//, "").toLowerCase();
  const aliased = q ? blockFor(q) : undefined;
  return SLASH_COMMANDS.filter((c) => c.trigger.slice(1).startsWith(q) || c.label.toLowerCase().startsWith(q) || (aliased !== undefined && "block" in c.effect && c.effect.block === aliased));
}

/** The handle operations the contract entries call beyond the common ones. */
export interface DocContractHandle extends CanvasHandle {
  insertContent(content: unknown): void;
  insertBlock(kind: string): void;
  replaceSelection(text: string): void;
}

const isOnlyEmptyParagraph = (blocks: DocJson[]) => blocks.length === 1 && blocks[0].type === "paragraph" && !textOf(blocks[0]).trim();

/** An assistant answer: Markdown blocks at the cursor, else plain paragraphs over the selection. */
export function acceptAnswer(handle: DocContractHandle, answer: string): void {
  let blocks: DocJson[] = [];
  try {
    blocks = markdownToTiptap(answer).content ?? [];
  } catch {
    blocks = [];
  }
  if (blocks.length && !isOnlyEmptyParagraph(blocks)) handle.insertContent(blocks);
  else handle.replaceSelection(answer);
}

const REFINE: Record<string, { lead: string; system: string }> = {
  polish: { lead: "Polish this text:", system: "You are an expert editor. Rewrite the given text to be clearer, more precise, and better phrased. Preserve the author's voice and intent. Return only the improved text — no explanations." },
  summarize: { lead: "Summarize:", system: "Summarize the given text concisely, capturing all key points. Return only the summary." },
  generate: { lead: "Continue writing from:", system: "Generate high-quality content continuing from or expanding on the given text. Match the tone and style exactly." },
  simplify: { lead: "Simplify:", system: "Rewrite the given text at a simpler reading level using plain, accessible language. Return only the simplified text." },
  expand: { lead: "Expand on:", system: "Expand the given text with more detail, examples, and depth. Maintain the same voice and tone." },
};
export const REFINE_SYSTEMS: Readonly<Record<string, string>> = Object.fromEntries(Object.entries(REFINE).map(([k, v]) => [k, v.system]));

export const AUTOFORMAT_LEAD = "Review this document and provide specific, actionable formatting recommendations:";
export const AUTOFORMAT_SYSTEM =
  "You are a professional editor reviewing a document for formatting quality. Analyse the heading hierarchy, paragraph structure, and consistency. Provide concise, specific recommendations.";

const notHandled: ToolPrompt = { handled: false, prompt: "", context: "" };
export const contextOf = (text: string) => `${text.slice(0, 60)}…`;

function selectedText(handle: CanvasHandle): string {
  const s = handle.getSelection() as { text?: unknown } | null;
  return typeof s?.text === "string" ? s.text.trim() : "";
}

/** The prompt of a document tool for callers of the canvas contract. */
export function handleDocTool(toolId: string, handle: CanvasHandle): ToolPrompt {
  if (toolId === "columns" || toolId === "insert-image") {
    (handle as DocContractHandle).insertBlock(toolId === "columns" ? "columns" : "image");
    return { handled: true, prompt: "", context: "" };
  }
  if (toolId === "templates" || toolId === "insert-ai-image") return notHandled;
  if (toolId === "autoformat") {
    return { handled: false, prompt: `${AUTOFORMAT_LEAD}\n\n${handle.getText().slice(0, 3000)}`, context: "whole document", system: AUTOFORMAT_SYSTEM };
  }
  const text = selectedText(handle);
  if (!text) return notHandled;
  if (toolId.startsWith("translate:")) {
    const language = toolId.slice("translate:".length);
    return { handled: false, prompt: `Translate to ${language}:\n\n${text}`, context: contextOf(text), system: `Translate the given text to ${language}. Return only the translation.` };
  }
  const r = REFINE[toolId];
  if (!r) return notHandled;
  return { handled: false, prompt: `${r.lead}\n\n${text}`, context: contextOf(text), system: r.system };
}

// ---- the page summary for the agent

export interface DocManifest { title: string; outline: { level: number; text: string }[]; wordCount: number; tailSnippet: string }

export function buildManifest(content: unknown): DocManifest {
  const doc = isDocument(content) ? (content as DocJson) : { type: "doc", content: [] };
  const outline = extractHeadings(doc).filter((h) => h.level >= 1 && h.level <= 3).map((h) => ({ level: h.level, text: h.text }));
  const paragraphs: string[] = [];
  const walk = (n: DocJson) => {
    if (n.type === "paragraph") paragraphs.push(textOf(n));
    else (n.content ?? []).forEach(walk);
  };
  walk(doc);
  let tail = paragraphs.slice(-3).join("\n");
  if (tail.length > 240) tail = `…${tail.slice(-240)}`;
  return { title: "", outline, wordCount: documentWordCount(doc), tailSnippet: tail };
}

export function renderManifest(m: DocManifest): string {
  const lines = ["# Active document", `  wordCount: ${m.wordCount}`, "  outline:"];
  for (const h of m.outline) lines.push(`${"    ".repeat(h.level)}- ${JSON.stringify(h.text)}`);
  lines.push(`  tail:    ${JSON.stringify(m.tailSnippet)}`);
  return lines.join("\n");
}
