// A long page is journaled as one snapshot and then as small edits of it:
// each keystroke's line stays the size of the edit, and a replay after a
// crash at any point brings back the body as it was last journaled.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { FakeJournal } from "../test/fakePacks";
import { CrashJournal, type JournalLine } from "./crashJournal";

const WS = "ws-delta";
const lines = (j: FakeJournal) =>
  (j.files.get(WS) ?? "")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l) as JournalLine);

type Block = { type: string; content?: { type: string; text: string }[] };
const para = (text: string): Block => ({ type: "paragraph", content: [{ type: "text", text }] });
// Like the editor's bodies: the blocks a keystroke left alone are the same objects.
const longDoc = (n: number) => ({ title: "Long", content: { type: "doc", content: Array.from({ length: n }, (_, i) => para(`Paragraph ${i} of a long page that goes on. `)) } });
type Doc = ReturnType<typeof longDoc>;
const typedInto = (d: Doc, at: number, text: string): Doc => ({
  ...d,
  content: { ...d.content, content: d.content.content.map((b, i) => (i === at ? para(`${b.content![0].text}${text}`) : b)) },
});

async function replayed(files: FakeJournal, from: CrashJournal) {
  const fresh = new CrashJournal(files.backend(), () => true);
  const f = from.fences(WS);
  fresh.seedFences(WS, f.floor, f.perPack);
  return (await fresh.replayJournal(WS))!;
}

describe("the crash journal of a long page", () => {
  it("writes the page whole once, then each keystroke as a line the size of its edit, and replays the last one", async () => {
    const files = new FakeJournal();
    const cj = new CrashJournal(files.backend(), () => true);
    let doc = longDoc(3000);
    cj.journalEdit(WS, "p", doc);
    await cj.drain(WS);
    for (const ch of "typed") {
      doc = typedInto(doc, 1500, ch);
      cj.journalEdit(WS, "p", doc);
      await cj.drain(WS);
    }
    const [first, ...rest] = lines(files);
    expect(first.content).toEqual(longDoc(3000));
    expect(typeof first.snap).toBe("number");
    expect(rest).toHaveLength(5);
    for (const l of rest) {
      expect(l.content).toBeUndefined();
      expect(l.snap).toBe(first.snap);
      expect(JSON.stringify(l).length).toBeLessThan(500);
    }
    expect((await replayed(files, cj)).packs.get("p")).toEqual(doc);
  });

  it("keeps the snapshot a save covered while a delta written after that save needs it", async () => {
    const files = new FakeJournal();
    const cj = new CrashJournal(files.backend(), () => true);
    let doc = longDoc(1000);
    cj.journalEdit(WS, "p", doc);
    await cj.drain(WS);
    const fence = cj.nextSaveSeq(WS, ["p"]); // the save took the page as it was
    doc = typedInto(doc, 10, "after the save");
    cj.journalEdit(WS, "p", doc);
    await cj.drain(WS);
    await cj.clearJournal(WS, { packs: new Set(["p"]), throughSeq: fence });
    expect(lines(files).map((l) => (l.delta ? "delta" : "whole"))).toEqual(["whole", "delta"]);
    expect((await replayed(files, cj)).packs.get("p")).toEqual(doc);

    // A save that covers every line drops the snapshot too: the next line is a new one.
    await cj.clearJournal(WS, { packs: new Set(["p"]), throughSeq: cj.nextSaveSeq(WS, ["p"]) });
    expect(lines(files)).toEqual([]);
    doc = typedInto(doc, 20, "x");
    cj.journalEdit(WS, "p", doc);
    await cj.drain(WS);
    expect(lines(files).map((l) => (l.delta ? "delta" : "whole"))).toEqual(["whole"]);
    expect((await replayed(files, cj)).packs.get("p")).toEqual(doc);
  });

  it("skips a delta whose snapshot is not in the file, or that does not fit it: the last body that can be read comes back", async () => {
    const files = new FakeJournal();
    const cj = new CrashJournal(files.backend(), () => true);
    const before = longDoc(1000);
    cj.journalEdit(WS, "p", before);
    cj.journalEdit(WS, "q", { v: 1 });
    await cj.drain(WS);
    cj.journalEdit(WS, "p", typedInto(before, 3, "x"));
    await cj.drain(WS);
    const [snap, small, delta] = (files.files.get(WS) ?? "").split("\n");
    const cases: [string, string, unknown][] = [
      ["snapshot gone", [small, delta].join("\n"), undefined],
      ["another snapshot's id", [snap.replace(/"snap":\d+/, '"snap":1'), small, delta].join("\n"), before],
      ["edit out of range", [snap, small, delta.replace(/\[0,\d+\]/, "[0,99999]")].join("\n"), before],
    ];
    for (const [what, text, p] of cases) {
      const f = new FakeJournal();
      f.files.set(WS, text);
      const r = (await new CrashJournal(f.backend(), () => true).replayJournal(WS))!;
      expect(r.packs.get("q"), what).toEqual({ v: 1 });
      expect(r.packs.get("p"), what).toEqual(p);
    }
  });

  it("brings back every page's last journaled body after a crash at any point of edits, saves and compactions", async () => {
    type Op = { kind: "type" | "rewrite" | "save" | "other"; pack: "a" | "b"; at: number };
    const op = fc.record({ kind: fc.constantFrom("type", "type", "type", "rewrite", "save", "other"), pack: fc.constantFrom("a", "b"), at: fc.nat(1499) }) as fc.Arbitrary<Op>;
    await fc.assert(
      fc.asyncProperty(fc.array(op, { minLength: 1, maxLength: 16 }), async (ops) => {
        const files = new FakeJournal();
        const cj = new CrashJournal(files.backend(), () => true);
        const docs = { a: longDoc(1500), b: longDoc(1500) } as Record<"a" | "b", Doc>;
        // What a replay must bring back: the last body journaled after the page's last save.
        const want = new Map<string, unknown>();
        let round = 0;
        for (const o of ops) {
          round++;
          if (o.kind === "save") {
            const fence = cj.nextSaveSeq(WS, [o.pack]);
            await cj.clearJournal(WS, { packs: new Set([o.pack]), throughSeq: fence });
            want.delete(o.pack);
          } else {
            if (o.kind === "type") docs[o.pack] = typedInto(docs[o.pack], o.at, String(round));
            else if (o.kind === "rewrite") docs[o.pack] = { ...longDoc(1500), title: `rewritten ${round}`, content: { type: "doc", content: longDoc(1500).content.content.map((b) => para(`${b.content![0].text} ${round}`.repeat(6))) } };
            else cj.journalEdit(WS, "small", { round });
            if (o.kind !== "other") cj.journalEdit(WS, o.pack, docs[o.pack]);
            if (o.kind === "other") want.set("small", { round });
            else want.set(o.pack, docs[o.pack]);
          }
          await cj.drain(WS);
          await cj.drain(WS);
          const r = await replayed(files, cj);
          expect(Object.fromEntries(r.packs)).toEqual(Object.fromEntries(want));
        }
      }),
      { numRuns: 40 },
    );
  }, 60_000);
});
