// Reordering the strip by pointer events rather than drag and drop, so a
// thumbnail moves the same way under every engine the page runs in.

import type { PointerEvent as ReactPointerEvent, RefObject } from "react";
import type { DeckModel } from "./model";

/** A press on thumbnail i: a click goes to that slide, a drag past a few pixels moves it where it is dropped. */
export function dragThumb(i: number, ev: ReactPointerEvent, strip: RefObject<HTMLDivElement | null>, model: DeckModel, readOnly: boolean, setStripDrag: (d: { from: number; to: number } | null) => void): void {
  if (ev.button !== 0) return;
  const y0 = ev.clientY;
  let dragging = false;
  const targetAt = (y: number) => {
    const items = [...(strip.current?.querySelectorAll<HTMLElement>(".slide-thumb") ?? [])];
    let to = items.length - 1;
    for (let k = 0; k < items.length; k++) {
      const r = items[k]!.getBoundingClientRect();
      if (y < r.top + r.height / 2) {
        to = k;
        break;
      }
    }
    return to;
  };
  const move = (e: PointerEvent) => {
    if (!dragging && Math.abs(e.clientY - y0) < 6) return;
    dragging = true;
    setStripDrag({ from: i, to: targetAt(e.clientY) });
  };
  const up = (e: PointerEvent) => {
    window.removeEventListener("pointermove", move);
    window.removeEventListener("pointerup", up);
    setStripDrag(null);
    if (!dragging) {
      model.goTo(i);
      return;
    }
    if (readOnly) return;
    const to = targetAt(e.clientY);
    let dest = to > i ? to - (to === deckLen() - 1 && e.clientY > lastMid() ? 0 : 1) : to;
    dest = Math.max(0, Math.min(deckLen() - 1, dest));
    model.moveSlide(i, dest);
  };
  const deckLen = () => model.deck.slides.length;
  const lastMid = () => {
    const items = strip.current?.querySelectorAll<HTMLElement>(".slide-thumb");
    const r = items?.[items.length - 1]?.getBoundingClientRect();
    return r ? r.top + r.height / 2 : Infinity;
  };
  window.addEventListener("pointermove", move);
  window.addEventListener("pointerup", up);
}
