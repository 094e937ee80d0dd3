import { describe, expect, it } from "vitest";
import { createDefaultPresentation, type Deck } from "../../deck";
import { DeckModel } from "./model";
import { deckNavigation } from "./navigation";

function model(): DeckModel {
  const base = createDefaultPresentation();
  const deck: Deck = { ...base, slides: ["Intro", "", "Risks"].map((heading, i) => ({ ...base.slides[0]!, id: `s${i}`, heading })) };
  return new DeckModel("p-nav", deck, () => undefined);
}

describe("the deck's navigation provider", () => {
  it("lists the slides and steps through them, refusing past either end and other units", () => {
    const m = model();
    const nav = deckNavigation(m);
    expect(nav.targets()).toEqual([
      { id: "s0", label: "slide 1: Intro", kind: "slide" },
      { id: "s1", label: "slide 2", kind: "slide" },
      { id: "s2", label: "slide 3: Risks", kind: "slide" },
    ]);
    expect(nav.prev()).toBe(false);
    expect(nav.next("slide")).toBe(true);
    expect(m.current).toBe(1);
    expect(nav.goto("s2")).toBe(true);
    expect(m.current).toBe(2);
    expect(nav.next()).toBe(false);
    expect(nav.next("tab")).toBe(false);
    expect(nav.goto("missing")).toBe(false);
    expect(nav.up()).toBe(false);
  });
});
