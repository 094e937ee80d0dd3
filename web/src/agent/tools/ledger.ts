// The irreversible-act ledger: one journal entry per act, keyed by what the
// act is and the slot it runs in, so a retried run or a repeated call never
// performs the same send or delete twice. Reads fail closed.

import { isShell } from "../../core/shell";
import * as journal from "../../commands/journal";

export const ACT_LEDGER_NS = "irreversible-acts";

/** JSON with object keys sorted at every level. */
export function canonicalJson(v: unknown): string {
  if (v === null || typeof v !== "object") return JSON.stringify(v) ?? "null";
  if (Array.isArray(v)) return `[${v.map((x) => (x === undefined ? "null" : canonicalJson(x))).join(",")}]`;
  const o = v as Record<string, unknown>;
  const keys = Object.keys(o).filter((k) => o[k] !== undefined).sort();
  return `{${keys.map((k) => `${JSON.stringify(k)}:${canonicalJson(o[k])}`).join(",")}}`;
}

/** A 53-bit hash of a text (two 32-bit multiply-xor lanes over its UTF-16 units). */
export function hash53(text: string, seed = 0): number {
  let h1 = 0xdeadbeef ^ seed;
  let h2 = 0x41c6ce57 ^ seed;
  for (let i = 0; i < text.length; i++) {
    const ch = text.charCodeAt(i);
    h1 = Math.imul(h1 ^ ch, 2654435761);
    h2 = Math.imul(h2 ^ ch, 1597334677);
  }
  h1 = Math.imul(h1 ^ (h1 >>> 16), 2246822507) ^ Math.imul(h2 ^ (h2 >>> 13), 3266489909);
  h2 = Math.imul(h2 ^ (h2 >>> 16), 2246822507) ^ Math.imul(h1 ^ (h1 >>> 13), 3266489909);
  return 4294967296 * (2097151 & h2) + (h1 >>> 0);
}

/** The idempotency key of an act: "<name> <canonical input> <slot>" hashed, in base 36. */
export const actKey = (name: string, input: unknown, slot: string) => hash53(`${name} ${canonicalJson(input)} ${slot}`).toString(36);

export type LedgerState = "absent" | "open" | "done" | "failed" | "unreadable";

export interface ActLedger {
  read(key: string): Promise<LedgerState>;
  open(key: string, meta: Record<string, unknown>, tag: string | null): Promise<void>;
  close(key: string, status: "done" | "failed", result: unknown): Promise<void>;
}

/** The ledger in the core's journal; outside the shell there is nothing to read. */
export const journalActLedger: ActLedger = {
  async read(key) {
    if (!isShell()) return "absent";
    try {
      const got = await journal.journalGet(ACT_LEDGER_NS, key);
      if (!got) return "absent";
      const s = got.entry.status;
      return s === "done" || s === "failed" ? s : "open";
    } catch (e) {
      console.warn("[irreversibleLedger] ledger READ failed — failing CLOSED (refusing the act):", e instanceof Error ? e.message : String(e));
      return "unreadable";
    }
  },
  async open(key, meta, tag) {
    if (!isShell()) return;
    try {
      await journal.journalOpen(ACT_LEDGER_NS, key, tag, JSON.stringify(meta));
    } catch (e) {
      console.warn("[irreversibleLedger] open failed:", e instanceof Error ? e.message : String(e));
    }
  },
  async close(key, status, result) {
    if (!isShell()) return;
    try {
      await journal.journalClose(ACT_LEDGER_NS, key, status, JSON.stringify(result ?? null));
    } catch (e) {
      console.warn("[irreversibleLedger] close failed:", e instanceof Error ? e.message : String(e));
    }
  },
};

/** A ledger in memory (background runs outside the shell, tests). */
export function memoryActLedger(): ActLedger & { entries: Map<string, { status: string; meta: Record<string, unknown>; tag: string | null }> } {
  const entries = new Map<string, { status: string; meta: Record<string, unknown>; tag: string | null }>();
  return {
    entries,
    async read(key) {
      const e = entries.get(key);
      return !e ? "absent" : e.status === "done" || e.status === "failed" ? (e.status as LedgerState) : "open";
    },
    async open(key, meta, tag) {
      entries.set(key, { status: "open", meta, tag });
    },
    async close(key, status) {
      const e = entries.get(key);
      if (e) e.status = status;
    },
  };
}
