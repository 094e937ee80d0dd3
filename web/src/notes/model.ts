// The notes store: every note, task and reminder the page knows, read by the
// canvas, the views, the tools and the reminder tick. Every change is handed
// to the write-behind (sync.ts), which keeps the core's store in step.

import { create } from "zustand";
import { testSeams } from "../core/testSeams";

export const NOTE_COLORS = ["red", "orange", "yellow", "green", "blue", "purple", "pink"] as const;

export interface NoteDue {
  string: string;
  at?: string;
  hasTime: boolean;
}

export interface NoteSource {
  pluginType: string;
  pageId?: string;
  title?: string;
  snippet?: string;
}

export interface NoteAttachment {
  fileId: string;
  ext: string;
}

/** A rich-text node of the editor's document (ProseMirror JSON). */
export interface DocNode {
  type: string;
  attrs?: Record<string, unknown>;
  content?: DocNode[];
  text?: string;
  marks?: Array<{ type: string; attrs?: Record<string, unknown> }>;
}

export interface NoteItem {
  id: string;
  body?: string;
  content?: DocNode;
  list?: string;
  done?: boolean;
  due?: NoteDue;
  remindAt?: string;
  nextFireAt?: string;
  snoozedTo?: string;
  recurrence?: string;
  source?: NoteSource;
  pinned?: boolean;
  color?: string;
  tags?: string[];
  attachments?: NoteAttachment[];
  createdAt: number;
  updatedAt: number;
  completedAt?: number;
  deletedAt?: number;
}

export type NoteFields = Omit<NoteItem, "id" | "createdAt" | "updatedAt">;

export const INBOX = "inbox";
// What deleting a list answers when it cannot (the canvas, the prompt bar and the tools say the same).
export const INBOX_REFUSAL = "Inbox is the default list, not a folder — it can’t be deleted. Move or delete the notes in it instead.";
export const noSuchList = (list: string) => `There’s no list called “${list}”.`;
export const emptyList = (list: string) => `“${list}” has no notes in it — nothing to delete.`;
export const NEW_NOTE_TITLE = "New Note";
export const EMPTY_NOTE_TITLE = "(empty note)";
export const TRASH_KEEP_MS = 720 * 3_600_000;

// ---- item helpers

const base36 = (n: number) => n.toString(36);

export function newNoteId(now = Date.now()): string {
  let tail = "";
  for (let i = 0; i < 5; i++) tail += base36(Math.floor(Math.random() * 36));
  return `note-${base36(now)}-${tail}`;
}

/** The first non-empty line of the body, trimmed and without a checklist's "[ ] " or "[x] " mark; "" when there is none. */
export function firstLine(body: string | undefined): string {
  // Walked line by line: splitting the whole body would copy every line of it.
  const s = body ?? "";
  for (let from = 0; from <= s.length; ) {
    const nl = s.indexOf("\n", from);
    const end = nl < 0 ? s.length : nl;
    const line = s.slice(from, end).trim();
    if (line) return CHECK_MARK.test(line) ? line.replace(CHECK_MARK, "") || line : line;
    from = end + 1;
  }
  return "";
}

// The text form of a checklist item (see docToText): a title is the item's own words.
const CHECK_MARK = /^\[[ x]\]\s+/;

export const titleOf = (n: Pick<NoteItem, "body">) => firstLine(n.body) || NEW_NOTE_TITLE;
export const listOf = (n: Pick<NoteItem, "list">) => (n.list?.trim() ? n.list.trim().toLowerCase() : INBOX);
export const isTask = (n: NoteItem) => n.done !== undefined;
export const isReminder = (n: NoteItem) => !!(n.remindAt || n.nextFireAt);
export const isActive = (n: NoteItem) => n.deletedAt === undefined;

const timeOf = (iso: string | undefined) => (iso ? Date.parse(iso) : NaN);

/** The alarm that will fire: the snooze target, else the next firing time; NaN when neither parses. */
export function effectiveAlarm(n: NoteItem): number {
  for (const t of [n.snoozedTo, n.nextFireAt]) {
    const ms = timeOf(t);
    if (Number.isFinite(ms)) return ms;
  }
  return NaN;
}

