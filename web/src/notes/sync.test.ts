import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useToast } from "../core/toast";
import { add, allItems, byId, purgeExpired, trash, update, type NoteAttachment, type NoteItem } from "./model";
import { _resetNotesForTests, setNotesClock } from "./model.test-support";
import type { NotesRepo } from "./repo";
import { flushNotesWrites, initNotesStore, installWriteBehind, migrateLegacyNotes, MIGRATION_FAILED, notesWriteState, SAVE_FAILED, SAVING_AGAIN } from "./sync";
import { setNotesRepo, _resetNotesSyncForTests } from "./sync.test-support";

/** A repository in memory that can be made to fail. */
function memoryRepo() {
  const rows = new Map<string, NoteItem>();
  const meta = new Map<string, string>();
  const state = { down: false, shortWrite: false };
  const check = () => {
    if (state.down) throw new Error("database is locked");
  };
  const repo: NotesRepo = {
    list: async () => (check(), [...rows.values()]),
    upsert: async (n) => (check(), void rows.set(n.id, structuredClone(n))),
    bulkUpsert: async (items) => {
      check();
      for (const n of items) rows.set(n.id, n);
      return state.shortWrite ? items.length - 1 : items.length;
    },
    remove: async (id) => (check(), void rows.delete(id)),
    search: async () => [],
    metaGet: async (k) => meta.get(k) ?? null,
    metaSet: async (k, v) => (check(), void meta.set(k, v)),
  };
  return { repo, rows, meta, state };
}

const toasts: string[] = [];
let unsub: () => void;

beforeEach(() => {
  vi.useFakeTimers();
  _resetNotesForTests();
  _resetNotesSyncForTests();
  toasts.length = 0;
  useToast.setState({ message: "", visible: false });
  unsub = useToast.subscribe((s, prev) => {
    if (s.message !== prev.message || (s.visible && !prev.visible)) toasts.push(s.message);
  });
});
afterEach(() => {
  unsub();
  vi.useRealTimers();
});

const settle = async () => {
  for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(0);
};

describe("the write-behind", () => {
  it("keeps every item through a failure, tells once, and says when saving works again", async () => {
    const m = memoryRepo();
    setNotesRepo(m.repo);
    installWriteBehind();
    m.state.down = true;
    const a = add({ body: "first" });
    const b = add({ body: "second" });
    update(a.id, { body: "first, edited" });
    await settle();
    expect(allItems().map((n) => n.body)).toEqual(["first, edited", "second"]);
    expect(notesWriteState().writeFailed.sort()).toEqual([a.id, b.id].sort());
    expect(toasts.filter((t) => t === SAVE_FAILED)).toHaveLength(1);

    // Still down at the first retry: nothing changes, no second toast.
    await vi.advanceTimersByTimeAsync(30_000);
    expect(toasts.filter((t) => t === SAVE_FAILED)).toHaveLength(1);

    m.state.down = false;
    await vi.advanceTimersByTimeAsync(30_000);
    await settle();
    expect(m.rows.get(a.id)?.body).toBe("first, edited");
    expect(m.rows.get(b.id)?.body).toBe("second");
    expect(notesWriteState().failing).toBe(false);
    expect(toasts.at(-1)).toBe(SAVING_AGAIN);
  });

  it("retries the failed items on the next write of another item, and a flush drains the queue", async () => {
    const m = memoryRepo();
    setNotesRepo(m.repo);
    installWriteBehind();
    m.state.down = true;
    const a = add({ body: "parked" });
    await settle();
    m.state.down = false;
    const b = add({ body: "fresh" });
    await flushNotesWrites();
    expect([...m.rows.keys()].sort()).toEqual([a.id, b.id].sort());
    expect(notesWriteState()).toMatchObject({ failing: false, writeFailed: [], deleteFailed: [] });
  });

  it("writes one item's operations in order", async () => {
    const m = memoryRepo();
    setNotesRepo(m.repo);
    installWriteBehind();
    const a = add({ body: "v1" });
    for (let i = 2; i <= 5; i++) update(a.id, { body: `v${i}` });
    await flushNotesWrites();
    expect(m.rows.get(a.id)?.body).toBe("v5");
  });
});

