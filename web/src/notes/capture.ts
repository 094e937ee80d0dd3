// The capture grammar: a prompt such as "remind me to submit expenses friday
// 4pm" or "add milk to the shopping list" read into the item it asks for.

import { parseWhen, splitQuickAdd, whenText } from "../calendar";
import { add, listNames, type NoteDue, type NoteItem, type NoteSource } from "./model";

export type CaptureKind = "note" | "task" | "reminder";

export interface Capture {
  kind: CaptureKind;
  body: string;
  list?: string;
  due?: NoteDue;
  remindAt?: string;
}

const NOUN = String.raw`(notes?|tasks?|reminders?|to-dos?|todos?|jots?)`;
const LEAD_IN = String.raw`(?:(?:containing|contains|comprising|consisting of|with the text|content|body|words|that says|which says|that reads|saying|about|for|to)\b\s*|:\s*)?`;

const KIND_RULES: ReadonlyArray<{ re: RegExp; kind: (m: RegExpExecArray) => CaptureKind }> = [
  { re: /^remind\s+me\b(?:\s+to\b)?\s*(.*)$/is, kind: () => "reminder" },
  { re: /^set\s+(?:(?:a|an|the)\s+)?reminders?\b(?:\s+to\b)?\s*(.*)$/is, kind: () => "reminder" },
  {
    re: new RegExp(String.raw`^(?:add|new|capture)\s+(?:(?:a|an|the|my|some|new)\s+)?${NOUN}\b\s*${LEAD_IN}(.*)$`, "is"),
    kind: (m) => (/^reminder/i.test(m[1]) ? "reminder" : /^(?:task|to)/i.test(m[1]) ? "task" : "note"),
  },
  { re: /^(?:todos?|tasks?)\b\s*:?\s*(.*)$/is, kind: () => "task" },
  { re: /^(?:notes?|jot)\b(?:\s+down\b)?\s*:?\s*(.*)$/is, kind: () => "note" },
  { re: /^(?:add|new|capture)\b\s*(.*)$/is, kind: () => "note" },
];

const NAME = String.raw`[\p{L}\p{N}_'&-]+`;
const NAMED_LIST = new RegExp(String.raw`\s+(?:to|in|on)\s+(?:(?:the|my)\s+)?(${NAME}(?:\s+${NAME})?)\s+list$`, "iu");
const KNOWN_LIST = new RegExp(String.raw`\s+(?:to|in)\s+(?:(?:the|my)\s+)?(${NAME})$`, "iu");

