// The document's assistant features over the model seam: the action panel's
// prompts, the inline rewrite, the paste reformatting offer, sentence
// completion, AI Review and the book index. Answers arrive late, so every
// writer re-checks its range against the document before landing.

import type { Editor } from "@tiptap/core";
import { Fragment, Slice } from "@tiptap/pm/model";
import { markdownToTiptap } from "../markdown";
import { textOf, type DocJson } from "../format";
import { repairMarks } from "../schema";
import { cleanRewrite, type TextAdapter } from "./model";
import { contextOf, REFINE_SYSTEMS, AUTOFORMAT_LEAD, AUTOFORMAT_SYSTEM } from "./contract";

export const NO_PROVIDER = "No AI provider configured. Open Settings → AI.";

export async function collect(adapter: TextAdapter, system: string, user: string, maxTokens: number, onPiece?: (soFar: string) => void): Promise<string> {
  let out = "";
  for await (const piece of adapter.complete({ system, messages: [{ role: "user", content: user }], maxTokens })) {
    out += piece;
    onPiece?.(out);
  }
  return out;
}

const reason = (e: unknown) => (e instanceof Error ? e.message : String(e));

// ---- the action panel

const PANEL_LEADS: Record<string, string> = {
  polish: "Polish the following text for clarity, flow, and style:",
  summarize: "Summarize the following:",
  generate: "Continue writing from the following:",
  simplify: "Simplify the following to a plain reading level:",
  expand: "Expand the following with more detail and depth:",
};

export type PanelRequest = { prompt: string; context: string; system?: string } | { error: string };

/** The prompt-runner request of a panel action that asks the model; other actions are run by the editor. */
export function panelPrompt(id: string, selection: string, documentText: string): PanelRequest | null {
  if (id === "autoformat") return { prompt: `${AUTOFORMAT_LEAD}\n\n${documentText.slice(0, 3000)}`, context: "whole document", system: AUTOFORMAT_SYSTEM };
  const translate = id.startsWith("translate:") ? id.slice("translate:".length) : null;
  if (!translate && !PANEL_LEADS[id]) return null;
  if (!selection.trim()) return { error: `Select some text first, then click ${id}.` };
  if (translate) return { prompt: `Translate the following to ${translate}:\n\n${selection}`, context: contextOf(selection), system: `Translate the given text to ${translate}. Return only the translation.` };
  return { prompt: `${PANEL_LEADS[id]}\n\n${selection}`, context: contextOf(selection), system: REFINE_SYSTEMS[id] };
}

// ---- inline rewrite

export const REWRITE_SYSTEM =
  "You are an inline writing assistant. Rewrite the user's selected text according to their instruction. Match the original voice, tone, and formality unless the instruction asks otherwise. Return ONLY the rewritten text — no explanations, no prefixes, no quotes around the result.";

export const rewriteMessage = (instruction: string, text: string) => `Instruction: ${instruction}\n\nSelected text:\n"""\n${text}\n"""`;

export interface Notice { text: string; ms: number }

/** Rewrites a range; the answer lands only if the range still holds the text it was asked about. */
export async function inlineRewrite(editor: Editor, range: { from: number; to: number }, instruction: string, adapter: TextAdapter | null): Promise<Notice> {
  if (!adapter) return { text: NO_PROVIDER, ms: 3500 };
  const original = editor.state.doc.textBetween(range.from, range.to, "\n");
  // The range moves with edits made while the answer is on its way.
  let from = range.from;
  let to = range.to;
  const follow = ({ transaction }: { transaction: import("@tiptap/pm/state").Transaction }) => {
    from = transaction.mapping.map(from, 1);
    to = transaction.mapping.map(to, -1);
  };
  editor.on("transaction", follow);
  let answer: string;
  try {
    answer = cleanRewrite(await collect(adapter, REWRITE_SYSTEM, rewriteMessage(instruction, original), 1024));
  } catch (e) {
    return { text: `AI edit failed: ${reason(e)}`, ms: 3500 };
  } finally {
    editor.off("transaction", follow);
  }
  if (!answer) return { text: "AI returned empty result.", ms: 2500 };
  if (editor.isDestroyed || to <= from || editor.state.doc.textBetween(from, to, "\n") !== original) return { text: "AI edit failed: the text changed while the answer was on its way", ms: 3500 };
  editor.view.dispatch(editor.state.tr.insertText(answer, from, to));
  return { text: "AI edit applied. Cmd-Z to undo.", ms: 2500 };
}

