// The calendar's review card open over the canvas, answered from the prompt
// bar: Enter or a yes adds the event as the card's own button does; a no,
// "cancel" or Escape closes it; other text is routed with the card left open.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { awaitingOverlay, setAwaitingOverlay } from "../actions/bind";
import { EventCard } from "../calendar/EventCard";
import { allEvents } from "../calendar/model";
import { _resetCalendarForTests } from "../calendar/model.test-support";
import { OverlayHost } from "../shell/OverlayHost";
import { closeAllOverlays, openOverlayFor, registerOverlayPlugin, topAwaitingOverlay, useOverlayStack } from "../shell/overlays";
import { escapeBar, setBarText, submitBar, useBar } from "./bar";
import { placeholderFor } from "./keys";
import { setPromptRouter } from "./route";
import "./store";
import { resetPromptCanvas } from "./store.test-support";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
let routed: string[];

const start = new Date(2026, 11, 21, 15, 0).toISOString();

async function openCard() {
  await act(async () => void openOverlayFor("calendar-event", { title: "Design review", start }, null));
}
const cardOpen = () => useOverlayStack.getState().stack.some((o) => o.pluginId === "calendar-event");
const titles = () => allEvents().map((e) => e.title);

beforeEach(async () => {
  _resetCalendarForTests();
  resetPromptCanvas();
  closeAllOverlays();
  useBar.setState({ text: "", note: null });
  routed = [];
  setPromptRouter({ route: (t) => void routed.push(t), explain: () => "" });
  registerOverlayPlugin({ id: "calendar-event", title: "Add to calendar", component: EventCard });
  setAwaitingOverlay(topAwaitingOverlay);
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(<OverlayHost />));
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
  setAwaitingOverlay(null);
  setPromptRouter(null);
  closeAllOverlays();
});

describe("a review card answered from the bar", () => {
  it("says it awaits acceptance while shown, and the bar names its action", async () => {
    expect(awaitingOverlay().top()).toBeNull();
    await openCard();
    expect(awaitingOverlay().top()?.action).toBe("add to calendar");
    const action = awaitingOverlay().top()?.action;
    expect(placeholderFor({ active: null, readOnly: false, currentPageTitle: null, originPageTitle: null, completed: false, overlayAction: action })).toBe("↵ to add to calendar · esc to close");
    await act(async () => void closeAllOverlays());
    expect(awaitingOverlay().top()).toBeNull();
  });

  it.each([
    ["", true],
    ["yes", true],
    ["ok", true],
    ["no", false],
    ["cancel", false],
    ["never mind", false],
  ])("%j confirms it: %s", async (typed, adds) => {
    await openCard();
    await act(async () => {
      setBarText(typed, false);
      await submitBar();
    });
    expect(cardOpen()).toBe(false);
    expect(titles()).toEqual(adds ? ["Design review"] : []);
    expect(useBar.getState().text).toBe("");
    expect(routed).toEqual([]);
  });

  it("confirms the fields as edited on the card", async () => {
    await openCard();
    const input = host.querySelector<HTMLInputElement>('[data-calendar-card] input[type="text"], [data-calendar-card] input:not([type])')!;
    const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
    await act(async () => {
      set.call(input, "Design review (moved)");
      input.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => void (await submitBar()));
    expect(titles()).toEqual(["Design review (moved)"]);
  });

  it("stays open on an invalid card, showing the card's own error", async () => {
    await act(async () => void openOverlayFor("calendar-event", { title: "", start }, null));
    await act(async () => void (await submitBar()));
    expect(cardOpen()).toBe(true);
    expect(titles()).toEqual([]);
    expect(host.querySelector("[data-calendar-card] .error")?.textContent).toBeTruthy();
  });

  it("closes on Escape in the empty bar, and routes other text with the card left open", async () => {
    await openCard();
    setBarText("what else is on friday", false);
    await act(async () => void (await submitBar()));
    expect(routed).toEqual(["what else is on friday"]);
    expect(cardOpen()).toBe(true);
    await act(async () => void escapeBar(false));
    expect(cardOpen()).toBe(false);
    expect(titles()).toEqual([]);
  });
});
