// The notes repository: the core's notes store inside the shell, two
// local-storage keys outside it (a page opened in a plain browser).

import { notesBulkUpsert, notesDelete, notesList, notesMetaGet, notesMetaSet, notesSearch, notesUpsert, type NoteRow } from "../commands/search";
import { isShell } from "../core/shell";
import { localGetJson, localSet } from "../core/storage/local";
import { tidyItem, type NoteItem } from "./model";

export interface NotesRepo {
  list(): Promise<NoteItem[]>;
  upsert(item: NoteItem): Promise<void>;
  bulkUpsert(items: NoteItem[]): Promise<number>;
  remove(id: string): Promise<void>;
  search(text: string): Promise<string[]>;
  metaGet(key: string): Promise<string | null>;
  metaSet(key: string, value: string): Promise<void>;
}

export const REPO_KEY = "halm.notes.repo";
export const META_KEY = "halm.notes.meta";

const ROW_FIELDS = [
  "id", "body", "list", "done", "content", "due", "remindAt", "nextFireAt", "snoozedTo", "recurrence", "source",
  "pinned", "color", "tags", "attachments", "createdAt", "updatedAt", "completedAt", "deletedAt",
] as const;

export function toRow(n: NoteItem): NoteRow {
  const row = {} as Record<string, unknown>;
  for (const k of ROW_FIELDS) row[k] = (n as unknown as Record<string, unknown>)[k] ?? null;
  return row as unknown as NoteRow;
}

/** A stored row as an item: null fields are dropped. */
export function fromRow(r: NoteRow | Record<string, unknown>): NoteItem {
  const item = tidyItem(r as unknown as NoteItem, ROW_FIELDS);
  if (typeof item.updatedAt !== "number") item.updatedAt = item.createdAt;
  return item;
}

export const shellRepo: NotesRepo = {
  list: async () => (await notesList()).map(fromRow),
  upsert: async (item) => void (await notesUpsert(toRow(item))),
  bulkUpsert: (items) => notesBulkUpsert(items.map(toRow)),
  remove: async (id) => void (await notesDelete(id)),
  search: (text) => notesSearch(text),
  metaGet: (key) => notesMetaGet(key),
  metaSet: async (key, value) => void (await notesMetaSet(key, value)),
};

function writeKey(key: string, value: unknown): void {
  if (!localSet(key, JSON.stringify(value))) throw new Error(`local storage refused ${key}`);
}

const readItems = () => localGetJson<NoteItem[]>(REPO_KEY, []);
const readMeta = () => localGetJson<Record<string, string>>(META_KEY, {});

export const localRepo: NotesRepo = {
  list: async () => readItems().map((n) => fromRow(n as unknown as Record<string, unknown>)),
  upsert: async (item) => writeKey(REPO_KEY, [...readItems().filter((n) => n.id !== item.id), item]),
  bulkUpsert: async (items) => {
    const ids = new Set(items.map((n) => n.id));
    writeKey(REPO_KEY, [...readItems().filter((n) => !ids.has(n.id)), ...items]);
    return items.length;
  },
  remove: async (id) => writeKey(REPO_KEY, readItems().filter((n) => n.id !== id)),
  search: async (text) => {
    const q = text.toLowerCase();
    return readItems()
      .filter((n) => (n.body ?? "").toLowerCase().includes(q))
      .map((n) => n.id);
  },
  metaGet: async (key) => readMeta()[key] ?? null,
  metaSet: async (key, value) => writeKey(META_KEY, { ...readMeta(), [key]: value }),
};

export const defaultRepo = (): NotesRepo => (isShell() ? shellRepo : localRepo);
