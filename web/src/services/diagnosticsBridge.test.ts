import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  _resetFoldsForTests,
  _setForwardSinkForTests,
  _setIngestSinkForTests,
  forwardFolded,
  ingestException,
  parseTrace,
  quotaTrace,
  recentLogs,
} from "./diagnosticsBridge";

describe("parse traces", () => {
  it("traces a failed parse with the input's length and head", () => {
    expect(parseTrace(new SyntaxError("Unexpected EOF"), "{abc", "site")).toBe('Unexpected EOF · input len=4 head="{abc"\nsite');
  });
});

describe("quota trace", () => {
  it("lists the ten largest keys", () => {
    localStorage.clear();
    for (let i = 0; i < 12; i++) localStorage.setItem(`k${i}`, "x".repeat(1024 * (i + 1)));
    const t = quotaTrace("big", "y".repeat(2048), localStorage);
    expect(t).toMatch(/^setItem QuotaExceeded · key="big" valueKB=2\.0 · totalKB=\d+\.\d keys=12 · top10: k11=12\.0KB k10=11\.0KB/);
    expect(t.split("top10: ")[1].split(" ")).toHaveLength(10);
    localStorage.clear();
  });
});

describe("repeat folding and single-flight ingest", () => {
  let lines: Array<[string, string]>;
  beforeEach(() => {
    vi.useFakeTimers();
    _resetFoldsForTests();
    lines = [];
    _setForwardSinkForTests((l, m) => lines.push([l, m]));
  });
  afterEach(() => vi.useRealTimers());

  it("forwards the first of five equal errors and one repeat line after quiet", () => {
    for (let i = 0; i < 5; i++) {
      forwardFolded("window.error", "exc:type", "TypeError: boom", "[exc:type] TypeError: boom");
      vi.advanceTimersByTime(200);
    }
    expect(lines.map((l) => l[0])).toEqual(["window.error"]);
    vi.advanceTimersByTime(5000);
    expect(lines).toHaveLength(2);
    expect(lines[1]).toEqual(["exc:repeat", "window.error|exc:type|TypeError: boom x5 over 0s"]);
    // forgotten: the next one is forwarded again
    forwardFolded("window.error", "exc:type", "TypeError: boom", "again");
    expect(lines).toHaveLength(3);
  });

  it("redacts before forwarding and keeps a ring of 50", () => {
    for (let i = 0; i < 60; i++) forwardFolded("unhandledrejection", "exc:other", `m${i}`, `token=abcdefgh123 at /home/me/x${i}.ts`);
    expect(lines[0][1]).toBe("token … at x0.ts");
    expect(recentLogs()).toHaveLength(50);
    expect(recentLogs()[49]).toMatch(/\[unhandledrejection\] token … at x59\.ts$/);
  });

  it("drops ingests while one is outstanding", async () => {
    vi.useRealTimers();
    let release: () => void = () => {};
    const seen: string[] = [];
    _setIngestSinkForTests((e) => {
      seen.push(e.message);
      return new Promise<void>((r) => (release = r));
    });
    ingestException("exc:type", "a", null);
    ingestException("exc:type", "b", null);
    release();
    await Promise.resolve();
    await Promise.resolve();
    ingestException("exc:type", "c", "at /home/me/secret/app.ts");
    expect(seen).toEqual(["a", "c"]);
  });
});
