// A meeting card closed half-filled keeps what was typed into it, not only
// what it opened with, and reopening the draft shows it again.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { getDraft } from "../actions/drafts";
import { EventCard } from "../calendar/EventCard";
import { OverlayHost } from "./OverlayHost";
import { registerOverlayDraftGuards } from "./overlayPlugins";
import { closeOverlay, openOverlayFor, registerOverlayPlugin, useOverlayStack } from "./overlays";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;

function typeInto(sel: string, text: string) {
  const el = host.querySelector<HTMLInputElement | HTMLTextAreaElement>(sel)!;
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  Object.getOwnPropertyDescriptor(proto, "value")!.set!.call(el, text);
  el.dispatchEvent(new Event("input", { bubbles: true }));
}
const field = (name: string) => host.querySelector<HTMLInputElement>(`[data-field=${name}]`)!.value;

beforeEach(async () => {
  localStorage.clear();
  useOverlayStack.setState({ stack: [] });
  registerOverlayPlugin({ id: "calendar.schedule", title: "Schedule meeting", component: EventCard });
  registerOverlayDraftGuards();
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(<OverlayHost />));
});
afterEach(async () => {
  await act(async () => root.unmount());
  host.remove();
});

describe("the meeting card's draft", () => {
  it("keeps the title and notes typed after it opened", async () => {
    const start = new Date(2026, 11, 21, 15, 0).toISOString();
    await act(async () => void openOverlayFor("calendar.schedule", { title: "New meeting", start }, null));
    await act(async () => typeInto("[data-field=title]", "Budget sync"));
    await act(async () => typeInto("[data-field=notes]", "Bring the Q3 numbers"));
    const id = useOverlayStack.getState().stack[0]!.instanceId;
    await act(async () => void closeOverlay(id));
    expect(getDraft("calendar.schedule")?.state).toMatchObject({ title: "Budget sync", notes: "Bring the Q3 numbers" });

    await act(async () => void openOverlayFor("calendar.schedule", getDraft("calendar.schedule")!.state, null));
    expect([field("title"), field("notes")]).toEqual(["Budget sync", "Bring the Q3 numbers"]);
  });

  it("a card left as it opened is not worth a draft", async () => {
    await act(async () => void openOverlayFor("calendar.schedule", { title: "New meeting" }, null));
    const id = useOverlayStack.getState().stack[0]!.instanceId;
    await act(async () => void closeOverlay(id));
    expect(getDraft("calendar.schedule")).toBeNull();
  });
});
