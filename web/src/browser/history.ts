// The visit history of tab views: "halm:browser-history", store "visits".
// Private tabs and the blank page are never written; past 5,000 visits the
// oldest go.

import { openDB, type IDBPDatabase } from "idb";
import { BLANK, type BrowserTab } from "./model";
import { testSeams } from "../core/testSeams";

export const HISTORY_DB = "halm:browser-history";
export const HISTORY_CAP = 5000;

export interface Visit {
  id?: number;
  tabId: string;
  url: string;
  title: string;
  visitedAt: number;
}

let db: Promise<IDBPDatabase> | null = null;

function open(): Promise<IDBPDatabase> {
  db ??= openDB(HISTORY_DB, 1, {
    upgrade(d) {
      const s = d.createObjectStore("visits", { keyPath: "id", autoIncrement: true });
      s.createIndex("byVisitedAt", "visitedAt");
      s.createIndex("byUrl", "url");
    },
  });
  return db;
}

/** Closes the database (tests start each case on a fresh one). */
async function closeHistory(): Promise<void> {
  const d = db;
  db = null;
  if (d) (await d).close();
}

export async function recordVisit(tab: Pick<BrowserTab, "id" | "privacy">, url: string, title: string, now = Date.now()): Promise<boolean> {
  if (tab.privacy === "private" || url === BLANK || !/^https?:\/\//i.test(url)) return false;
  const d = await open();
  const tx = d.transaction("visits", "readwrite");
  await tx.store.add({ tabId: tab.id, url, title, visitedAt: now });
  let extra = (await tx.store.count()) - HISTORY_CAP;
  if (extra > 0) {
    let cur = await tx.store.index("byVisitedAt").openCursor();
    while (cur && extra > 0) {
      await cur.delete();
      extra--;
      cur = await cur.continue();
    }
  }
  await tx.done;
  return true;
}

export interface VisitQuery {
  limit?: number;
  sinceMs?: number;
  oldestFirst?: boolean;
  /** A case-insensitive part of the URL or the title. */
  text?: string;
}

export async function readVisits(q: VisitQuery = {}): Promise<Visit[]> {
  const d = await open();
  const limit = q.limit ?? 100;
  const needle = q.text?.toLowerCase();
  const out: Visit[] = [];
  const range = q.sinceMs !== undefined ? IDBKeyRange.lowerBound(q.sinceMs) : undefined;
  let cur = await d.transaction("visits").store.index("byVisitedAt").openCursor(range, q.oldestFirst ? "next" : "prev");
  while (cur && out.length < limit) {
    const v = cur.value as Visit;
    if (!needle || v.url.toLowerCase().includes(needle) || v.title.toLowerCase().includes(needle)) out.push(v);
    cur = await cur.continue();
  }
  return out;
}

// What tests take from here; they import it from ./history.test-support.
declare global {
  interface HalmTestSeams {
    "browser/history": { closeHistory: typeof closeHistory };
  }
}
testSeams("browser/history", { closeHistory });
