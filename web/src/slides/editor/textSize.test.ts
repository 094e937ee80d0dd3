import { beforeEach, describe, expect, it } from "vitest";
import { setActiveWorkspaceId } from "../../store/workspaceIndex";
import { createDefaultPresentation, type Slide } from "../../deck";
import { DeckModel } from "./model";
import { ALREADY_FITS, AT_SMALLEST, fitRegion, FIT_PASSES, OUT_OF_PASSES, resolveTarget, TOO_SMALL, TOO_WIDE, type BoxMeasure, type Measurer } from "./textSize";

/**
 * A slide box whose content height follows the heading's size: the region is
 * `perPx` pixels tall per pixel of font size, in a box `client` pixels high.
 */
function fakeScreen(m: DeckModel, o: { perPx?: number; client?: number; width?: (size: number) => number; clientW?: number; leaveAfter?: number } = {}): Measurer & { passes: number } {
  const perPx = o.perPx ?? 4;
  const client = o.client ?? 400;
  const clientW = o.clientW ?? 1000;
  const screen = {
    passes: 0,
    measure(): BoxMeasure | null {
      screen.passes++;
      if (o.leaveAfter !== undefined && screen.passes > o.leaveAfter) return null;
      const size = m.slide.headingStyle?.fontSize ?? 100;
      const h = size * perPx;
      const w = o.width ? o.width(size) : 500;
      return { scrollHeight: Math.max(client, h), clientHeight: client, scrollWidth: Math.max(clientW, w), clientWidth: clientW, regionHeight: h, regionWidth: w };
    },
    regions: () => [],
    renderedSize: () => null,
  };
  return screen;
}

let m: DeckModel;
let n = 0;
beforeEach(() => {
  setActiveWorkspaceId(`W-${Math.random()}`);
  const deck = createDefaultPresentation();
  deck.slides[0]!.headingStyle = { fontSize: 100 };
  m = new DeckModel(`p-fit-${++n}`, deck, () => undefined);
});

describe("fit", () => {
  it("shrinks in passes, keeps the result as one undo step, and says what it did", () => {
    const screen = fakeScreen(m, { perPx: 5, client: 400 });
    const out = fitRegion(m, "heading", screen);
    expect(out).toMatchObject({ kind: "acted" });
    const size = m.slide.headingStyle!.fontSize!;
    expect(size * 5).toBeLessThanOrEqual(401);
    expect(out).toMatchObject({ note: `shrink to fit: heading 100px → ${size}px` });
    expect(screen.passes).toBeLessThanOrEqual(FIT_PASSES + 1);
    expect(m.undo()).toBe(true);
    expect(m.slide.headingStyle!.fontSize).toBe(100);
    expect(m.undo()).toBe(false);
  });

  it.each([
    ["already fits", { perPx: 2 }, ALREADY_FITS, 100],
    ["would need text below 14 px", { perPx: 100, client: 400 }, TOO_SMALL, 100],
    ["runs off the side with an unbreakable word", { perPx: 1, client: 400, width: () => 3000 }, TOO_WIDE, 100],
  ])("%s", (_, o, msg, size) => {
    expect(fitRegion(m, "heading", fakeScreen(m, o))).toMatchObject({ kind: "tell", msg });
    expect(m.slide.headingStyle!.fontSize).toBe(size);
    expect(m.canUndo()).toBe(false);
  });

  it("tells the smallest-size text at 8 px and the too-small text at 14 px", () => {
    m.mapCurrent((s) => ({ ...s, headingStyle: { fontSize: 8 } }));
    expect(fitRegion(m, "heading", fakeScreen(m, { perPx: 100 }))).toMatchObject({ msg: AT_SMALLEST });
    m.mapCurrent((s) => ({ ...s, headingStyle: { fontSize: 14 } }));
    expect(fitRegion(m, "heading", fakeScreen(m, { perPx: 100 }))).toMatchObject({ msg: TOO_SMALL });
  });

  it("stops at the readable floor when shrinking does not help, and restores the size", () => {
    const stubborn: Measurer = {
      measure: () => ({ scrollHeight: 900, clientHeight: 400, scrollWidth: 100, clientWidth: 100, regionHeight: 10, regionWidth: 100 }),
      regions: () => [],
      renderedSize: () => null,
    };
    // The region is tiny next to the overflow: the next size is the floor, then the floor is too small.
    expect(fitRegion(m, "heading", stubborn)).toMatchObject({ kind: "tell", msg: TOO_SMALL });
    expect(m.slide.headingStyle!.fontSize).toBe(100);
  });

  it("runs out of passes and leaves the slide unchanged", () => {
    let h = 1000;
    const slow: Measurer = {
      measure: () => ({ scrollHeight: (h -= 1), clientHeight: 400, scrollWidth: 10, clientWidth: 10, regionHeight: 4000, regionWidth: 10 }),
      regions: () => [],
      renderedSize: () => null,
    };
    expect(fitRegion(m, "heading", slow)).toMatchObject({ kind: "tell", msg: OUT_OF_PASSES });
    expect(m.slide.headingStyle!.fontSize).toBe(100);
    expect(m.canUndo()).toBe(false);
  });

  it("stops when the slide leaves the screen", () => {
    expect(fitRegion(m, "heading", fakeScreen(m, { perPx: 5, leaveAfter: 1 }))).toMatchObject({ kind: "noop", reason: "cannot re-measure heading after a shrink pass — the slide left the screen" });
    expect(m.slide.headingStyle!.fontSize).toBe(100);
  });
});

describe("the region a size command acts on", () => {
  const s: Slide = { id: "a", layout: "idea", heading: "H", subheading: "", blocks: [{ type: "image", content: "" }, { type: "bullets", content: "- x" }] };
  const screen = (regions: { region: string; height: number; overflowX: number }[]): Measurer => ({ measure: () => null, regions: () => regions, renderedSize: () => null });
  it.each<[unknown, string | null, boolean, Measurer | null, string | null]>([
    ["Title", null, false, null, "heading"],
    ["subtitle", null, false, null, null],
    ["body", null, false, null, "block:1"],
    ["block:1", null, false, null, "block:1"],
    ["block:0", "heading", false, null, "heading"],
    [undefined, "block:1", false, null, "block:1"],
    [undefined, null, true, screen([{ region: "heading", height: 80, overflowX: 0 }, { region: "block:1", height: 40, overflowX: 30 }]), "block:1"],
    [undefined, null, true, screen([{ region: "heading", height: 80, overflowX: 0 }, { region: "block:1", height: 40, overflowX: 0 }]), "heading"],
    [undefined, null, false, null, "heading"],
  ])("target %j, selected %j, fit %j", (target, selected, fit, m, want) => {
    expect(resolveTarget(s, target, selected, fit, m)).toBe(want);
  });
});
