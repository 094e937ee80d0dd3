import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { advanceClock } from "../core/clock";
import { resetClock } from "../core/clock.test-support";
import { KEYS } from "../core/storage/registry";
import { toast, useNotifyPrefs, useToast } from "../core/toast";
import { customMinutes, endFocusBlock, extendFocusBlock, loadFocusBlock, remainingText, startFocusBlock, useFocusBlock } from "./focusBlock";
import { resetFocusBlockForTests } from "./focusBlock.test-support";

const T0 = Date.UTC(2026, 11, 18, 9, 0, 0);
const stored = () => JSON.parse(localStorage.getItem(KEYS.focus) ?? "null");

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(T0);
  resetClock();
  resetFocusBlockForTests();
  localStorage.clear();
  useNotifyPrefs.setState({ muted: false });
  useToast.getState().hide();
});
afterEach(() => {
  resetFocusBlockForTests();
  vi.useRealTimers();
});

describe("custom length", () => {
  it.each([
    ["1", 1],
    ["240", 240],
    [" 45 ", 45],
    ["0", null],
    ["241", null],
    ["2.5", null],
    ["-3", null],
    ["", null],
    ["ten", null],
  ])("%j → %j", (text, want) => expect(customMinutes(text)).toBe(want));
});

describe("time left", () => {
  it.each([
    [25 * 60000, "25:00"],
    [61000, "1:01"],
    [59001, "1:00"],
    [999, "0:01"],
    [0, "0:00"],
    [-5000, "0:00"],
  ])("%d ms reads %s", (ms, want) => expect(remainingText(ms)).toBe(want));
});

describe("a focus block", () => {
  it("mutes, is stored, and at its end restores the mute state and says so, important, for 4000 ms", () => {
    startFocusBlock(25);
    expect(useNotifyPrefs.getState().muted).toBe(true);
    expect(stored()).toEqual({ endsAt: T0 + 25 * 60000, durationMin: 25, mutedBefore: false });
    // An ordinary notice is dropped while muted.
    toast("ordinary");
    expect(useToast.getState().visible).toBe(false);

    vi.advanceTimersByTime(25 * 60000 - 1);
    expect(useFocusBlock.getState().block).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(useFocusBlock.getState().block).toBeNull();
    expect(localStorage.getItem(KEYS.focus)).toBeNull();
    expect(useNotifyPrefs.getState().muted).toBe(false);
    expect(useToast.getState()).toMatchObject({ visible: true, message: "Focus session complete", important: true });
    vi.advanceTimersByTime(3999);
    expect(useToast.getState().visible).toBe(true);
    vi.advanceTimersByTime(1);
    expect(useToast.getState().visible).toBe(false);
  });

  it("keeps notices muted after the block when they were muted before it", () => {
    useNotifyPrefs.setState({ muted: true });
    startFocusBlock(50);
    expect(stored().mutedBefore).toBe(true);
    vi.advanceTimersByTime(50 * 60000);
    expect(useNotifyPrefs.getState().muted).toBe(true);
    // The completion notice is important, so it shows even while muted.
    expect(useToast.getState().message).toBe("Focus session complete");
  });

  it("grows by +5m and +15m", () => {
    startFocusBlock(1);
    extendFocusBlock(5);
    extendFocusBlock(15);
    expect(stored()).toMatchObject({ endsAt: T0 + 21 * 60000, durationMin: 21 });
    vi.advanceTimersByTime(20 * 60000);
    expect(useFocusBlock.getState().block).not.toBeNull();
    vi.advanceTimersByTime(60000);
    expect(useFocusBlock.getState().block).toBeNull();
  });

  it("ends on End session without the completion notice", () => {
    startFocusBlock(25);
    endFocusBlock();
    expect(useFocusBlock.getState().block).toBeNull();
    expect(useNotifyPrefs.getState().muted).toBe(false);
    expect(useToast.getState().visible).toBe(false);
    vi.advanceTimersByTime(30 * 60000);
    expect(useToast.getState().visible).toBe(false);
  });

  it("refuses lengths outside 1 to 240 minutes", () => {
    for (const m of [0, 241, Number.NaN]) startFocusBlock(m);
    expect(useFocusBlock.getState().block).toBeNull();
    expect(useNotifyPrefs.getState().muted).toBe(false);
  });

  it("a second block keeps the mute state from before the first", () => {
    startFocusBlock(25);
    startFocusBlock(50);
    expect(stored().mutedBefore).toBe(false);
    endFocusBlock();
    expect(useNotifyPrefs.getState().muted).toBe(false);
  });

  it("ends as soon as the page's clock is moved past its end", () => {
    startFocusBlock(1);
    advanceClock(61000);
    expect(useFocusBlock.getState().block).toBeNull();
    expect(useToast.getState().message).toBe("Focus session complete");
  });
});

describe("the stored block at load", () => {
  it.each([
    ["one that already ended is cleared and its mute undone", T0 - 1, false, null],
    ["one ending right now is cleared", T0, false, null],
    ["one still running is kept and armed", T0 + 60000, true, T0 + 60000],
  ])("%s", (_, endsAt, mutedAfter, keptEnd) => {
    useNotifyPrefs.setState({ muted: true });
    localStorage.setItem(KEYS.focus, JSON.stringify({ endsAt, durationMin: 25, mutedBefore: false }));
    const b = loadFocusBlock();
    expect(b?.endsAt ?? null).toBe(keptEnd);
    expect(useNotifyPrefs.getState().muted).toBe(mutedAfter);
    expect(localStorage.getItem(KEYS.focus) !== null).toBe(keptEnd !== null);
    if (keptEnd !== null) {
      vi.advanceTimersByTime(60000);
      expect(useFocusBlock.getState().block).toBeNull();
      expect(useNotifyPrefs.getState().muted).toBe(false);
    }
  });

  it.each([["not json"], ['{"durationMin":25}'], ['{"endsAt":"soon"}']])("a broken entry %s is dropped", (text) => {
    localStorage.setItem(KEYS.focus, text);
    expect(loadFocusBlock()).toBeNull();
    expect(localStorage.getItem(KEYS.focus)).toBeNull();
  });
});
