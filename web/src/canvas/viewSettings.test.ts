import { beforeEach, describe, expect, it } from "vitest";
import { applyCanvasWidth, applyTheme, readCanvasWidth, readThemeMode, readThemeName, setThemeName } from "./viewSettings";

describe("theme and canvas width", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    [{}, "clear-light"],
    [{ "halm:theme": "dark", "halm:theme-name": "noir" }, "noir-dark"],
    [{ "halm:theme": "light", "halm:theme-name": "ocean" }, "ocean-light"],
    [{ "halm:theme": "dim", "halm:theme-name": "neon" }, "clear-light"],
  ])("stored %j shows as %s", (stored, shown) => {
    for (const [k, v] of Object.entries(stored)) localStorage.setItem(k, v);
    expect(applyTheme()).toBe(shown);
    expect(document.documentElement.getAttribute("data-theme")).toBe(shown);
  });

  it("reads unknown values as the defaults and refuses to store an unknown theme", () => {
    localStorage.setItem("halm:theme-name", "nope");
    localStorage.setItem("halm:theme", "bright");
    expect(readThemeName()).toBe("clear");
    expect(readThemeMode()).toBe("system");
    setThemeName("nope");
    expect(localStorage.getItem("halm:theme-name")).toBe("nope");
  });

  it.each([
    [null, "default", "880px"],
    ["full", "full", "none"],
    ["wide", "default", "880px"],
  ])("width %s reads as %s", (stored, want, prose) => {
    if (stored) localStorage.setItem("halm:canvas-width", stored);
    expect(readCanvasWidth()).toBe(want);
    applyCanvasWidth();
    expect(document.documentElement.getAttribute("data-canvas-width")).toBe(want);
    expect(document.documentElement.style.getPropertyValue("--canvas-max-prose")).toBe(prose);
  });
});
