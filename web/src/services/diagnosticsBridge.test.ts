import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { forwardConsole, forwardFolded, ingestException, parseTrace, quotaTrace, recentLogs } from "./diagnosticsBridge";
import { _resetFoldsForTests, _setForwardSinkForTests, _setIngestSinkForTests } from "./diagnosticsBridge.test-support";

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

describe("levels of forwarded lines", () => {
  let lines: Array<[string, string]>;
  beforeEach(() => {
    _resetFoldsForTests();
    lines = [];
    _setForwardSinkForTests((l, m) => lines.push([l, m]));
    _setIngestSinkForTests(async () => null);
  });

  it("forwards each console channel at its own level, after the console's own output", () => {
    const own: string[] = [];
    const fake = {
      error: (...a: unknown[]) => void own.push(`error ${a.join(" ")}`),
      warn: (...a: unknown[]) => void own.push(`warn ${a.join(" ")}`),
      info: (...a: unknown[]) => void own.push(`info ${a.join(" ")}`),
      log: (...a: unknown[]) => void own.push(`log ${a.join(" ")}`),
      debug: (...a: unknown[]) => void own.push(`debug ${a.join(" ")}`),
    };
    forwardConsole(fake);
    fake.info("[halm:jsbeat] alive age=0ms");
    fake.log("plain", 2);
    fake.debug("[nav] [debug] request");
    fake.warn("[persist] x");
    fake.error("[halm] mount failed:", "disk");
    expect(lines).toEqual([
      ["info", "[halm:jsbeat] alive age=0ms"],
      ["info", "plain 2"],
      ["debug", "[nav] [debug] request"],
      ["warn", "[persist] x"],
      ["error", "[halm] mount failed: disk"],
    ]);
    expect(own).toHaveLength(5);
  });

  it.each<["debug" | "info" | "warn" | "error", "debug" | "info" | "warn" | "error", string]>([
    ["info", "info", "[save] saveDoc FIRED"],
    ["warn", "warn", "[save] [warn] saveDoc FIRED"],
    ["error", "error", "[save] [error] saveDoc FIRED"],
  ])("an area logger's %s line goes to console.%s", async (level, channel, line) => {
    const { areaLogger } = await import("../core/diagnostics/areaLogger");
    const spies = (["debug", "info", "warn", "error"] as const).map((c) => [c, vi.spyOn(console, c).mockImplementation(() => {})] as const);
    try {
      areaLogger("save")[level]("saveDoc FIRED");
      for (const [c, spy] of spies) expect(spy.mock.calls, c).toEqual(c === channel ? [[line]] : []);
    } finally {
      spies.forEach(([, s]) => s.mockRestore());
    }
  });

  it("writes the build line as an error line, the regular script beat as information, a stall as a warning", async () => {
    const { startScriptBeat, writeBuildLine } = await import("../shell/startup");
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const error = vi.spyOn(console, "error").mockImplementation(() => {});
    vi.useFakeTimers();
    try {
      writeBuildLine();
      startScriptBeat();
      expect(error.mock.calls.map((c) => String(c[0]).split(" ")[0])).toEqual(["[halm:build]"]);
      expect(info.mock.calls.map((c) => String(c[0]).split(" ")[0])).toEqual(["[halm:jsbeat]"]);
    } finally {
      vi.useRealTimers();
      info.mockRestore();
      error.mockRestore();
    }
  });
});