// ---- paste reformatting

const STRUCTURED = /^(#{1,6} |\* |- |\d+\. |```)/m;

/** Whether a plain-text paste earns the reformatting offer: long and without Markdown structure. */
export const offersReformat = (text: string) => text.length >= 240 && !STRUCTURED.test(text);
export const offerBanner = (text: string) => `Auto-format this paste? "${text.slice(0, 100)}…"`;

export const REFORMAT_SYSTEM =
  "You restructure long unstructured prose as clean Markdown. Add a short # title when appropriate, ## sections where the topic shifts, and lists for sequences or enumerations. Keep the original wording. Reply with Markdown only.";

/** Blocks from a model answer read as Markdown, with unsafe values dropped by the schema's rules. */
export function answerBlocks(markdown: string): DocJson[] {
  const doc = repairMarks(markdownToTiptap(markdown)).doc;
  return (doc.content ?? []).filter((b) => !(b.type === "paragraph" && !textOf(b).trim() && !b.content?.length));
}

export async function reformatPaste(editor: Editor, range: { from: number; to: number }, adapter: TextAdapter | null): Promise<Notice> {
  if (!adapter) return { text: NO_PROVIDER, ms: 3500 };
  const size = editor.state.doc.content.size;
  if (range.to > size || range.from >= range.to) return { text: "That pasted block changed — nothing to reformat.", ms: 3000 };
  const original = editor.state.doc.textBetween(range.from, range.to, "\n");
  let answer: string;
  try {
    answer = (await collect(adapter, REFORMAT_SYSTEM, original, 2048)).trim();
  } catch (e) {
    return { text: `Smart-paste failed: ${reason(e)}`, ms: 3500 };
  }
  if (!answer) return { text: "AI returned empty result.", ms: 2500 };
  if (editor.isDestroyed || range.to > editor.state.doc.content.size || editor.state.doc.textBetween(range.from, range.to, "\n") !== original) {
    return { text: "That pasted block changed — nothing to reformat.", ms: 3000 };
  }
  const blocks = answerBlocks(answer);
  if (!blocks.length) return { text: "AI returned empty result.", ms: 2500 };
  const fragment = Fragment.fromJSON(editor.schema, blocks);
  const $from = editor.state.doc.resolve(range.from);
  const $to = editor.state.doc.resolve(range.to);
  const tr = editor.state.tr;
  // Whole blocks are replaced as blocks; a part of a block takes the answer's edges into its text.
  if ($from.parent.isTextblock && $to.parent.isTextblock && $from.parentOffset === 0 && $to.parentOffset === $to.parent.content.size) tr.replaceWith($from.before(), $to.after(), fragment);
  else tr.replace(range.from, range.to, new Slice(fragment, 1, 1));
  editor.view.dispatch(tr.scrollIntoView());
  return { text: "Pasted block reformatted. Cmd-Z to undo.", ms: 3000 };
}

// ---- sentence completion

export const COMPLETION_SYSTEM =
  "You continue the user's prose one sentence at a time, in their tone. Reply with the next sentence only, or with an empty string when the passage is complete or the next move is unclear.";

/** The shown suggestion from an answer: trimmed, one outer straight quote off each end; null below 2 characters. */
export function suggestionOf(answer: string, context: string): string | null {
  let s = answer.trim();
  if (s.startsWith('"')) s = s.slice(1);
  if (s.endsWith('"')) s = s.slice(0, -1);
  s = s.trim();
  if (s.length < 2) return null;
  return /\s$/.test(context) || context === "" ? s : ` ${s}`;
}

export interface Ghost { pos: number; text: string }

/**
 * Asks for the next sentence after 600 ms of quiet at the end of a long enough
 * paragraph, while the user is active in the editor. A newer request drops an
 * older answer.
 */
export class SentenceCompletion {
  private timer: ReturnType<typeof setTimeout> | null = null;
  private seq = 0;
  private lastActivity = -Infinity;
  ghost: Ghost | null = null;

  constructor(
    private editor: Editor,
    private adapter: () => TextAdapter | null,
    private show: (g: Ghost | null) => void,
    private now: () => number = () => Date.now(),
  ) {}

  /** A key press or click in the editor. */
  activity(): void {
    this.lastActivity = this.now();
  }

  /** A selection change or edit: the suggestion goes and the quiet timer restarts. */
  changed(): void {
    this.dismiss();
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (!this.editor.isFocused || this.now() - this.lastActivity > 8000) return;
    this.timer = setTimeout(() => void this.fire(), 600);
  }

  dismiss(): void {
    this.seq++;
    if (this.ghost) {
      this.ghost = null;
      this.show(null);
    }
  }

  /** Tab: the suggestion goes in where it was offered. */
  accept(): boolean {
    const g = this.ghost;
    if (!g) return false;
    this.ghost = null;
    this.show(null);
    this.editor.view.dispatch(this.editor.state.tr.insertText(g.text, g.pos));
    return true;
  }

  stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.seq++;
  }

  private async fire(): Promise<void> {
    this.timer = null;
    const { state } = this.editor;
    const sel = state.selection;
    if (!sel.empty || sel.$from.parent.type.name !== "paragraph" || sel.$from.parentOffset !== sel.$from.parent.content.size) return;
    if (sel.$from.parent.textContent.trim().length < 24) return;
    const adapter = this.adapter();
    if (!adapter) return;
    const pos = sel.from;
    const context = state.doc.textBetween(Math.max(0, pos - 800), pos, "\n");
    const mine = ++this.seq;
    let answer = "";
    try {
      answer = await collect(adapter, COMPLETION_SYSTEM, context, 60);
    } catch {
      return;
    }
    if (mine !== this.seq || this.editor.isDestroyed || this.editor.state.selection.from !== pos) return;
    const text = suggestionOf(answer, context);
    if (!text) return;
    this.ghost = { pos, text };
    this.show(this.ghost);
  }
}

