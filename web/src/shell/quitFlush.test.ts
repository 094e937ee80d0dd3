import { beforeEach, describe, expect, it, vi } from "vitest";

// The flushes themselves are tested with their stores; here only how the quit
// hook waits for them and words what they answered.
const state = { ws: "ws-1" as string | null, dirty: true };
const calls: string[] = [];
const journal = vi.fn();
const autosave = vi.fn();
const quiesce = vi.fn();
const notesFlush = vi.fn();
const notesLeft = { writeFailed: [] as string[], deleteFailed: [] as string[] };
const editorFlush = vi.fn();

vi.mock("../store/workspaceIndex", () => ({ activeWorkspaceId: () => state.ws }));
vi.mock("../store/workspaceStore", () => ({ useWorkspaceStore: { getState: () => ({ dirty: state.dirty }) } }));
vi.mock("../store/crashJournal", () => ({ crashJournal: { drain: (ws: string) => journal(ws) } }));
vi.mock("../store/saving", () => ({ runAutosave: () => autosave(), quiesce: (ws: string) => quiesce(ws) }));
vi.mock("../canvas/active", () => ({ flushActiveEditor: () => editorFlush() }));
vi.mock("../notes", () => ({ flushNotesWrites: () => notesFlush(), notesWriteState: () => notesLeft }));

const { flushBeforeQuit, installQuitFlush } = await import("./quitFlush");

beforeEach(() => {
  state.ws = "ws-1";
  state.dirty = true;
  calls.length = 0;
  journal.mockReset().mockImplementation(async () => (calls.push("journal"), { durable: true }));
  autosave.mockReset().mockImplementation(async () => (calls.push("save"), { status: "saved" }));
  quiesce.mockReset().mockImplementation(async () => (calls.push("quiesce"), "idle"));
  notesFlush.mockReset().mockImplementation(async () => void calls.push("notes"));
  editorFlush.mockReset().mockImplementation(() => void calls.push("editor"));
  notesLeft.writeFailed = [];
  notesLeft.deleteFailed = [];
});

describe("flushBeforeQuit", () => {
  it.each([
    ["everything lands", () => {}, { journal: "durable", save: "saved", notes: "saved" }],
    ["nothing dirty still waits for saves on their way", () => void (state.dirty = false), { journal: "durable", save: "saved", notes: "saved" }],
    ["a refused journal append", () => journal.mockResolvedValue({ durable: false, reason: "journal append failed: disk" }), { journal: "journal append failed: disk", save: "saved", notes: "saved" }],
    ["a journal flush that throws", () => journal.mockRejectedValue(new Error("bridge gone")), { journal: "failed: bridge gone", save: "saved", notes: "saved" }],
    ["a failed save", () => autosave.mockResolvedValue({ status: "failed", why: "disk full" }), { journal: "durable", save: "failed: disk full", notes: "saved" }],
    ["a save lane that stalls", () => quiesce.mockResolvedValue("stalled"), { journal: "durable", save: "stalled", notes: "saved" }],
    ["notes the store would not take", () => void (notesLeft.writeFailed = ["note-1", "note-2"]), { journal: "durable", save: "saved", notes: "failed: 2 note change(s) not written" }],
    ["no workspace still writes the notes", () => void (state.ws = null), { journal: "no workspace", save: "no workspace", notes: "saved" }],
  ])("%s", async (_name, arrange, want) => {
    arrange();
    expect(await flushBeforeQuit()).toEqual(want);
  });

  it("commits the editor on screen first, saves before it flushes the journal, and skips the save when nothing is dirty", async () => {
    await flushBeforeQuit();
    expect(calls.slice(0, 2)).toEqual(["editor", "notes"]);
    expect(calls.filter((c) => c === "save" || c === "journal")[0]).toBe("save");
    expect(autosave).toHaveBeenCalledTimes(1);
    state.dirty = false;
    await flushBeforeQuit();
    expect(autosave).toHaveBeenCalledTimes(1);
  });

  it("is published where the shell calls it", async () => {
    installQuitFlush();
    const hook = (window as unknown as { __halmBeforeQuit?: () => Promise<unknown> }).__halmBeforeQuit;
    expect(await hook?.()).toEqual({ journal: "durable", save: "saved", notes: "saved" });
  });
});
