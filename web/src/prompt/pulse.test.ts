import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { KEYS } from "../core/storage/registry";
import * as reports from "../services/problemReports";
import { initBugPulse, notePulseAccept, PULSE_GAP_MS, PULSE_OPEN_MS, PULSE_QUESTION } from "./pulse";
import { overlayAsker, setPulseAsker } from "./pulse.test-support";
import { dismissChoices, pickChoice, useChoiceOverlay } from "../actions/choice";
import { endRun, startRun } from "./store";
import { resetPromptCanvas } from "./store.test-support";

const NOW = 1_800_000_000_000;

beforeEach(() => {
  localStorage.clear();
  resetPromptCanvas();
});
afterEach(() => {
  setPulseAsker(overlayAsker);
  dismissChoices();
  vi.useRealTimers();
  vi.restoreAllMocks();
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

  it.each<[string, () => void, string | null]>([
    ["a pick by number", () => pickChoice("4"), "bad"],
    ["a pick by name", () => pickChoice("great"), "great"],
    ["closing the overlay", () => dismissChoices(), null],
    ["letting it time out", () => void vi.advanceTimersByTime(PULSE_OPEN_MS), null],
  ])("asks on the choice overlay: %s", async (_n, act, rating) => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
    vi.spyOn(Math, "random").mockReturnValue(0);
    const filed = vi.spyOn(reports, "filePulse").mockResolvedValue();
    localStorage.setItem(KEYS.pulseAccepts, "14");
    const off = initBugPulse();
    startRun({ id: "r1", prompt: "p", originPageId: null });
    endRun("r1", "accepted");
    await vi.advanceTimersByTimeAsync(1_200);
    const shown = useChoiceOverlay.getState();
    expect([shown.open, shown.title, shown.items.map((i) => `${i.n} ${i.label}`)]).toEqual([true, PULSE_QUESTION, ["1 Great", "2 Good", "3 Fine", "4 Bad"]]);
    act();
    await vi.advanceTimersByTimeAsync(0);
    expect(useChoiceOverlay.getState().open).toBe(false);
    if (rating) expect(filed).toHaveBeenCalledWith(rating);
    else expect(filed).not.toHaveBeenCalled();
    off();
  });
});
