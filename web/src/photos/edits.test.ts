// Photo edits: values clamped as they are set, presets replacing every value,
// their aliases, and what the viewer draws from an edit.
import { describe, expect, it } from "vitest";
import { clampValue, cssFilter, cssTransform, DEFAULT_EDIT, editOf, EDITS_KEY, presetEdit, presetName, setEdit, withValue } from "./edits";

describe("photo edits", () => {
  it.each([
    ["brightness", 5, 2],
    ["brightness", -1, 0],
    ["saturate", 3.5, 3],
    ["grayscale", 2, 1],
    ["blur", 25, 20],
    ["hueRotate", 370, 10],
    ["hueRotate", -20, 340],
    ["rotate", 100, 90],
    ["rotate", -90, 270],
    ["rotate", 360, 0],
    ["contrast", Number.NaN, 1],
  ] as const)("%s %s is stored as %s", (key, v, want) => {
    expect(clampValue(key, v)).toBe(want);
  });

  it.each([
    ["bw", "bw"],
    ["Black and White", "bw"],
    ["grey-scale", "bw"],
    ["MONO", "bw"],
    ["mono_chrome", "bw"],
    ["retro", "vintage"],
    ["Vivid", "vivid"],
    ["sparkle", null],
  ])("preset name %j means %j", (name, want) => {
    expect(presetName(name)).toBe(want);
  });

  it("a preset replaces every value, including ones set before", () => {
    const e = withValue(withValue({ ...DEFAULT_EDIT }, "blur", 4), "rotate", 90);
    const warm = { ...presetEdit("warm") };
    expect(warm).toEqual({ ...DEFAULT_EDIT, sepia: 0.35, saturate: 1.15, hueRotate: 350, brightness: 1.03 });
    expect(e.blur).toBe(4);
    expect(warm.blur).toBe(0);
  });

  it("draws filters and the transform (rotation, then mirror) and stores per photo", () => {
    const e = { ...presetEdit("bw"), rotate: 90, flipH: true };
    expect(cssFilter(e)).toBe("grayscale(1)");
    expect(cssTransform(e)).toBe("rotate(90deg) scaleX(-1)");
    expect(cssFilter(DEFAULT_EDIT)).toBe("none");
    setEdit("7", e);
    expect(editOf("7")).toEqual(e);
    expect(JSON.parse(localStorage.getItem(EDITS_KEY)!)["7"]).toEqual(e);
    setEdit("7", { ...DEFAULT_EDIT });
    expect(JSON.parse(localStorage.getItem(EDITS_KEY)!)).toEqual({});
  });
});