// ---- AI Review

export const REVIEW_AUTHOR = { id: "ai-reviewer", name: "AI Review", color: "#8b5cf6" } as const;
export const REVIEW_SYSTEM =
  'You critique writing for clarity, logic, tone and gaps. Reply only with a JSON array of 5 to 8 objects {"quote": "...", "comment": "..."}, where each quote is an exact passage of 10 to 60 characters copied from the page.';

export function parseReview(answer: string): { quote: string; comment: string }[] | null {
  let t = answer.trim();
  const fence = /^```(?:json)?\s*\n?([\s\S]*?)\n?```$/i.exec(t);
  if (fence) t = fence[1].trim();
  try {
    const v = JSON.parse(t);
    if (!Array.isArray(v)) return null;
    return v
      .filter((x) => x && typeof x.quote === "string" && typeof x.comment === "string")
      .map((x) => ({ quote: x.quote as string, comment: x.comment as string }));
  } catch {
    return null;
  }
}

/** The editor range of the first occurrence of a quote within one text block; empty when not found. */
export function quoteRange(editor: Editor, quote: string): { from: number; to: number } {
  let hit = { from: 0, to: 0 };
  if (!quote) return hit;
  editor.state.doc.descendants((node, pos) => {
    if (hit.to > 0) return false;
    if (!node.isTextblock) return true;
    const text = node.textBetween(0, node.content.size, undefined, "\ufffc");
    const i = text.indexOf(quote);
    if (i >= 0) hit = { from: pos + 1 + i, to: pos + 1 + i + quote.length };
    return false;
  });
  return hit;
}

// ---- the book index

export const INDEX_SYSTEM =
  'You write back-of-book indexes. Reply in Markdown only: a heading "# Index", then alphabetical bullet entries of the form "**Topic** — brief context, Ch.Page references", indented sub-entries where useful, 20 to 40 entries, and "See also:" cross-references.';

export function indexPrompt(pages: { title: string; content: unknown; canvasType?: string }[], bookTitle: string): string | { error: string } {
  const described = pages
    .filter((p) => p.canvasType !== "home")
    .map((p, i) => {
      const blocks = ((p.content as DocJson | null)?.content ?? []) as DocJson[];
      const text = blocks.map((b) => (b.content ?? []).map(textOf).join(" ")).join(" ").trim().slice(0, 500);
      return `Page ${i + 1}: ${JSON.stringify(p.title)}\n  Content preview: ${text || "(empty)"}`;
    });
  if (!described.length) return { error: "No pages found to index." };
  return `Generate a professional book index for the following book structure:\n\n${described.join("\n\n")}\n\nThe book is titled ${JSON.stringify(bookTitle)}.`;
}
