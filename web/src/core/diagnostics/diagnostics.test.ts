import { beforeEach, describe, expect, it, vi } from "vitest";
import { benignKind, exceptionClass, looksLikeData } from "./classify";
import { DIAG_PERSIST_CAP, detectAnomalies, installDiagPersistence, recordDiagEvent, type DiagEvent } from "./events";
import { _resetDiagEventsForTests } from "./events.test-support";
import { captureActivity } from "./capture";
import { _resetCaptureForTests } from "./capture.test-support";

describe("classification", () => {
  it.each([
    ["Failed to set view-transition-name", "exc:view-transition"],
    ["QuotaExceededError: quota has been exceeded", "exc:quota"],
    ["JSON Parse error: Unexpected EOF", "exc:json-parse"],
    ["NetworkError when attempting", "exc:network"],
    ["InvalidStateError: nope", "exc:invalid-state"],
    ["TypeError: x is undefined", "exc:type"],
    ["ReferenceError: y", "exc:reference"],
    ["something else", "exc:other"],
  ])("%s → %s", (m, c) => expect(exceptionClass(m)).toBe(c));

  it.each([
    ["Transition was aborted because of invalid state", "view-transition-abort"],
    [{ name: "AbortError", message: "The operation was aborted." }, "abort"],
    ["ResizeObserver loop completed with undelivered notifications.", "resize-observer-loop"],
    [new TypeError("error loading dynamically imported module: x.js"), "chunk-load"],
    ["Importing a module script failed.", "chunk-load"],
    ["  Load failed ", "wkwebview-load-failed"],
    [null, null],
    [new Error("real failure"), null],
  ])("benign %j → %s", (v, k) => expect(benignKind(v)).toBe(k));

  it.each([
    ["Hello there, this is prose", false],
    ["{abc", true],
    ['"quoted', true],
    ["abcdefghijklmnopqrstuvwxyzabcdefghijklmnopq", true],
    ["bad\u0001 char here", true],
    [42, true],
  ])("looksLikeData(%j) = %s", (input, want) => expect(looksLikeData(input)).toBe(want));
});

describe("diagnostics events", () => {
  beforeEach(() => {
    localStorage.clear();
    _resetDiagEventsForTests();
  });

  it("persists the last 600 events", () => {
    vi.useFakeTimers();
    installDiagPersistence();
    for (let i = 0; i < 601; i++) recordDiagEvent({ level: "debug", area: "t", event: `e${i}` });
    vi.advanceTimersByTime(1600);
    const saved = JSON.parse(localStorage.getItem("halm.diag.events.v1")!) as DiagEvent[];
    expect(saved).toHaveLength(DIAG_PERSIST_CAP);
    expect(saved[0].event).toBe("e1");
    vi.useRealTimers();
  });

  it("finds the anomalies in order of severity", () => {
    const t0 = 1_000_000;
    const ev = (over: Partial<DiagEvent>): DiagEvent => ({ ts: t0, level: "info", area: "agent", event: "x", ...over });
    const list = [
      ev({ event: "run_start", runId: "aaaaaaaa1111" }),
      ev({ event: "run_end", runId: "bbbbbbbb2222", payload: { producedArtifacts: false, answered: false, status: "done", stop: "end_turn" } }),
      ev({ event: "slow_op", area: "perf" }),
      ev({ event: "tick", runId: "cccc", ts: t0 + 360000 }),
      ev({ event: "window_error", area: "crash", level: "error" }),
    ];
    const a = detectAnomalies(list);
    expect(a.map((x) => x.kind)).toEqual(["run_no_terminal", "crash", "no_progress", "slow_op"]);
    expect(a[0].summary).toBe(
      "Run aaaaaaaa started but never recorded a terminal (no run_end) — it went silent and died without a status",
    );
    expect(a[2].summary).toBe("Run bbbbbbbb completed without producing anything or answering (stop: end_turn)");
    expect(a[1].summary).toBe("1 crash event captured");
  });
});

describe("activity capture rate limit", () => {
  beforeEach(() => _resetCaptureForTests());
  it("drops a repeat within a second and caps 40 a second", () => {
    const t = 5_000_000;
    expect(captureActivity("window", { label: "x", detail: "same" }, t)).toBe(true);
    expect(captureActivity("window", { label: "x", detail: "same" }, t + 500)).toBe(false);
    expect(captureActivity("window", { label: "x", detail: "same" }, t + 999)).toBe(false);
    let passed = 0;
    for (let i = 0; i < 60; i++) if (captureActivity("window", { label: "x", detail: `d${i}` }, t + 1000)) passed++;
    expect(passed).toBe(40);
  });
});
