// The crash journal's replay reads a file that a crash may have cut short or
// a disk may have damaged: whatever the file holds, replay answers, and the
// lines that are whole still come back.
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { FakeJournal } from "../test/fakePacks";
import { CrashJournal } from "./crashJournal";

const WS = "ws-prop";

const noBreaks = (s: string) => s.replace(/[\r\n]/g, " ");

const goodLine = fc
  .record({
    packId: fc.constantFrom("a", "b", "c", "p-home"),
    content: fc.dictionary(fc.string({ maxLength: 4 }), fc.jsonValue({ maxDepth: 2 }), { maxKeys: 3 }),
    seq: fc.nat(50),
    ts: fc.nat(),
  })
  .map((l) => JSON.stringify(l));

const isJournalLine = (raw: string) => {
  try {
    const l = JSON.parse(raw) as { packId?: unknown } | null;
    return !!l && typeof l === "object" && typeof l.packId === "string" && !!l.packId && !(l.packId in Object.prototype);
  } catch {
    return false;
  }
};

// Lines that are not journal lines at all: noise, other JSON values, cut lines.
const badLine = fc
  .oneof(
    fc.string().map(noBreaks),
    fc.jsonValue({ maxDepth: 2 }).map((v) => noBreaks(JSON.stringify(v) ?? "")),
    goodLine.chain((l) => fc.nat(l.length - 1).map((n) => l.slice(0, n))),
    fc.constantFrom("null", "[]", "{}", "0", '"x"', "true", '{"packId":null}', '{"packId":7,"content":{}}', "\u0000"),
    fc.constantFrom("", "__proto__", "constructor", "toString").map((packId) => JSON.stringify({ packId, content: {}, seq: 1 })),
  )
  .filter((l) => !isJournalLine(l));

async function replay(text: string) {
  const files = new FakeJournal();
  files.files.set(WS, text);
  const cj = new CrashJournal(files.backend(), () => true);
  return cj.replayJournal(WS);
}

const summary = (r: Awaited<ReturnType<typeof replay>>) =>
  r && [...r.entries].map(([id, l]) => [id, JSON.stringify(l)]);

describe("crash journal replay", () => {
  it("answers for any file and keeps only well-formed lines", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(fc.oneof(goodLine, badLine), { maxLength: 12 }), async (lines) => {
        const r = await replay(lines.join("\n"));
        expect(r).not.toBeNull();
        for (const [id, l] of r!.entries) {
          expect(typeof id).toBe("string");
          expect(l.deleted === true || (typeof l.content === "object" && l.content !== null)).toBe(true);
        }
      }),
      { numRuns: 300 },
    );
  });

  it("brings back the same pages whatever damaged lines sit between the whole ones", async () => {
    await fc.assert(
      fc.asyncProperty(
        fc.array(goodLine, { maxLength: 6 }),
        fc.array(fc.tuple(fc.nat(6), badLine), { maxLength: 6 }),
        async (good, noise) => {
          const mixed = [...good];
          for (const [at, line] of noise) mixed.splice(Math.min(at, mixed.length), 0, line);
          expect(summary(await replay(mixed.join("\n")))).toEqual(summary(await replay(good.join("\n"))));
        },
      ),
      { numRuns: 300 },
    );
  });

  it("answers for a file cut anywhere, keeping only lines that were written whole", async () => {
    await fc.assert(
      fc.asyncProperty(fc.array(goodLine, { minLength: 1, maxLength: 6 }), fc.nat(), async (good, cut) => {
        const text = good.join("\n") + "\n";
        const r = await replay(text.slice(0, cut % (text.length + 1)));
        for (const [, l] of r!.entries) expect(good).toContain(JSON.stringify(l));
      }),
      { numRuns: 200 },
    );
  });
});
