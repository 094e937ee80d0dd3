// Finding an item by a fragment of its title, for the tools and the prompt
// actions: one candidate is a match, several are ambiguous, and nothing is
// ever guessed.

import { active, firstLine, INBOX, isTask, listNames, listOf, type NoteItem } from "./model";

export type FindMode = "reopen" | "any" | "done";
export type Found = { kind: "match"; item: NoteItem } | { kind: "ambiguous"; items: NoteItem[] } | { kind: "none" };

export function findNoteByTitle(fragment: string, mode: FindMode): Found {
  const f = fragment.trim().toLowerCase();
  if (!f) return { kind: "none" };
  const hits = active().filter((n) => firstLine(n.body).toLowerCase().includes(f));
  let pool: NoteItem[];
  if (mode === "reopen") pool = hits.filter((n) => isTask(n) && n.done === true);
  else if (mode === "any") pool = hits;
  else {
    const open = hits.filter((n) => isTask(n) && n.done !== true);
    pool = open.length ? open : hits;
  }
  if (pool.length === 1) return { kind: "match", item: pool[0] };
  return pool.length ? { kind: "ambiguous", items: pool } : { kind: "none" };
}

/** An existing list by its name, else by adding or dropping a trailing "s" when exactly one list fits. */
export function matchList(name: string): string | null {
  const want = name.trim().toLowerCase();
  if (!want) return null;
  const lists = listNames().filter((l) => l === INBOX || active().some((n) => listOf(n) === l));
  if (lists.includes(want)) return want;
  const near = lists.filter((l) => l === `${want}s` || (want.endsWith("s") && l === want.slice(0, -1)));
  return near.length === 1 ? near[0] : null;
}

/** The ids a list delete acts on: the list's active items, sorted. */
export const planOf = (list: string) =>
  active()
    .filter((n) => listOf(n) === list)
    .map((n) => n.id)
    .sort();
