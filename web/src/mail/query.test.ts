import { describe, expect, it } from "vitest";
import { ageText, inboxCriteria, inboxPatternOf, inboxQuery, queryLabel, SAMPLE_NOTICE } from "./query";

const NOW = new Date(2026, 11, 19, 15, 0, 0);

describe("inbox.query", () => {
  it.each<[object, string]>([
    [{ unreadOnly: true }, "UNSEEN"],
    [{ from: 'ann "x" \\y' }, 'FROM "ann \\"x\\" \\\\y"'],
    [{ about: "budget\r\nA1 LOGOUT" }, 'TEXT "budgetA1 LOGOUT"'],
    [{ since: "today" }, "SINCE 19-Dec-2026"],
    [{ since: "this-week", unreadOnly: true }, "UNSEEN SINCE 12-Dec-2026"],
    [{}, ""],
  ])("criteria of %j", (a, want) => expect(inboxCriteria(a, NOW)).toBe(want));
  it.each<[object, string]>([
    [{}, "Inbox"],
    [{ unreadOnly: true }, "Unread emails"],
    [{ from: "ann", since: "this-week" }, "Emails from ann this week"],
    [{ about: "tax", since: "today" }, "Emails about tax today"],
  ])("label of %j", (a, want) => expect(queryLabel(a)).toBe(want));
  it.each<[string, string | null, object]>([
    ["show me unread emails", "inbox.unread", { unreadOnly: true }],
    ["what unread emails do I have", "inbox.what_unread", { unreadOnly: true }],
    ["emails from ann this week", "inbox.from", { from: "ann", since: "this-week" }],
    ["emails about the budget", "inbox.about", { about: "the budget" }],
    ["emails received today", "inbox.window", { since: "today" }],
    ["ann emails this week", "inbox.sender_window", { from: "ann", since: "this-week" }],
    ["recent emails", "inbox.recent", {}],
    ["write a poem", null, {}],
  ])("%j", (prompt, id, args) => {
    const p = inboxPatternOf(prompt);
    expect(p?.id ?? null).toBe(id);
    if (p) expect(p.args).toEqual(args);
  });
  it("ages in minutes, hours, days, else the date", () => {
    const t = NOW.getTime();
    expect([ageText(new Date(t - 5 * 60_000).toUTCString(), t), ageText(new Date(t - 3 * 3_600_000).toUTCString(), t), ageText(new Date(t - 2 * 86_400_000).toUTCString(), t)]).toEqual(["5m", "3h", "2d"]);
  });
  it("without an account answers plainly marked samples from example.com, filtered the same way", async () => {
    const r = await inboxQuery({ unreadOnly: true, limit: 3 }, NOW);
    expect(r.notice).toBe(SAMPLE_NOTICE);
    expect(r.rows.length).toBe(3);
    for (const row of r.rows) {
      expect(row.subject.startsWith("Sample:")).toBe(true);
      expect(row.fromAddress.endsWith("@example.com")).toBe(true);
      expect(row.unread).toBe(true);
    }
  });
});
