import { describe, expect, it } from "vitest";
import type { ListedEvent } from "../calendar";
import { agendaRow, nextEvent, recentDrafts, savedAgo, summarizeInbox, type MailMessage } from "./cards";

const msg = (i: number, unread = false, subject = `Subject ${i}`): MailMessage => ({ unread, fromName: i % 2 ? `Person ${i}` : "", fromAddress: `p${i}@example.test`, subject });

describe("the inbox summary", () => {
  it.each<[string, MailMessage[], Partial<ReturnType<typeof summarizeInbox>>]>([
    ["no messages", [], { headline: "Inbox empty.", header: "0 unread · 0 total", senders: [] }],
    [
      "12 messages, none unread: senders of the first messages",
      Array.from({ length: 12 }, (_, i) => msg(i)),
      { headline: "All caught up — nothing unread.", header: "0 unread · 12 total", senders: ["p0", "Person 1", "p2"] },
    ],
    [
      "one unread with a 60-character subject",
      [msg(1), msg(2, true, "x".repeat(60))],
      { headline: `1 unread — “${"x".repeat(47)}…” from p2.`, senders: ["p2"] },
    ],
    ["several unread: the newest is the first unread", [msg(4), msg(3, true), msg(5, true), msg(3, true)], { headline: "3 unread — newest from Person 3.", senders: ["Person 3", "Person 5"] }],
    ["a sender without name or address", [{ unread: true, subject: "a" }, { unread: true }], { headline: "2 unread — newest from unknown." }],
  ])("%s", (_n, messages, want) => {
    expect(summarizeInbox(messages)).toMatchObject(want);
  });
});

describe("the next event", () => {
  const NOW = new Date(2026, 2, 6, 10, 0).getTime();
  const ev = (id: string, startMin: number, extra: Partial<ListedEvent> = {}): ListedEvent => ({
    id,
    title: id,
    start: new Date(NOW + startMin * 60_000).toISOString(),
    end: new Date(NOW + (startMin + 30) * 60_000).toISOString(),
    source: "local",
    ...extra,
  });
  it.each<[string, ListedEvent[], ListedEvent[], [string, string, string] | null]>([
    ["started 3 minutes ago is still next", [ev("a", -3), ev("b", 20)], [], ["a", "now", "started 3 min ago · 9:57 AM"]],
    ["started 6 minutes ago is not", [ev("a", -6), ev("b", 20)], [], ["b", "in 20m", "in 20 min · 10:20 AM"]],
    ["all-day events do not count", [ev("d", 60, { allDay: true })], [ev("t", 23 * 60)], ["t", "tomorrow", "tomorrow · 9:00 AM"]],
    ["nothing today or tomorrow", [ev("a", -120)], [], null],
  ])("%s", (_n, today, tomorrow, want) => {
    const n = nextEvent(today, tomorrow, NOW);
    expect(n && [n.event.id, n.badge, n.line]).toEqual(want);
  });

  it("agenda rows say all day or the start, with the place", () => {
    expect(agendaRow(ev("Lunch", 120, { location: "Cafe" }))).toEqual({ when: "12:00 PM", title: "Lunch · Cafe" });
    expect(agendaRow(ev("Holiday", 0, { allDay: true }))).toEqual({ when: "All day", title: "Holiday" });
  });
});

describe("drafts", () => {
  it("keeps the four newest and says how long ago", () => {
    const at = 1_000_000_000;
    expect(recentDrafts([1, 5, 3, 4, 2].map((n) => ({ id: `d${n}`, plugin: "compose", savedAt: n }))).map((d) => d.id)).toEqual(["d5", "d4", "d3", "d2"]);
    expect([10e3, 5 * 60e3, 3 * 3600e3, 2 * 86_400e3].map((ago) => savedAgo(at - ago, at))).toEqual(["saved just now", "saved 5m ago", "saved 3h ago", "saved 2d ago"]);
  });
});
