// The home cards rendered: the not-connected states, a mail source handed in
// through the seam, and calendar events from the store.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { add } from "../calendar";
import { _resetCalendarForTests } from "../calendar/model.test-support";
import { useOAuthAccounts } from "../connections";
import { setDraftsSource, setMailCardsSource, setQuickActions, type MailMessage } from "./cards";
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
  setQuickActions(null);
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

  it("offer Compose email with mail and Chart this with the shell's opener, each given the selection", async () => {
    const buttons = () => [...host.querySelectorAll("[data-card=quick] button")].map((b) => b.textContent);
    await mount();
    expect(buttons()).toEqual(["Schedule meeting"]);
    act(() => root.unmount());
    host.remove();

    const composed: string[] = [];
    const charted: string[] = [];
    setMailCardsSource({ connectionState: () => "connected", query: async () => [], openInbox: () => {}, compose: (sel) => composed.push(sel) });
    setQuickActions({ selection: () => "a: 1\nb: 2", chartThis: (sel) => charted.push(sel) });
    await mount();
    expect(buttons()).toEqual(["Compose email", "Schedule meeting", "Chart this"]);
    const click = (label: string) => act(() => [...host.querySelectorAll<HTMLButtonElement>("[data-card=quick] button")].find((b) => b.textContent === label)!.click());
    click("Compose email");
    click("Chart this");
    expect(composed).toEqual(["a: 1\nb: 2"]);
    expect(charted).toEqual(["a: 1\nb: 2"]);
  });

  it("listen to a mail source set after they mounted", async () => {
    await mount();
    let connected = false;
    const listeners = new Set<() => void>();
    setMailCardsSource({
      connectionState: () => (connected ? "connected" : "none"),
      query: async () => [{ unread: true, fromName: "Cy", subject: "Hello" }],
      openInbox: () => {},
      subscribe: (l) => (listeners.add(l), () => listeners.delete(l)),
    });
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    expect(card("inbox")).toContain("Email not connected.");
    connected = true;
    await act(async () => {
      for (const l of listeners) l();
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(card("inbox")).toContain("Cy Hello");
  });

  it("agree with each other: the Inbox count is the summary's, and events made here are not “not connected”", async () => {
    const inbox: MailMessage[] = Array.from({ length: 20 }, (_, i) => ({ unread: i < 18, fromName: `P${i}`, subject: `S${i}` }));
    setMailCardsSource({
      connectionState: () => "connected",
      query: async ({ unreadOnly, limit }) => (unreadOnly ? inbox.filter((m) => m.unread) : inbox).slice(0, limit),
      openInbox: () => {},
    });
    const d = new Date();
    add({ title: "Standup", start: new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1, 9).toISOString(), end: new Date(d.getFullYear(), d.getMonth(), d.getDate() + 1, 9, 15).toISOString() });
    await mount();
    await act(async () => new Promise((r) => setTimeout(r, 50)));
    expect(card("summary")).toContain("18 unread — newest from P0.");
    expect(card("inbox")).toMatch(/^18 unread/);
    expect(card("inbox")).toContain("P2 S2");
    expect(card("next")).toContain("Standup");
    expect(card("agenda")).not.toContain("not connected");
  });
});
