// The slides events the router and the prompt bar send to the open deck.

import { dispatchDomAction, type Outcome } from "../core/actionBus";
import { toast } from "../core/toast";

export const NO_DECK = "No slide deck is open to do that on — open one and try again.";
export const NO_DECK_TO_SEARCH = "No slide deck is open to search — open one and try again.";

const SEARCH_EVENTS = new Set(["halm:slides-find", "halm:slides-semantic"]);
export const SLIDES_EVENTS = ["halm:slides-op", "halm:slide-nav", "halm:slide-format", "halm:slide-action", "halm:slide-tool", "halm:slides-find", "halm:slides-semantic"] as const;

/** Sends a slides event; with no deck on screen the user is told so. */
export function dispatchSlidesEvent(name: (typeof SLIDES_EVENTS)[number], detail: unknown): Outcome {
  const out = dispatchDomAction(name, detail, { broadcast: true });
  if (out.kind === "unhandled") toast(SEARCH_EVENTS.has(name) ? NO_DECK_TO_SEARCH : NO_DECK, 4000);
  return out;
}
