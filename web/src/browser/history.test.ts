import "fake-indexeddb/auto";
import { afterEach, describe, expect, it } from "vitest";
import { HISTORY_CAP, HISTORY_DB, readVisits, recordVisit } from "./history";
import { closeHistory } from "./history.test-support";

const open = { id: "tab-a", privacy: "open" as const };

afterEach(async () => {
  await closeHistory();
  await new Promise<void>((done) => {
    const r = indexedDB.deleteDatabase(HISTORY_DB);
    r.onsuccess = r.onerror = () => done();
  });
});

describe("visit history", () => {
  it("never records a private tab, the blank page or a non-web address", async () => {
    expect(await recordVisit({ id: "tab-p", privacy: "private" }, "https://bank.test/", "Bank")).toBe(false);
    expect(await recordVisit(open, "about:blank", "New Tab")).toBe(false);
    expect(await recordVisit(open, "file:///etc/passwd", "x")).toBe(false);
    expect(await recordVisit(open, "https://a.test/", "A")).toBe(true);
    expect((await readVisits()).map((v) => v.url)).toEqual(["https://a.test/"]);
  });

  it("reads newest or oldest first, since a time, filtered, up to a limit", async () => {
    for (let i = 0; i < 5; i++) await recordVisit(open, `https://s${i}.test/`, i % 2 ? `Odd ${i}` : `Even ${i}`, 1000 + i);
    expect((await readVisits({ limit: 2 })).map((v) => v.visitedAt)).toEqual([1004, 1003]);
    expect((await readVisits({ oldestFirst: true, sinceMs: 1002 })).map((v) => v.visitedAt)).toEqual([1002, 1003, 1004]);
    expect((await readVisits({ text: "ODD" })).map((v) => v.title)).toEqual(["Odd 3", "Odd 1"]);
    expect((await readVisits({ text: "s4.TEST" })).map((v) => v.url)).toEqual(["https://s4.test/"]);
  });

  it(`keeps the newest ${HISTORY_CAP} visits`, async () => {
    for (let i = 0; i < HISTORY_CAP; i++) await recordVisit(open, `https://v${i}.test/`, "", 10_000 + i);
    expect(await recordVisit(open, "https://last.test/", "", 10_000 + HISTORY_CAP)).toBe(true);
    const all = await readVisits({ limit: HISTORY_CAP + 10, oldestFirst: true });
    expect(all).toHaveLength(HISTORY_CAP);
    expect(all[0]!.url).toBe("https://v1.test/");
    expect(all[all.length - 1]!.url).toBe("https://last.test/");
  }, 60_000);
});
