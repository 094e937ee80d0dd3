import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, settle, type FakeShell } from "../test/fakeShell";
import { journalTyping, typingStored, unstoredTyping } from "./typingJournal";

const TYPING_NS = "notes-typing";

// The journal's entries as the core keeps them: an open entry's meta is replaced, a closed one stays closed.
let entries: Map<string, { status: string; meta: string }>;
let shell: FakeShell;
let release: (() => void) | null;

beforeEach(() => {
  entries = new Map();
  release = null;
  shell = installFakeShell({
    journal_open: async (a) => {
      if (release === null) await new Promise<void>((r) => (release = r));
      const e = entries.get(a.id as string);
      if (!e) entries.set(a.id as string, { status: "open", meta: a.meta as string });
      else if (e.status === "open") e.meta = a.meta as string;
      return null;
    },
    journal_close: (a) => {
      const e = entries.get(a.id as string);
      if (e?.status === "open") e.status = a.status as string;
      return null;
    },
    journal_list_open: (a) =>
      a.ns === TYPING_NS ? [...entries].filter(([, e]) => e.status === "open").map(([id, e]) => ({ ns: TYPING_NS, id, status: "open", tag: null, meta: e.meta, result: null, sessionId: null, createdMs: 0, updatedMs: 0 })) : [],
  });
});
afterEach(() => shell.remove());

const doc = (text: string) => ({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] });

describe("the typing journal of notes", () => {
  it("keeps the newest content of a stretch while a write is on the wire, and closes it once stored", async () => {
    journalTyping("n1", doc("P"), 1);
    await settle();
    for (const [i, t] of ["Pa", "Pac", "Pack"].entries()) journalTyping("n1", doc(t), 2 + i);
    release!();
    await settle();
    const opens = shell.calls.filter((c) => c.cmd === "journal_open");
    // The first write, then one that carries every key typed meanwhile.
    expect(opens.map((c) => JSON.parse(c.args.meta as string).content.content[0].content[0].text)).toEqual(["P", "Pack"]);
    expect((await unstoredTyping()).map((t) => [t.noteId, t.ts])).toEqual([["n1", 4]]);
    await typingStored("n1");
    expect(await unstoredTyping()).toEqual([]);
    // Typing after the store starts a stretch of its own.
    journalTyping("n1", doc("Packed"), 9);
    await settle();
    expect((await unstoredTyping()).map((t) => t.ts)).toEqual([9]);
  });
});
