// The open deck's navigation targets (its slides) for the app's navigation
// commands, registered as the canvas's provider while the editor is mounted.

import type { NavigationProvider } from "../../actions/navProvider";
import type { DeckModel } from "./model";

export function deckNavigation(model: DeckModel): NavigationProvider {
  const slideUnit = (u?: string) => u === undefined || u === "slide" || u === "page" || u === "item";
  const go = (i: number) => {
    if (i < 0 || i >= model.deck.slides.length || i === model.current) return false;
    model.goTo(i);
    return true;
  };
  return {
    targets: () => model.deck.slides.map((s, i) => ({ id: s.id, label: s.heading.trim() ? `slide ${i + 1}: ${s.heading.trim()}` : `slide ${i + 1}`, kind: "slide" })),
    goto: (id) => {
      const i = model.deck.slides.findIndex((s) => s.id === id);
      return i >= 0 && (i === model.current || go(i));
    },
    next: (unit) => slideUnit(unit) && go(model.current + 1),
    prev: (unit) => slideUnit(unit) && go(model.current - 1),
    // A deck has no level above its slides.
    up: () => false,
  };
}
