import { describe, expect, it } from "vitest";
import { deriveActGrants, grantsNote } from "./grants";
import { inferTrigger, isDue, nextDueAt, nextText, triggerText, cadenceText, titleCase } from "./timing";

const OWN = ["me@example.org"];

describe("act grants from instructions", () => {
  it.each([
    ["Every morning at 7:30 write a briefing and e-mail it to me", ["me@example.org"], 1],
    ["Summarise the news and email me and bob@example.com", ["me@example.org", "bob@example.com"], 2],
    ["Send the report by mail to Ann@Example.com, cc carl@x.io; bcc dee@y.io and eve@z.io", ["ann@example.com", "carl@x.io", "dee@y.io", "eve@z.io"], 4],
    ["Watch the AAPL ticker and notify me", null, 0],
    ["Email it to the team", null, 0],
  ])("%s", (text, scope, perAct) => {
    const g = deriveActGrants(text, OWN);
    if (!scope) return expect(g).toEqual([]);
    expect(g).toEqual([{ capability: "send", scope, perActCap: perAct, cumulativeCap: 20, period: "run" }]);
  });

  it("notes what the agent may mail", () => {
    const text = "email me and bob@example.com";
    expect(grantsNote(text, deriveActGrants(text, OWN), OWN)).toBe("; may email you (me@example.org), bob@example.com without asking — anyone else needs an edit");
    expect(grantsNote("e-mail me the digest", [], [])).toBe("; it emails you, but no mailbox is connected to scope that to — it may not email anyone until one is");
    expect(grantsNote("email it to the team", [], OWN)).toMatch(/^; it sends mail but its instructions name no recipient/);
    expect(grantsNote("notify me", [], OWN)).toBe("");
  });
});

describe("triggers from instructions", () => {
  it.each([
    ["Every morning at 7:30 send me a briefing", { kind: "time", at: { hour: 7, minute: 30 } }],
    ["Daily at 9pm summarise my day", { kind: "time", at: { hour: 21, minute: 0 } }],
    ["each day at 12 am clean up", { kind: "time", at: { hour: 0, minute: 0 } }],
    ["Check the inbox every 5 minutes", { kind: "interval", everyMs: 300_000 }],
    ["every 2 hours look around", { kind: "interval", everyMs: 7_200_000 }],
    ["check the feed every hour", { kind: "interval", everyMs: 3_600_000 }],
    ["every minutes", null],
    ["every evening tell me the weather", { kind: "time", at: { hour: 18, minute: 0 } }],
    ["look at 5 things", null],
  ])("%s", (text, want) => expect(inferTrigger(text)).toEqual(want));
});

describe("next due and due", () => {
  const at = (d: string) => new Date(d).getTime();
  it("time triggers move to tomorrow and to the listed weekdays", () => {
    const t = { kind: "time" as const, at: { hour: 9, minute: 0 } };
    expect(nextDueAt(t, at("2026-03-04T08:00:00"))).toBe(at("2026-03-04T09:00:00"));
    expect(nextDueAt(t, at("2026-03-04T09:00:00"))).toBe(at("2026-03-05T09:00:00"));
    // Friday evening, weekdays only → Monday
    expect(nextDueAt({ kind: "time", at: { hour: 9, minute: 0, days: [1, 2, 3, 4, 5] } }, at("2026-03-06T20:00:00"))).toBe(at("2026-03-09T09:00:00"));
    expect(nextDueAt({ kind: "interval", everyMs: 10 }, 1000)).toBe(61_000);
    expect(nextDueAt({ kind: "dependency" }, 1000)).toBeNull();
  });

  const base = { enabled: true, failureCount: 0, lastRunAt: 0, nextDueAt: 1000 };
  it.each([
    ["due", base, 1000, true],
    ["not yet", base, 999, false],
    ["disabled", { ...base, enabled: false }, 5000, false],
    ["cloud promoted", { ...base, cloudPromoted: true }, 5000, false],
    ["two failures wait 5 minutes", { ...base, failureCount: 2 }, 299_999, false],
    ["two failures after 5 minutes", { ...base, failureCount: 2 }, 300_000, true],
    ["five failures stop", { ...base, failureCount: 5 }, 10 ** 12, false],
    ["cooldown after ok", { ...base, lastRunStatus: "ok", cooldownMs: 10_000 }, 9_999, false],
  ])("%s", (_n, s, now, want) => expect(isDue(s, now)).toBe(want));
});

describe("schedule row texts", () => {
  it.each([
    [{ kind: "interval", everyMs: 300_000 }, "every 5 min", "every 5 minutes"],
    [{ kind: "interval", everyMs: 5_400_000 }, "every 1.5 h", "every 90 minutes"],
    [{ kind: "interval", everyMs: 7_200_000 }, "every 2 h", "every 120 minutes"],
    [{ kind: "time", at: { hour: 7, minute: 5 } }, "daily at 07:05", "every day at 07:05"],
    [{ kind: "time", at: { hour: 7, minute: 5, days: [1, 3] } }, "daily at 07:05", "every Mon/Wed at 07:05"],
    [{ kind: "dependency", afterAgentId: "agent-x" }, "after agent agent-x", "after agent agent-x"],
  ] as const)("%j", (t, row, cadence) => {
    expect(triggerText(t)).toBe(row);
    expect(cadenceText(t)).toBe(cadence);
  });
  it.each([
    [{ enabled: false, nextDueAt: 5 }, "paused"],
    [{ enabled: true, nextDueAt: null }, "—"],
    [{ enabled: true, nextDueAt: 0 }, "due now"],
    [{ enabled: true, nextDueAt: 12 * 60_000 }, "in 12 m"],
    [{ enabled: true, nextDueAt: 5_400_000 }, "in 1.5 h"],
    [{ enabled: true, nextDueAt: 3 * 86_400_000 }, "in 3 d"],
  ])("%j", (s, want) => expect(nextText(s, 0)).toBe(want));
  it("title-cases agent names", () => expect(titleCase("morning_news-digest bot")).toBe("Morning News Digest Bot"));
});
