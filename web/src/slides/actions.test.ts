import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createDefaultPresentation, type Slide } from "../deck";
import { DeckModel } from "./editor/model";
import { installSlidesEvents } from "./editor/events";
import { AGENT_LANE_NOT_READY, FIND_WHAT, HOW_BIG, setSlidesAgentHandOff, slideActionById, slideNumber, WHICH_SLIDE } from "./actions";

const slides: Slide[] = ["One", "Two", "Three"].map((h, i) => ({ id: `s${i}`, layout: "idea", heading: h, blocks: [{ type: "text", content: `about ${h}` }] }));
let m: DeckModel;
let off: (() => void) | null = null;
const run = (id: string, args: Record<string, unknown> = {}) => slideActionById(id)!.run(args);

beforeEach(() => {
  m = new DeckModel("p1", { ...createDefaultPresentation(), slides }, () => {});
  off = installSlidesEvents(m);
});
afterEach(() => {
  off?.();
  setSlidesAgentHandOff(null);
});

describe("deck actions", () => {
  it.each<[string, Record<string, unknown>, number]>([
    ["slides.last", {}, 2],
    ["slides.first", {}, 0],
    ["slides.goto", { index: 2 }, 1],
    ["slides.goto", { index: "third" }, 2],
  ])("%s %j shows slide %s", (id, args, at) => {
    m.current = 1;
    expect(run(id, args).kind).toBe("acted");
    expect(m.current).toBe(at);
  });

  it.each<[string, Record<string, unknown>, string]>([
    ["slides.goto", {}, WHICH_SLIDE],
    ["slides.find", {}, FIND_WHAT],
    ["slides.format_font_size", { target: "heading" }, HOW_BIG],
  ])("%s asks when its argument is missing", (id, args, msg) => {
    expect(run(id, args)).toEqual({ kind: "ask", msg });
  });

  it("retitles a slide named by ordinal or as the last", () => {
    expect(run("slides.set_heading", { n: "second", heading: "Middle" }).kind).toBe("acted");
    expect(run("slides.set_heading", { n: "last", heading: "End" }).kind).toBe("acted");
    expect(m.deck.slides.map((s) => s.heading)).toEqual(["One", "Middle", "End"]);
  });

  it("inserts a block named by a spoken synonym, with its note", () => {
    expect(run("slides.insert_block", { type: "graph" })).toMatchObject({ kind: "acted", note: "added a chart block — paste or type its data" });
    expect(m.slide.blocks.at(-1)?.type).toBe("chart");
  });

  it("hands an insert-slide request to the agent loop, or says it is not ready", () => {
    expect(run("slides.insert_slide", { topic: "pricing", layout: "title" })).toEqual({ kind: "tell", msg: AGENT_LANE_NOT_READY });
    const handed: string[] = [];
    setSlidesAgentHandOff((t) => (handed.push(t), true));
    expect(run("slides.insert_slide", { topic: "pricing", layout: "title" })).toMatchObject({ kind: "acted", note: "handed to the slides agent: Add a title slide about pricing" });
    run("slides.insert_slide", {});
    expect(handed).toEqual(["Add a title slide about pricing", "Add a slide to the current deck"]);
  });

  it("tells the user when no deck is on screen", () => {
    off?.();
    off = null;
    expect(run("slides.next").kind).toBe("unhandled");
  });

  it.each<[unknown, number | null | undefined]>([
    [3, 3],
    ["tenth", 10],
    ["2nd", 2],
    ["last", -1],
    ["current", undefined],
    [0, null],
    ["many", null],
  ])("reads slide number %j as %j", (v, n) => expect(slideNumber(v)).toBe(n));
});
