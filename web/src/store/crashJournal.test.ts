import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeJournal } from "../test/fakePacks";
import { COMPACT_BYTES, CrashJournal, baseRelation, type JournalLine } from "./crashJournal";

const WS = "ws-1";
const lines = (j: FakeJournal) =>
  (j.files.get(WS) ?? "")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l) as JournalLine);

describe("the crash journal", () => {
  let files: FakeJournal;
  let cj: CrashJournal;
  beforeEach(() => {
    vi.useFakeTimers();
    files = new FakeJournal();
    cj = new CrashJournal(files.backend(), () => true);
  });
  afterEach(() => vi.useRealTimers());

  it("appends an edit at once, without waiting for a timer", async () => {
    cj.journalEdit(WS, "a", { v: 1 });
    await Promise.resolve();
    await Promise.resolve();
    await Promise.resolve();
    expect(lines(files).map((l) => l.content)).toEqual([{ v: 1 }]);
  });

  it("coalesces the edits made while an append is on the wire into one later line", async () => {
    let release: () => void = () => {};
    files.hold = new Promise((r) => (release = r));
    cj.journalEdit(WS, "a", { v: 1 });
    cj.journalEdit(WS, "b", { v: 1 });
    await vi.advanceTimersByTimeAsync(0);
    for (const v of [2, 3, 4]) cj.journalEdit(WS, "a", { v });
    files.hold = null;
    release();
    await cj.drain(WS);
    const of = (p: string) => lines(files).filter((l) => l.packId === p).map((l) => l.content);
    expect(of("a")).toEqual([{ v: 1 }, { v: 4 }]);
    expect(of("b")).toEqual([{ v: 1 }]);
  });

  it("two edits in one task make one line with the later body", async () => {
    cj.journalEdit(WS, "a", { v: 1 });
    cj.journalEdit(WS, "a", { v: 2 });
    await cj.drain(WS);
    expect(lines(files).map((l) => l.content)).toEqual([{ v: 2 }]);
  });

  it("stops a pending flush that a save covered and tells its waiter", async () => {
    cj.journalEdit(WS, "a", { v: 1 });
    const fence = cj.nextSaveSeq(WS, ["a"]);
    const waiting = cj.flushCrashJournal(WS, "a");
    await cj.clearJournal(WS, { packs: new Set(["a"]), throughSeq: fence });
    expect(await waiting).toEqual({ durable: false, reason: "not appended: a save cleared the journal mid-flush" });
    await vi.runAllTimersAsync();
    expect(lines(files)).toEqual([]);
  });

  it("keeps an edit made after the save took its fence", async () => {
    cj.journalEdit(WS, "a", { v: 1 });
    await cj.flushCrashJournal(WS, "a");
    const fence = cj.nextSaveSeq(WS, ["a"]);
    cj.journalEdit(WS, "a", { v: 2 }); // typed while the save was on the wire
    await cj.clearJournal(WS, { packs: new Set(["a"]), throughSeq: fence });
    expect(await cj.flushCrashJournal(WS, "a")).toEqual({ durable: true });
    expect(lines(files).map((l) => l.content)).toEqual([{ v: 2 }]);
  });

  it("still appends an edit made after the save's fence when the save lands while that append waits", async () => {
    let release: () => void = () => {};
    files.hold = new Promise((r) => (release = r));
    cj.journalEdit(WS, "a", { v: 1 });
    cj.journalEdit(WS, "b", { v: 1 });
    const fence = cj.nextSaveSeq(WS, ["a", "b"]); // the save took a and b at v1
    cj.journalEdit(WS, "b", { v: 2 }); // typed after the fence, while a's append waits
    await vi.advanceTimersByTimeAsync(0);
    const clearing = cj.clearJournal(WS, { packs: new Set(["a", "b"]), throughSeq: fence });
    files.hold = null;
    release();
    await clearing;
    await cj.drain(WS);
    expect(lines(files).filter((l) => l.packId === "b").map((l) => l.content)).toContainEqual({ v: 2 });
  });

  it("a save that covered one page stops only that page's append", async () => {
    let release: () => void = () => {};
    files.hold = new Promise((r) => (release = r));
    cj.journalEdit(WS, "x", { v: 1 });
    await vi.advanceTimersByTimeAsync(0); // x's append is on the wire
    cj.journalEdit(WS, "a", { v: 1 });
    cj.journalEdit(WS, "b", { v: 1 });
    const flushing = cj.flushCrashJournal(WS); // a and b queue behind x
    const fence = cj.nextSaveSeq(WS, ["a"]);
    const clearing = cj.clearJournal(WS, { packs: new Set(["a"]), throughSeq: fence });
    files.hold = null;
    release();
    await Promise.all([flushing, clearing]);
    await cj.drain(WS);
    expect(lines(files).map((l) => l.packId).sort()).toEqual(["b", "x"]);
  });

  it("a reclaim after a clear mid-flush drops the lines a save covered and says how many it kept", async () => {
    const said: string[] = [];
    vi.spyOn(console, "info").mockImplementation((l: unknown) => void said.push(String(l)));
    cj.journalEdit(WS, "b", { v: 0 });
    await cj.flushCrashJournal(WS);
    cj.seedFences(WS, 0, { b: 1 }); // a save already holds b's line
    let release: () => void = () => {};
    files.hold = new Promise((r) => (release = r));
    cj.journalEdit(WS, "x", { v: 1 });
    await vi.advanceTimersByTimeAsync(0); // x's append is on the wire
    cj.journalEdit(WS, "a", { v: 1 });
    const flushing = cj.flushCrashJournal(WS); // a queues behind x
    const fence = cj.nextSaveSeq(WS, ["a"]);
    const clearing = cj.clearJournal(WS, { packs: new Set(["a"]), throughSeq: fence });
    files.hold = null;
    release();
    await Promise.all([flushing, clearing]);
    await cj.drain(WS);
    await vi.runAllTimersAsync();
    expect(lines(files).map((l) => l.packId)).toEqual(["x"]);
    expect(said).toContain("[intent-journal] RECLAIMED kept=1 lines of current edits ws=ws-1");
  });

  it("compacts a journal past 1 MiB to one line per page", async () => {
    for (let round = 0; round < 5; round++) {
      // Each round rewrites the whole body, so each line carries all of it.
      const big = String(round).repeat(50_000);
      for (const p of ["a", "b", "c", "d", "e"]) cj.journalEdit(WS, p, { round, big });
      await cj.flushCrashJournal(WS);
    }
    await vi.runAllTimersAsync();
    const after = lines(files);
    expect(files.size(WS)).toBeLessThan(COMPACT_BYTES);
    expect(after.map((l) => l.packId).sort()).toEqual(["a", "b", "c", "d", "e"]);
    expect(after.every((l) => (l.content as { round: number }).round === 4)).toBe(true);
  });

  it("reports a failed append to the page's waiter", async () => {
    files.failAppend = true;
    cj.journalEdit(WS, "a", { v: 1 });
    expect(await cj.flushCrashJournal(WS, "a")).toEqual({ durable: false, reason: "journal append failed: disk full" });
  });

  it("replays the last current line of each page and skips superseded ones", async () => {
    cj.journalEdit(WS, "a", { v: 1 });
    cj.journalEdit(WS, "b", { v: 1 });
    await cj.flushCrashJournal(WS);
    cj.nextSaveSeq(WS, ["a"]); // a save covered a
    cj.journalEdit(WS, "b", { v: 2 });
    await cj.flushCrashJournal(WS);
    const fresh = new CrashJournal(files.backend(), () => true);
    fresh.seedFences(WS, 0, { a: 1 });
    const r = await fresh.replayJournal(WS);
    expect([...r!.packs]).toEqual([["b", { v: 2 }]]);
  });

  describe("a deck with a picture", () => {
    // 300 KB of picture bytes, as a deck holds them: inline in its content.
    const picture = `data:image/png;base64,${btoa(String.fromCharCode(...Array.from({ length: 3000 }, (_, i) => i % 251)).repeat(100))}`;
    const deck = (notes: string) => ({ slides: [{ id: "s1", heading: "Intro", blocks: [{ type: "image", src: picture }], notes }] });

    it("journals the picture once, by reference, so every keystroke's line is the size of its text, and replays it inline", async () => {
      const typed = "Welcome everyone";
      for (let i = 1; i <= typed.length; i++) {
        cj.journalEdit(WS, "deck", deck(typed.slice(0, i)));
        await cj.drain(WS);
      }
      expect(lines(files)).toHaveLength(typed.length);
      for (const l of lines(files)) expect(JSON.stringify(l).length).toBeLessThan(1000);
      expect([...files.blobWrites.values()]).toEqual([1]);
      const r = await new CrashJournal(files.backend(), () => true).replayJournal(WS);
      expect(r!.packs.get("deck")).toEqual(deck(typed));
    });

    it("keeps the picture inline when its blob cannot be written, and replays it all the same", async () => {
      files.failMedia = true;
      cj.journalEdit(WS, "deck", deck("Hi"));
      await cj.drain(WS);
      expect(lines(files)[0].content).toEqual(deck("Hi"));
      const r = await new CrashJournal(files.backend(), () => true).replayJournal(WS);
      expect(r!.packs.get("deck")).toEqual(deck("Hi"));
    });

    it("replays the rest of the body when a named blob is gone", async () => {
      cj.journalEdit(WS, "deck", deck("Hello"));
      await cj.drain(WS);
      files.blobs.clear();
      const r = await new CrashJournal(files.backend(), () => true).replayJournal(WS);
      const slide = (r!.packs.get("deck") as ReturnType<typeof deck>).slides[0];
      expect(slide.notes).toBe("Hello");
      expect(slide.blocks[0].src).toMatch(/^halm-journal-media:[0-9a-f]{64}$/);
    });
  });

  it("does nothing outside the shell", async () => {
    const web = new CrashJournal(files.backend(), () => false);
    web.journalEdit(WS, "a", { v: 1 });
    await vi.runAllTimersAsync();
    expect(files.files.size).toBe(0);
  });
});

describe("baseRelation", () => {
  it.each([
    [{ base: { rev: 3, hash: "h" }, seq: 5 }, { revision: 3, hash: "h", saveSeq: 9 }, "equal"],
    [{ base: { rev: 3, hash: "h" }, seq: 5 }, { revision: 4, hash: "k", saveSeq: 5 }, "lineage"],
    [{ base: { rev: 3, hash: "h" }, seq: 5 }, { revision: 5, hash: "k", saveSeq: 5 }, false],
    [{ base: { rev: 3, hash: "tombstone" }, seq: 5 }, { revision: 4, hash: "k", saveSeq: 5 }, false],
    [{ seq: 5 }, { revision: 4, hash: "k", saveSeq: 5 }, false],
    [{ created: { after: null }, seq: 5 }, { revision: 1, hash: "k", saveSeq: 5 }, "lineage"],
    [{ created: { after: null }, seq: 4 }, { revision: 1, hash: "k", saveSeq: 5 }, false],
  ])("%j vs %j → %s", (line, row, want) => expect(baseRelation(line, row)).toBe(want));
});
