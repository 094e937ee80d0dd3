import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KEYS } from "../core/storage/registry";
import * as reports from "../services/problemReports";
import { initBugPulse, notePulseAccept, PULSE_GAP_MS, PULSE_QUESTION, setPulseAsker } from "./pulse";
import { endRun, startRun } from "./store";
import { resetPromptCanvas } from "./store.test-support";

const NOW = 1_800_000_000_000;

beforeEach(() => {
  localStorage.clear();
  resetPromptCanvas();
});
afterEach(() => {
  setPulseAsker(null);
  vi.useRealTimers();
});

describe("the satisfaction pulse", () => {
  it.each([
    ["fewer than 15 accepts", 13, 0, 0.1, false],
    ["the 15th accept, lucky draw", 14, 0, 0.1, true],
    ["an unlucky draw", 14, 0, 0.25, false],
    ["asked within the last day", 40, NOW - PULSE_GAP_MS + 1, 0.1, false],
    ["asked a day ago", 40, NOW - PULSE_GAP_MS, 0.1, true],
  ])("%s", (_n, before, lastAsk, draw, want) => {
    setPulseAsker(async () => null);
    localStorage.setItem(KEYS.pulseAccepts, String(before));
    localStorage.setItem(KEYS.pulseLastAsk, String(lastAsk));
    expect(notePulseAccept(NOW, () => draw)).toBe(want);
    expect(localStorage.getItem(KEYS.pulseAccepts)).toBe(want ? "0" : String(before + 1));
    if (want) expect(localStorage.getItem(KEYS.pulseLastAsk)).toBe(String(NOW));
  });

  it("asks 1.2 s after an accepted run and files the choice", async () => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    vi.spyOn(Math, "random").mockReturnValue(0);
    const filed = vi.spyOn(reports, "filePulse").mockResolvedValue();
    const asked: string[] = [];
    setPulseAsker(async (q, choices) => (asked.push(`${q} ${choices.join("/")}`), "Bad"));
    localStorage.setItem(KEYS.pulseAccepts, "14");
    const off = initBugPulse();
    startRun({ id: "r1", prompt: "p", originPageId: null });
    endRun("r1", "accepted");
    endRun("r1", "accepted");
    await vi.advanceTimersByTimeAsync(1_199);
    expect(asked).toEqual([]);
    await vi.advanceTimersByTimeAsync(1);
    expect(asked).toEqual([`${PULSE_QUESTION} Great/Good/Fine/Bad`]);
    expect(filed).toHaveBeenCalledWith("bad");
    off();
  });
});