describe("the trash", () => {
  it("purges after 30 days with the item's images, keeps what is younger", () => {
    const dropped: NoteAttachment[] = [];
    installWriteBehind((f) => dropped.push(...f));
    let now = Date.UTC(2026, 0, 1);
    setNotesClock(() => now);
    const old = add({ body: "old", attachments: [{ fileId: "img1", ext: "png" }] });
    const young = add({ body: "young" });
    trash(old.id);
    now += 2 * 86_400_000;
    trash(young.id);
    now += 29 * 86_400_000; // old: 31 days in the trash, young: 29
    expect(purgeExpired(now)).toBe(1);
    expect(byId(old.id)).toBeUndefined();
    expect(byId(young.id)?.deletedAt).toBeDefined();
    expect(dropped).toEqual([{ fileId: "img1", ext: "png" }]);
  });
});

describe("the one-time migration", () => {
  const src = (text: string | null) => {
    const s = { text, cleared: false };
    return { s, source: { read: async () => s.text, clear: async () => void (s.cleared = true) } };
  };

  it.each([
    ["the persisted shape", JSON.stringify({ state: { items: [{ id: "note-1", body: "a", createdAt: 5 }], activeList: "Work" } })],
    ["the bare shape", JSON.stringify({ items: [{ id: "note-1", body: "a", createdAt: 5 }], activeList: "work" })],
  ])("imports %s once", async (_, text) => {
    const m = memoryRepo();
    const { s, source } = src(text);
    expect(await migrateLegacyNotes(m.repo, source)).toBe(true);
    expect(m.rows.get("note-1")).toMatchObject({ body: "a", updatedAt: 5 });
    expect(m.meta.get("activeList")).toBe("work");
    expect(m.meta.get("jsonMigrated")).toBe("1");
    expect(s.cleared).toBe(true);
  });

  it.each([
    ["text that is not JSON", "{items: [", false],
    ["a short write", JSON.stringify({ items: [{ id: "a", createdAt: 1 }, { id: "b", createdAt: 2 }] }), true],
  ])("aborts on %s and keeps the backup", async (_, text, short) => {
    const m = memoryRepo();
    m.state.shortWrite = short;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const { s, source } = src(text);
    expect(await migrateLegacyNotes(m.repo, source)).toBe(false);
    expect(m.meta.get("jsonMigrated")).toBeUndefined();
    expect(s.cleared).toBe(false);
    expect(toasts).toContain(MIGRATION_FAILED);
    expect(warn.mock.calls.flat().join("\n")).toMatch(/notes: JSON→repo migration did not land \(.+\); keeping the legacy backup, retrying next boot/);
    warn.mockRestore();
  });
});

describe("start-up", () => {
  it("retries a failed load after 5 seconds and merges what is already in memory", async () => {
    const m = memoryRepo();
    m.rows.set("note-a", { id: "note-a", body: "stored", createdAt: 1, updatedAt: 1 });
    m.meta.set("jsonMigrated", "1");
    m.meta.set("activeList", "work");
    setNotesRepo(m.repo);
    add({ body: "typed before load" });
    m.state.down = true;
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const done = initNotesStore({ read: async () => null, clear: async () => {} });
    await settle();
    expect(toasts).toContain("Notes couldn't load from disk — retrying in a few seconds.");
    m.state.down = false;
    await vi.advanceTimersByTimeAsync(5_000);
    await done;
    expect(allItems().map((n) => n.body).sort()).toEqual(["stored", "typed before load"]);
    const { useNotes } = await import("./model");
    expect(useNotes.getState()).toMatchObject({ hydrated: true, activeList: "work" });
    warn.mockRestore();
  });

  it("tidies loaded items the repository did not tidy, and search reads them as loaded", async () => {
    const m = memoryRepo();
    m.rows.set("note-b", { id: "note-b", body: "Call the Dentist\nat nine", list: " Work ", pinned: false, tags: [], color: "teal", createdAt: 1, updatedAt: 1 });
    m.meta.set("jsonMigrated", "1");
    setNotesRepo(m.repo);
    await initNotesStore({ read: async () => null, clear: async () => {} });
    const [loaded] = allItems();
    expect(loaded).toEqual({ id: "note-b", body: "Call the Dentist\nat nine", list: "work", createdAt: 1, updatedAt: 1 });
    const { searchNotes } = await import("./views");
    expect(searchNotes(allItems(), "dentist").map((n) => n.id)).toEqual(["note-b"]);
    const saved = update("note-b", { body: "Call the vet" })!;
    expect(searchNotes(allItems(), "dentist")).toEqual([]);
    expect(searchNotes(allItems(), "VET")).toEqual([saved]);
  });
});