const unquote = (s: string) => s.trim().replace(/^["'“”‘’]+|["'“”‘’]+$/g, "").trim();

/** Reads a capture text; `knownLists` decides whether "to groceries" names a list. */
export function parseCapture(text: string, now: Date = new Date(), knownLists: readonly string[] = listNames()): Capture {
  const whole = text.trim();
  let kind: CaptureKind = "note";
  let tail = whole;
  for (const r of KIND_RULES) {
    const m = r.re.exec(whole);
    if (!m) continue;
    kind = r.kind(m);
    tail = m[m.length - 1].trim();
    break;
  }
  let rest = tail;
  let list: string | undefined;
  const named = NAMED_LIST.exec(rest);
  if (named) {
    list = named[1].toLowerCase();
    rest = rest.slice(0, named.index);
  } else {
    const known = KNOWN_LIST.exec(rest);
    const lists = new Set(knownLists.map((l) => l.toLowerCase()));
    if (known && lists.has(known[1].toLowerCase())) {
      list = known[1].toLowerCase();
      rest = rest.slice(0, known.index);
    }
  }
  const out: Capture = { kind, body: rest.trim() };
  if (list) out.list = list;
  const split = splitQuickAdd(rest, now);
  const w = split.whenText ? parseWhen(split.whenText, now) : null;
  if (w) {
    out.due = { string: split.whenText, at: w.start.toISOString(), hasTime: w.hasExplicitTime };
    if (kind === "reminder") out.remindAt = w.start.toISOString();
    out.body = split.title;
  } else if (kind === "reminder") {
    out.due = { string: rest.trim() || tail, hasTime: false };
  }
  out.body = unquote(out.body) || unquote(tail) || whole;
  return out;
}

/** "list: shopping · remind Friday, March 13, 4:00 PM". */
export function interpretation(c: Pick<Capture, "list" | "due" | "remindAt">): string {
  const parts: string[] = [];
  if (c.list) parts.push(`list: ${c.list}`);
  if (c.remindAt) parts.push(`remind ${whenText(new Date(c.remindAt))}`);
  else if (c.due?.at) {
    const d = new Date(c.due.at);
    parts.push(c.due.hasTime ? `due ${whenText(d)}` : `due ${whenText(d).replace(/, [^,]*$/, "")}`);
  } else if (c.due?.string) parts.push(`due "${c.due.string}" (unparsed)`);
  return parts.join(" · ");
}

/** A capture with the caller's kind and list laid over it; a reminder without alarm takes its due time. */
export function applyOverrides(c: Capture, kind?: string, list?: string): Capture {
  const out: Capture = { ...c };
  if (kind === "note" || kind === "task" || kind === "reminder") out.kind = kind;
  if (list && list.trim()) out.list = list.trim().toLowerCase();
  if (out.kind === "reminder" && !out.remindAt && out.due?.at) out.remindAt = out.due.at;
  if (out.kind !== "reminder") delete out.remindAt;
  return out;
}

/** Saves a capture as an item. */
export function addCaptured(c: Capture, source?: NoteSource): NoteItem {
  return add({
    body: c.body,
    ...(c.list ? { list: c.list } : {}),
    ...(c.kind === "task" ? { done: false } : {}),
    ...(c.due ? { due: c.due } : {}),
    ...(c.kind === "reminder" && c.remindAt ? { remindAt: c.remindAt, nextFireAt: c.remindAt } : {}),
    ...(source ? { source: { ...source, ...(source.snippet ? { snippet: source.snippet.slice(0, 300) } : {}) } } : {}),
  });
}

/** A capture whose words point at what is on screen ("save this", "note about the current email"). */
export function refersToContext(body: string): boolean {
  const b = body.trim().toLowerCase();
  return (
    /^(?:about\s+)?(?:this|these|that|those)[.!]?$/.test(b) ||
    /\b(?:this|these|that|those|the current)\s+(?:emails?|docs?|documents?|pages?|threads?|messages?|paragraphs?|sections?|selections?|canvas|sheets?|slides?|decks?)\b/.test(b) ||
    /\bthe\s+(?:selected|selection)\b/.test(b)
  );
}

const PREFILL_HEAD = /^(?:add|note|jot(?:\s+down)?|capture|save|remember|make|create|write)\s+(?:(?:a|an|the)\s+)?(?:new\s+)?(?:note|task|reminder|item)?\s*(?:(?:that|about|to|down)\b|:)?\s*/i;
const PREFILL_TAIL = /\s*(?:in)?to\s+(?:my\s+)?(?:the\s+)?(?:\w+\s+)?(?:notes|lists)\s*$/i;
const BARE_OPEN = /^(?:open|show|view|list|go to)\s+my\s+(?:notes|tasks|reminders|lists)[.!]?$/i;

/** The body the notes record form opens with: an explicit body, else the selection, else the prompt's own words. */
export function recordPrefill(prompt: string, selection = "", body?: string): string {
  if (body && body.trim()) return body.trim();
  if (selection.trim()) return selection.trim();
  const p = prompt.trim();
  if (!p || BARE_OPEN.test(p)) return "";
  return p.replace(PREFILL_HEAD, "").replace(PREFILL_TAIL, "").trim();
}

/** Where a capture came from: the page on screen, with the first 200 characters of its selection or text. */
export function sourceOf(page: { pluginType: string; pageId?: string; title?: string; text?: string } | null): NoteSource | undefined {
  if (!page) return undefined;
  return {
    pluginType: page.pluginType,
    ...(page.pageId ? { pageId: page.pageId } : {}),
    ...(page.title ? { title: page.title } : {}),
    ...(page.text ? { snippet: page.text.slice(0, 200) } : {}),
  };
}
