import { afterEach, describe, expect, it, vi } from "vitest";
import { DOM_SHOT_TIMEOUT_MS, withTimeout } from "./testBridge";

afterEach(() => vi.useRealTimers());

describe("the time limit of a DOM screenshot", () => {
  it("fails with the limit named once it passes", async () => {
    vi.useFakeTimers();
    const p = withTimeout(new Promise<string>(() => {}), DOM_SHOT_TIMEOUT_MS, "toPng");
    const seen = p.then(
      () => "resolved",
      (e: Error) => e.message,
    );
    await vi.advanceTimersByTimeAsync(DOM_SHOT_TIMEOUT_MS);
    expect(await seen).toBe("toPng timed out after 4000ms");
  });
  it.each([
    ["a value in time", () => Promise.resolve("data:image/png;base64,AA=="), "data:image/png;base64,AA=="],
    ["a failure in time", () => Promise.reject(new Error("no canvas")), "no canvas"],
  ])("passes on %s and clears its timer", async (_, inner, want) => {
    vi.useFakeTimers();
    const got = await withTimeout(inner(), DOM_SHOT_TIMEOUT_MS, "toPng").catch((e: Error) => e.message);
    expect(got).toBe(want);
    expect(vi.getTimerCount()).toBe(0);
  });
});
