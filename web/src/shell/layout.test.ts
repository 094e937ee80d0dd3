import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { APPS_RAIL, BOTTOM_RAIL, CONTENT_RAIL, glyphOf, isRailItemActive } from "./rails";
import { TIP_DELAY_MS, installTooltips } from "./tooltips";

describe("the rail item marked active", () => {
  const all = [...CONTENT_RAIL, ...APPS_RAIL, ...BOTTOM_RAIL];
  const active = (surface: string, section: string | null) => all.filter((r) => isRailItemActive(r, surface, section)).map((r) => r.label);
  it.each<[string, string | null, string[]]>([
    ["doc.page", null, ["Docs"]],
    ["slides.page", null, ["Slides"]],
    ["projects.page", null, ["Projects"]],
    ["settings.page", "about", ["Settings"]],
    ["settings.page", "map", ["Settings"]],
    ["settings.page", "diagnostics", ["Diag"]],
    ["settings.page", "activity", ["Diag"]],
    ["doc.page", "diagnostics", ["Docs"]],
  ])("%s at section %s", (surface, section, want) => expect(active(surface, section)).toEqual(want));

  it("gives each content kind its own page glyph", () => {
    expect([glyphOf("doc"), glyphOf("sheet"), glyphOf("slides"), glyphOf(undefined), glyphOf("home")]).toEqual(["¶", "▦", "▭", "¶", "⌂"]);
  });

  it("gives a canvas without a rail item its own glyph, and the palette opens it", async () => {
    expect(glyphOf("browser")).toBe("⊕");
    const { paletteItems } = await import("./Palette");
    expect(paletteItems().filter((i) => i.label.toLowerCase().includes("brows")).map((i) => i.label)).toEqual(["Open Browser"]);
  });
});

describe("tooltips", () => {
  let off: () => void;
  let button: HTMLButtonElement;
  const tip = () => document.querySelector<HTMLElement>(".tooltip")!;
  const hover = () => button.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
  beforeEach(() => {
    vi.useFakeTimers();
    button = document.createElement("button");
    button.title = "Back to Shopping list";
    button.textContent = "←";
    document.body.append(button);
    off = installTooltips();
  });
  afterEach(() => {
    off();
    button.remove();
    vi.useRealTimers();
  });

  it("shows the title after a rest, without the web view's own tooltip, and puts it back on a click", () => {
    hover();
    expect(button.hasAttribute("title")).toBe(false);
    expect(tip().hidden).toBe(true);
    vi.advanceTimersByTime(TIP_DELAY_MS);
    expect(tip().hidden).toBe(false);
    expect(tip().textContent).toBe("Back to Shopping list");
    document.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(tip().hidden).toBe(true);
    expect(button.title).toBe("Back to Shopping list");
  });

  it.each<[string, () => void]>([
    ["a scroll", () => document.dispatchEvent(new Event("scroll"))],
    ["a key", () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "a" }))],
    ["a resize", () => window.dispatchEvent(new Event("resize"))],
    ["its element leaving the page", () => button.remove()],
    [
      "its element moving",
      () => {
        button.getBoundingClientRect = () => new DOMRect(200, 300, 20, 20);
      },
    ],
  ])("hides on %s", (_n, change) => {
    hover();
    vi.advanceTimersByTime(TIP_DELAY_MS);
    expect(tip().hidden).toBe(false);
    change();
    vi.advanceTimersByTime(300);
    expect(tip().hidden).toBe(true);
    expect(button.getAttribute("title")).toBe("Back to Shopping list");
  });

  it("keeps showing while the pointer moves over the element's own parts, inside a titled bar", () => {
    const bar = document.createElement("div");
    bar.title = "Toolbar";
    document.body.append(bar);
    bar.append(button);
    const inner = document.createElement("span");
    button.append(inner);
    hover();
    inner.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
    vi.advanceTimersByTime(TIP_DELAY_MS);
    expect(tip().hidden).toBe(false);
    expect(tip().textContent).toBe("Back to Shopping list");
    bar.remove();
  });

  it("never shows when the pointer leaves before the delay", () => {
    hover();
    button.dispatchEvent(new MouseEvent("mouseout", { bubbles: true, relatedTarget: document.body }));
    vi.advanceTimersByTime(TIP_DELAY_MS * 2);
    expect(tip().hidden).toBe(true);
    expect(button.title).toBe("Back to Shopping list");
  });
});
