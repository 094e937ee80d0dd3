// Numbers on tiles: read against the numbering on screen, else as the
// position in the view, with the refusals the tools pass on.
import { describe, expect, it } from "vitest";
import { BADGE_COLORS, nextBadge, numberTiles, resolveNumber } from "./numbering";

const VIEW = Array.from({ length: 20 }, (_, i) => `p${i + 1}`);
const ON_SCREEN = numberTiles(["p9", "p10", "p11"]);

describe("resolveNumber", () => {
  it.each([
    ["12 with nothing numbered opens the 12th of the view", 12, null, undefined, { id: "p12", index: 11 }],
    ["2 on screen is the second numbered tile", 2, ON_SCREEN, undefined, { id: "p10", index: 9 }],
    ["ordinal counts in view order despite the numbering", 2, ON_SCREEN, "ordinal", { id: "p2", index: 1 }],
    ["a number past the numbering", 4, ON_SCREEN, undefined, { error: "photo number out of range" }],
    ["a number past the view", 21, null, undefined, { error: "no photo 21 — only 20 photo(s) in the current view" }],
    ["no number", undefined, null, undefined, { error: "photos-show-index dispatched with no number" }],
    ["zero", 0, null, undefined, { error: "photo number out of range" }],
  ])("%s", (_, n, numbering, frame, want) => {
    expect(resolveNumber(n, VIEW, numbering, frame)).toEqual(want);
  });

  it("never repeats a badge colour twice in a row", () => {
    let last = 0;
    for (let i = 0; i < 200; i++) {
      const k = nextBadge(last);
      expect(k).not.toBe(last);
      expect(k).toBeGreaterThanOrEqual(0);
      expect(k).toBeLessThan(BADGE_COLORS.length);
      last = k;
    }
  });
});