/** "#tag" words of a text: lower-case, unique, in order. */
export function tagsOf(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/(?:^|[^\p{L}\p{N}_&/#])#([\p{L}\p{N}_][\p{L}\p{N}_-]*)/gu)) {
    const t = m[1].toLowerCase();
    if (!out.includes(t)) out.push(t);
  }
  return out;
}

// ---- document ↔ text

function inlineText(nodes: DocNode[] | undefined): string {
  let s = "";
  for (const n of nodes ?? []) {
    if (n.type === "text") s += n.text ?? "";
    else if (n.type === "hardBreak") s += "\n";
    else if (n.content) s += inlineText(n.content);
  }
  return s;
}

function blockLines(node: DocNode, out: string[]): void {
  switch (node.type) {
    case "paragraph":
    case "heading":
      out.push(inlineText(node.content));
      return;
    case "taskItem": {
      const inner: string[] = [];
      for (const c of node.content ?? []) blockLines(c, inner);
      const [head = "", ...rest] = inner;
      out.push(`${node.attrs?.checked ? "[x] " : "[ ] "}${head}`, ...rest);
      return;
    }
    case "image":
    case "horizontalRule":
      return;
    default:
      for (const c of node.content ?? []) blockLines(c, out);
  }
}

/** The document as plain text: one line per paragraph, heading or item. */
export function docToText(doc: DocNode | undefined): string {
  if (!doc) return "";
  const lines: string[] = [];
  for (const c of doc.content ?? []) blockLines(c, lines);
  return lines.join("\n");
}

/** Plain text as a document: one paragraph per line, empty lines as empty paragraphs. */
export function textToDoc(text: string): DocNode {
  return {
    type: "doc",
    content: text.split("\n").map((line) => (line ? { type: "paragraph", content: [{ type: "text", text: line }] } : { type: "paragraph" })),
  };
}

/** The note files its images refer to. */
export function attachmentsOf(doc: DocNode | undefined): NoteAttachment[] {
  const out: NoteAttachment[] = [];
  const walk = (n: DocNode) => {
    if (n.type === "image" && typeof n.attrs?.fileId === "string" && typeof n.attrs?.ext === "string") {
      if (!out.some((a) => a.fileId === n.attrs!.fileId)) out.push({ fileId: n.attrs.fileId, ext: n.attrs.ext });
    }
    for (const c of n.content ?? []) walk(c);
  };
  if (doc) walk(doc);
  return out;
}

// ---- the store

/** Where the store hands each change: the write-behind installs itself here. */
export interface NotesSink {
  write(id: string): void;
  remove(id: string): void;
  /** Deletes the image files of a purged item. */
  dropFiles(files: NoteAttachment[]): void;
  activeList(name: string): void;
}

const quietSink: NotesSink = { write: () => {}, remove: () => {}, dropFiles: () => {}, activeList: () => {} };
let sink: NotesSink = quietSink;
export function setNotesSink(s: NotesSink | null): void {
  sink = s ?? quietSink;
}

interface NotesState {
  items: NoteItem[];
  hydrated: boolean;
  activeList: string;
  pendingSelectId: string | null;
}

export const useNotes = create<NotesState>()(() => ({ items: [], hydrated: false, activeList: INBOX, pendingSelectId: null }));

const get = () => useNotes.getState();
const setItems = (items: NoteItem[]) => useNotes.setState({ items });

let clock: () => number = () => Date.now();
/** The store's clock (tests move it). */
function setNotesClock(c: (() => number) | null): void {
  clock = c ?? (() => Date.now());
}

// Search reads every body lower-cased; items are replaced, never changed in
// place, so each item's lower-cased texts are made once, the first time a
// search reads them, and kept beside it. Loading the store makes none of them:
// most loads are never searched.
export interface LoweredNote {
  title: string;
  tags: string[];
  body: string;
}
const lowered = new WeakMap<NoteItem, LoweredNote>();
function lowerNow(n: NoteItem): LoweredNote {
  const body = (n.body ?? "").toLowerCase();
  const l = { title: firstLine(body), tags: n.tags ? n.tags.map((t) => t.toLowerCase()) : [], body };
  lowered.set(n, l);
  return l;
}
/** The item's body, title and tags lower-cased. */
export const loweredOf = (n: NoteItem): LoweredNote => lowered.get(n) ?? lowerNow(n);

// The items tidyItem made, which the load takes as they are.
const tidied = new WeakSet<NoteItem>();

const isColor = (c: unknown) => typeof c === "string" && (NOTE_COLORS as readonly string[]).includes(c);

/**
 * Drops undefined and null fields and the ones kept only when set; with
 * `fields`, only those are read (a stored row's columns).
 */
export function tidyItem(n: NoteItem, fields?: readonly string[]): NoteItem {
  // Built afresh rather than pruned with `delete`, which leaves objects slow to read.
  const out = {} as Record<string, unknown>;
  for (const k of fields ?? Object.keys(n)) {
    const v = (n as unknown as Record<string, unknown>)[k];
    if (v === undefined || v === null) continue;
    switch (k) {
      case "pinned":
        if (v !== true) continue;
        break;
      case "color":
        if (!isColor(v)) continue;
        break;
      case "tags":
      case "attachments":
        if (Array.isArray(v) && !v.length) continue;
        break;
      case "list": {
        if (typeof v !== "string") break;
        const list = v.trim().toLowerCase();
        if (!list) continue;
        out.list = list;
        continue;
      }
    }
    out[k] = v;
  }
  const item = out as unknown as NoteItem;
  tidied.add(item);
  return item;
}

export const allItems = () => get().items;
export const byId = (id: string) => get().items.find((n) => n.id === id);
export const active = () => get().items.filter(isActive);
export const trashed = () => get().items.filter((n) => !isActive(n)).sort((a, b) => (b.deletedAt ?? 0) - (a.deletedAt ?? 0));

export function add(fields: NoteFields = {}): NoteItem {
  const now = clock();
  const item = tidyItem({ ...fields, id: newNoteId(now), createdAt: now, updatedAt: now });
  setItems([...get().items, item]);
  sink.write(item.id);
  return item;
}

export function update(id: string, patch: Partial<NoteFields>): NoteItem | undefined {
  const before = byId(id);
  if (!before) return undefined;
  const next: NoteItem = { ...before, ...patch, updatedAt: clock() };
  // A new firing time without a snooze of its own replaces the snooze.
  if ("nextFireAt" in patch && patch.nextFireAt !== undefined && !("snoozedTo" in patch)) delete next.snoozedTo;
  if ("done" in patch) {
    if (patch.done === true && before.done !== true) next.completedAt = clock();
    if (patch.done !== true) delete next.completedAt;
  }
  const item = tidyItem(next);
  setItems(get().items.map((n) => (n.id === id ? item : n)));
  sink.write(id);
  return item;
}

/** Hard delete, files left alone (Undo of a fresh capture). */
export function remove(id: string): void {
  if (!byId(id)) return;
  setItems(get().items.filter((n) => n.id !== id));
  sink.remove(id);
}

export function saveContent(id: string, doc: DocNode): NoteItem | undefined {
  const body = docToText(doc);
  return update(id, { content: doc, body, tags: tagsOf(body), attachments: attachmentsOf(doc) });
}

export const setPinned = (id: string, pinned: boolean) => update(id, { pinned: pinned || undefined });
export const setColor = (id: string, color: string) => update(id, { color: color === "default" ? undefined : color });
export const trash = (id: string) => update(id, { deletedAt: clock() });
export const restoreFromTrash = (id: string) => update(id, { deletedAt: undefined });

export function purge(id: string): void {
  const item = byId(id);
  if (!item) return;
  setItems(get().items.filter((n) => n.id !== id));
  sink.remove(id);
  if (item.attachments?.length) sink.dropFiles(item.attachments);
}

/** Hard-deletes what has sat in Recently Deleted longer than 30 days; answers the count. */
export function purgeExpired(now = clock()): number {
  const old = get().items.filter((n) => n.deletedAt !== undefined && now - n.deletedAt > TRASH_KEEP_MS);
  for (const n of old) purge(n.id);
  return old.length;
}

export const clearAlarm = (id: string) => update(id, { nextFireAt: undefined, snoozedTo: undefined });
export const clearReminder = (id: string) => update(id, { remindAt: undefined, nextFireAt: undefined, snoozedTo: undefined, due: undefined });
export const snooze = (id: string, iso: string) => update(id, { snoozedTo: iso });

export function requestSelect(id: string | null): void {
  useNotes.setState({ pendingSelectId: id });
}

export function setActiveList(name: string): void {
  const list = name.trim().toLowerCase() || INBOX;
  useNotes.setState({ activeList: list });
  sink.activeList(list);
}

/** The loaded items merged with what is already in memory; marks the store hydrated. */
export function hydrate(loaded: readonly NoteItem[], activeList?: string | null): void {
  const before = get().items;
  // Mostly the store is empty here (the start-up load), and nothing needs keeping.
  let extra: NoteItem[] = [];
  if (before.length) {
    const ids = new Set(loaded.map((n) => n.id));
    extra = before.filter((n) => !ids.has(n.id));
  }
  useNotes.setState({
    // Items read through the repository are tidy already.
    items: [...loaded.map((n) => (tidied.has(n) ? n : tidyItem(n))), ...extra],
    hydrated: true,
    ...(activeList && activeList.trim() ? { activeList: activeList.trim().toLowerCase() } : {}),
  });
}

/** Names of the lists that hold active items, inbox first then by name. */
export function listNames(extra: readonly string[] = [], items: readonly NoteItem[] = active()): string[] {
  const names = new Set<string>([INBOX, ...extra.map((e) => e.trim().toLowerCase()).filter(Boolean)]);
  for (const n of items) names.add(listOf(n));
  return [INBOX, ...[...names].filter((n) => n !== INBOX).sort()];
}

function _resetNotesForTests(): void {
  useNotes.setState({ items: [], hydrated: false, activeList: INBOX, pendingSelectId: null });
  sink = quietSink;
  clock = () => Date.now();
}

// What tests may reset or replace here; they take it from ./model.test-support.
declare global {
  interface HalmTestSeams {
    "notes/model": { _resetNotesForTests: typeof _resetNotesForTests; setNotesClock: typeof setNotesClock };
  }
}
testSeams("notes/model", { _resetNotesForTests, setNotesClock });
