// The journal client of one namespace. Journal records never stop a run: a
// failing call is logged and answers null (an empty list for the lists), and
// outside the shell every call answers null.

import { isShell } from "../core/shell";
import * as j from "../commands/journal";
import type { JournalBlobRefWire, JournalBlobWire, JournalEntryWire, JournalEventWire } from "../commands/journal";

export type JournalNamespace = "agent-run" | "irreversible-acts" | "continuation";

/** JSON text of a value; "null" when it cannot be serialised. */
export function jsonOrNull(value: unknown): string {
  try {
    const text = JSON.stringify(value);
    return text === undefined ? "null" : text;
  } catch {
    return "null";
  }
}

export type StrictBlob =
  | { kind: "ok"; blob: JournalBlobWire }
  | { kind: "absent" }
  | { kind: "corrupt"; error: string }
  | { kind: "read-error"; error: string };

export interface JournalClient {
  readonly ns: JournalNamespace;
  open(id: string, meta: unknown, tag: string | null): Promise<null>;
  append(id: string, kind: string, payload: unknown): Promise<number | null>;
  close(id: string, status: string, result: unknown): Promise<null>;
  refinish(id: string, status: string, result: unknown): Promise<null>;
  listOpen(): Promise<JournalEntryWire[]>;
  get(id: string): Promise<{ entry: JournalEntryWire; events: JournalEventWire[] } | null>;
  recent(limit: number): Promise<JournalEntryWire[]>;
  putBlob(schemaVersion: number, content: string): Promise<JournalBlobRefWire | null>;
  putRefEvent(
    id: string,
    kind: string,
    schemaVersion: number,
    content: string,
    extra: unknown,
  ): Promise<{ seq: number; ref: JournalBlobRefWire } | null>;
  getBlob(hash: string, expectedSchemaVersion: number | null): Promise<JournalBlobWire | null>;
  getBlobStrict(hash: string, expectedSchemaVersion: number | null): Promise<StrictBlob>;
}

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export function journalClient(ns: JournalNamespace): JournalClient {
  async function call<T>(command: string, fallback: T, run: () => Promise<T>): Promise<T> {
    if (!isShell()) return fallback;
    try {
      return await run();
    } catch (e) {
      console.warn(`[journal] ${command} failed (continuing unjournaled):`, errorText(e));
      return fallback;
    }
  }
  return {
    ns,
    open: (id, meta, tag) => call("journal_open", null, () => j.journalOpen(ns, id, tag, jsonOrNull(meta))),
    append: (id, kind, payload) => call("journal_append", null, () => j.journalAppend(ns, id, kind, jsonOrNull(payload))),
    close: (id, status, result) => call("journal_close", null, () => j.journalClose(ns, id, status, jsonOrNull(result))),
    refinish: (id, status, result) =>
      call("journal_refinish", null, () => j.journalRefinish(ns, id, status, jsonOrNull(result))),
    listOpen: () => call("journal_list_open", [] as JournalEntryWire[], () => j.journalListOpen(ns)),
    get: (id) => call("journal_get", null, () => j.journalGet(ns, id)),
    recent: (limit) => call("journal_recent", [] as JournalEntryWire[], () => j.journalRecent(ns, limit)),
    putBlob: (schemaVersion, content) => call("journal_blob_put", null, () => j.journalBlobPut(ns, schemaVersion, content)),
    putRefEvent: (id, kind, schemaVersion, content, extra) =>
      call("journal_put_ref_event", null, () => j.journalPutRefEvent(ns, id, kind, schemaVersion, content, jsonOrNull(extra))),
    getBlob: (hash, expected) => call("journal_blob_get", null, () => j.journalBlobGet(ns, hash, expected)),
    async getBlobStrict(hash, expected) {
      if (!isShell()) return { kind: "absent" };
      try {
        const blob = await j.journalBlobGet(ns, hash, expected);
        return blob ? { kind: "ok", blob } : { kind: "absent" };
      } catch (e) {
        const error = errorText(e);
        return error.includes("refusing") ? { kind: "corrupt", error } : { kind: "read-error", error };
      }
    },
  };
}
