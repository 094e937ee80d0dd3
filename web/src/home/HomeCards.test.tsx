// The home cards rendered: the not-connected states, a mail source handed in
// through the seam, and calendar events from the store.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { _resetCalendarForTests, add } from "../calendar";
import { useOAuthAccounts } from "../connections";
import { setDraftsSource, setMailCardsSource, type MailMessage } from "./cards";
import { HomeCards } from "./HomeCards";

let root: Root;
let host: HTMLDivElement;
const card = (name: string) => host.querySelector(`[data-card=${name}]`)?.textContent ?? "";

async function mount() {
  host = document.createElement("div");
  document.body.appendChild(host);
  root = createRoot(host);
  await act(async () => root.render(<HomeCards />));
}

beforeEach(() => {
  _resetCalendarForTests();
  useOAuthAccounts.setState({ accounts: [] });
  setMailCardsSource(null);
  setDraftsSource(null);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("the home cards", () => {
  it("show what is not connected", async () => {
    await mount();
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(card("summary")).toBe("Email not connected.Tap to connect a Gmail / IMAP account.");
    expect(card("inbox")).toBe("InboxEmail not connected.Connect email");
    expect(card("next")).toBe("NextCalendar not connected.Connect");
    expect(card("agenda")).toBe("Agenda todayCalendar not connected.Connect calendar");
    expect(card("continue")).toBe("ContinueNo saved drafts.");
  });

  it("read mail through the seam and today's events from the calendar", async () => {
    const inbox: MailMessage[] = [
      { unread: true, fromName: "Ann", subject: "Budget" },
      { unread: false, fromAddress: "bo@example.test", subject: "Lunch" },
    ];
    setMailCardsSource({
      connectionState: () => "connected",
      query: async ({ unreadOnly, limit }) => (unreadOnly ? inbox.filter((m) => m.unread) : inbox).slice(0, limit),
      openInbox: () => {},
    });
    const soon = Date.now() + 20 * 60_000;
    add({ title: "Review", start: new Date(soon).toISOString(), end: new Date(soon + 1_800_000).toISOString(), location: "Room 2" });
    await mount();
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(card("summary")).toContain("1 unread · 2 total");
    expect(card("summary")).toContain("1 unread — “Budget” from Ann.");
    expect(card("inbox")).toContain("1 unread");
    expect(card("inbox")).toContain("Ann Budget");
    // an event later today (or just after midnight, tomorrow)
    expect(card("next")).toMatch(/Review(in \d+ min|tomorrow) · /);
    expect(card("next")).toContain("📍 Room 2");
  });
});
