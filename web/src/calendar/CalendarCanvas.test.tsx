// The calendar canvas as a user meets it: the not-connected line, the view
// switch through "halm:calendar-op", and the editor's rules.
import { act, createRef } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CanvasHandle } from "../canvas/registry";
import { editorHistoryOfPage } from "../canvas/edits";
import { useOAuthAccounts } from "../connections";
import { dispatchDomAction } from "../core/actionBus";
import { navigationProvider } from "../actions/navProvider";
import { importIcsText, syncText, NOT_CONNECTED_LINE } from "./CalendarCanvas";
import CalendarCanvas from "./CalendarCanvas";
import { rowsPerView } from "../canvas/longList";
import { add, addMany, allEvents, byId, clockTime } from "./model";
import { _resetCalendarForTests } from "./model.test-support";
import { useToast } from "../core/toast";
import type { Page } from "../store/schema";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let root: Root;
let host: HTMLDivElement;
const handle = createRef<CanvasHandle>();

async function mount() {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(<CalendarCanvas page={{ id: "g-calendar" } as Page} readOnly={false} handleRef={handle} />));
}

const q = <T extends Element = HTMLElement>(css: string) => host.querySelector(css) as T | null;
const click = async (el: Element | null) => act(async () => void (el as HTMLElement).click());
async function type(css: string, value: string) {
  const el = q<HTMLInputElement>(css)!;
  const set = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(el), "value")!.set!;
  await act(async () => {
    set.call(el, value);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

beforeEach(async () => {
  _resetCalendarForTests();
  useOAuthAccounts.setState({ accounts: [] });
  await mount();
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
  vi.restoreAllMocks();
});

describe("the calendar canvas", () => {
  it("says events stay on this device when Google is not connected, and offers no Sync", () => {
    expect(host.textContent).toContain(NOT_CONNECTED_LINE);
    expect(q(".cal-sync")).toBeNull();
    expect(host.querySelectorAll(".cal-month .cal-day")).toHaveLength(42);
  });

  it("is the page's navigation provider while mounted: targets, views, months, next, previous and up", async () => {
    const nav = navigationProvider()!;
    expect(nav.targets().map((t) => t.id)).toEqual(["today", "view:month", "view:week", "view:day", ...Array.from({ length: 12 }, (_, i) => `month:${i}`)]);
    expect(nav.targets()[4]).toEqual({ id: "month:0", label: "January", kind: "month" });
    await act(async () => void expect(nav.goto("view:week")).toBe(true));
    expect(q(".calendar-canvas")!.dataset.view).toBe("week");
    await act(async () => void expect(nav.next("day")).toBe(true));
    expect(q(".calendar-canvas")!.dataset.view).toBe("day");
    await act(async () => void expect(nav.up()).toBe(true));
    expect(q(".calendar-canvas")!.dataset.view).toBe("month");
    expect(nav.goto("nowhere")).toBe(false);
    act(() => root.unmount());
    expect(navigationProvider()).toBeNull();
    await mount();
  });

  it("switches views on halm:calendar-op and refuses other kinds", async () => {
    let out!: ReturnType<typeof dispatchDomAction>;
    await act(async () => void (out = dispatchDomAction("halm:calendar-op", { kind: "view", mode: "day" })));
    expect(out).toMatchObject({ kind: "acted", note: "view: day" });
    expect(q(".calendar-canvas")!.dataset.view).toBe("day");
    expect(host.querySelectorAll(".cal-hour")).toHaveLength(24);
    await act(async () => void (out = dispatchDomAction("halm:calendar-op", { kind: "zoom" })));
    expect(out).toMatchObject({ kind: "error", msg: "calendar-op with no handled view kind" });
  });

  it("asks for a title, saves a new local event, and asks before discarding edits", async () => {
    await click(host.querySelectorAll(".cal-month .cal-day")[10]);
    await click(q(".cal-editor .primary"));
    expect(q(".cal-editor .error")!.textContent).toBe("Give the event a title first.");
    await type(".cal-editor [data-field=title]", "Dentist");
    await click(q(".cal-editor .primary"));
    expect(allEvents()).toMatchObject([{ title: "Dentist", source: "local" }]);

    const confirm = vi.spyOn(window, "confirm").mockReturnValue(false);
    await click(q(".cal-chip"));
    await type(".cal-editor [data-field=title]", "Dentist (moved)");
    await click([...host.querySelectorAll(".cal-editor button")].find((b) => b.textContent === "Close")!);
    expect(confirm).toHaveBeenCalledWith("Discard unsaved changes to this event?");
    expect(q(".cal-editor")).not.toBeNull();
    await click(q(".cal-editor .danger"));
    expect(confirm).toHaveBeenLastCalledWith("Delete “Dentist”?");
    expect(allEvents()).toHaveLength(1);
    confirm.mockReturnValue(true);
    await click(q(".cal-editor .danger"));
    expect(allEvents()).toEqual([]);
    expect(useToast.getState().message).toBe("Deleted “Dentist”");
    await act(async () => useToast.getState().action!.onClick());
    expect(allEvents()).toMatchObject([{ title: "Dentist", source: "local" }]);
  });

  it("draws the week as seven equal columns over one time grid, at the times the editor offers", async () => {
    const d = new Date();
    await act(async () => add({ title: "Review", start: new Date(d.getFullYear(), d.getMonth(), d.getDate(), 14, 30).toISOString(), end: new Date(d.getFullYear(), d.getMonth(), d.getDate(), 15, 30).toISOString() }));
    await act(async () => void dispatchDomAction("halm:calendar-op", { kind: "view", mode: "week" }));
    expect(host.querySelectorAll(".cal-week-grid .cal-col")).toHaveLength(7);
    expect(host.querySelectorAll(`.cal-week-grid .cal-col[data-week-day="${d.getDate()}"] .cal-week-slot`)).toHaveLength(24);
    const block = q<HTMLElement>(".cal-week-grid .cal-block")!;
    expect([block.style.top, block.style.height]).toEqual([`${14.5 * 48}px`, "48px"]);
    const shown = block.querySelector(".muted")!.textContent;
    await click(block);
    const start = q<HTMLSelectElement>(".cal-editor [data-field=start]")!;
    expect(start.value).toBe("14:30");
    expect(start.selectedOptions[0].textContent).toBe(shown);
  });

  it("points the Today panel to the next event: today's first not over, else a later day's", async () => {
    const d = new Date();
    const at = (days: number, h: number, m = 0) => new Date(d.getFullYear(), d.getMonth(), d.getDate() + days, h, m).toISOString();
    await act(async () => add({ title: "Tomorrow's call", start: at(1, 10), end: at(1, 11) }));
    expect(q("[data-next-event]")!.textContent).toContain("Next: Tomorrow's call · ");
    await act(async () => add({ title: "Late review", start: at(0, 23, 58), end: at(0, 23, 59) }));
    expect(q("[data-next-event]")).toBeNull();
    expect(q(".cal-left li.next")!.textContent).toBe(`${clockTime(new Date(at(0, 23, 58)))} Late reviewNext`);
  });

  it("reads as text and undoes through its handle", async () => {
    const ev = await act(async () => add({ title: "Standup", start: new Date(2026, 2, 9, 9).toISOString(), end: new Date(2026, 2, 9, 9, 15).toISOString() }));
    expect(handle.current!.getText()).toBe(`${new Date(2026, 2, 9, 9).toLocaleString("en-US")} — Standup`);
    expect(handle.current!.getJson()).toEqual({ events: [ev] });
    await act(async () => void (handle.current!.undo as () => boolean)());
    expect(byId(ev.id)).toBeUndefined();
  });

  it("tells the shell's undo (the Edit menu, Ctrl+Z) what its history can do, and steps it", async () => {
    const h = () => editorHistoryOfPage("g-calendar")!;
    expect([h().canUndo(), h().canRedo()]).toEqual([false, false]);
    const ev = await act(async () => add({ title: "Review", start: new Date(2026, 2, 9, 9).toISOString(), end: new Date(2026, 2, 9, 10).toISOString() }));
    expect([h().canUndo(), h().canRedo()]).toEqual([true, false]);
    await act(async () => void h().undo());
    expect([byId(ev.id), h().canUndo(), h().canRedo()]).toEqual([undefined, false, true]);
    await act(async () => void h().redo());
    expect(byId(ev.id)?.title).toBe("Review");
    act(() => root.unmount());
    expect(editorHistoryOfPage("g-calendar")).toBeUndefined();
    await mount();
  });

  it("imports .ics within the limits and says what it did", () => {
    const ics = "BEGIN:VEVENT\nSUMMARY:Talk\nDTSTART:20260312T150000Z\nEND:VEVENT";
    expect(importIcsText(ics)).toBe("Imported 1 event(s).");
    expect(importIcsText(ics)).toBe("Imported 0 event(s), skipped 1 already here.");
    expect(importIcsText("hello")).toBe("No events found in the .ics.");
    const many = Array.from({ length: 5001 }, (_, i) => `BEGIN:VEVENT\nSUMMARY:E${i}\nDTSTART:20260312\nEND:VEVENT`).join("\n");
    expect(importIcsText(many)).toBe("Import failed: this .ics is too large to import (at most 5 MB and 5,000 events)");
    expect(allEvents()).toHaveLength(1);
  });

  it.each<[unknown, string]>([
    [{ added: 2, updated: 5 }, "Synced — +2 new, 5 updated"],
    [{ error: new Error("Google Calendar pull failed: 500 x") }, "Sync failed: Google Calendar pull failed: 500 x"],
    [{ error: Object.assign(new Error("blocked"), { name: "EgressForbidden", mode: "offline" }) }, "Calendar sync is paused in Offline mode — switch to Online (the mode pill, top-right)."],
    [{ error: Object.assign(new Error("blocked"), { name: "EgressForbidden", mode: "llm-local" }) }, "Calendar sync is paused in Local-models mode — switch to Online (the mode pill, top-right)."],
  ])("Sync says %j", (r, want) => {
    expect(syncText(r as Parameters<typeof syncText>[0])).toBe(want);
  });
});

describe("a busy today", () => {
  it("draws the rows its panel has room for once laid out, and that many from the first paint when opened again", async () => {
    const resized: ResizeObserverCallback[] = [];
    vi.stubGlobal(
      "ResizeObserver",
      class {
        constructor(cb: ResizeObserverCallback) {
          resized.push(cb);
        }
        observe() {}
        disconnect() {}
      },
    );
    vi.stubGlobal(
      "IntersectionObserver",
      class {
        observe() {}
        disconnect() {}
      },
    );
    // The panel ends 280 px below its heading: ten rows of 28 px, and one to spare.
    vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      const bottom = this.matches(".cal-left") ? 400 : this.matches(".cal-left h3") ? 120 : 0;
      return { bottom } as DOMRect;
    });
    const d = new Date();
    await act(async () =>
      addMany(Array.from({ length: 60 }, (_, i) => ({ title: `Busy ${i}`, start: new Date(d.getFullYear(), d.getMonth(), d.getDate(), 8, i).toISOString(), end: new Date(d.getFullYear(), d.getMonth(), d.getDate(), 9, i).toISOString() }))),
    );
    const todayRows = () => host.querySelectorAll(".cal-left li:not(.more)").length;
    act(() => root.unmount());
    host.remove();
    await mount();
    expect(todayRows()).toBe(rowsPerView(28));
    await act(async () => resized.forEach((cb) => cb([], {} as ResizeObserver)));
    expect(todayRows()).toBe(11);
    act(() => root.unmount());
    host.remove();
    resized.length = 0;
    await mount();
    expect(todayRows()).toBe(11);
    vi.unstubAllGlobals();
  });
});
