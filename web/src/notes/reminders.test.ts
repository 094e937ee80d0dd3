import { beforeEach, describe, expect, it, vi } from "vitest";
import { add, byId, effectiveAlarm } from "./model";
import { _resetNotesForTests } from "./model.test-support";
import { reminderTick, SNOOZE_MS, type ReminderEnv } from "./reminders";
import { _resetRemindersForTests } from "./reminders.test-support";

const NOW = Date.UTC(2026, 2, 11, 9, 0);
const iso = (ms: number) => new Date(ms).toISOString();

function env(present: boolean, fail: Partial<Record<"toast" | "notify" | "feed", boolean>> = {}) {
  const got = { toasts: [] as Array<{ text: string; action?: { label: string; onClick: () => void } }>, notes: [] as string[][], feed: [] as string[][] };
  const e: ReminderEnv = {
    now: () => NOW,
    present: () => present,
    toast: (text, _ms, action) => {
      if (fail.toast) throw new Error("no toast host");
      got.toasts.push({ text, action });
    },
    notify: (title, body) => {
      if (fail.notify) throw new Error("notification permission is denied");
      got.notes.push([title, body]);
    },
    feed: (title, body) => {
      if (fail.feed) throw new Error("feed closed");
      got.feed.push([title, body]);
    },
  };
  return { e, got };
}

const due = (n: number) => Array.from({ length: n }, (_, i) => add({ body: `task ${i + 1}\ndetails`, remindAt: iso(NOW - 1000), nextFireAt: iso(NOW - 1000) }));

beforeEach(() => {
  _resetNotesForTests();
  _resetRemindersForTests();
  vi.spyOn(console, "warn").mockImplementation(() => {});
});

describe("the reminder tick", () => {
  it("shows one due reminder to a present user with a snooze, and fires it once", () => {
    const [n] = due(1);
    const { e, got } = env(true);
    expect(reminderTick(e)).toEqual([n.id]);
    expect(got.toasts.map((t) => t.text)).toEqual(["⏰ task 1"]);
    expect(got.feed).toEqual([["Reminder: task 1", "task 1\ndetails"]]);
    expect(byId(n.id)?.nextFireAt).toBeUndefined();
    expect(reminderTick(e)).toEqual([]);
    got.toasts[0].action!.onClick();
    expect(effectiveAlarm(byId(n.id)!)).toBe(NOW + SNOOZE_MS);
  });

  it.each([
    [1, true, { toasts: ["⏰ task 1"], notes: 0, feed: 1 }],
    [3, true, { toasts: ["⏰ 3 reminders due — see the activity panel"], notes: 0, feed: 3 }],
    [3, false, { toasts: [], notes: 3, feed: 3 }],
    [5, true, { toasts: ["⏰ 5 reminders due: task 1 · task 2 · task 3 · task 4 · task 5"], notes: 0, feed: 1 }],
    [5, false, { toasts: [], notes: 1, feed: 1 }],
  ])("%i due, present %s", (count, present, want) => {
    const items = due(count);
    const { e, got } = env(present);
    expect(reminderTick(e).sort()).toEqual(items.map((n) => n.id).sort());
    expect(got.toasts.map((t) => t.text)).toEqual(want.toasts);
    expect(got.notes).toHaveLength(want.notes);
    expect(got.feed).toHaveLength(want.feed);
    for (const n of items) expect(byId(n.id)?.nextFireAt).toBeUndefined();
  });

  it("coalesces beyond five titles and names an away user's reminder", () => {
    due(7);
    const { e, got } = env(false);
    reminderTick(e);
    expect(got.notes).toEqual([["7 reminders due", "task 1 · task 2 · task 3 · task 4 · task 5 (+2 more)"]]);
    _resetNotesForTests();
    add({ body: "", remindAt: iso(NOW), nextFireAt: iso(NOW) });
    const away = env(false);
    reminderTick(away.e);
    expect(away.got.notes).toEqual([["Reminder: (untitled reminder)", ""]]);
  });

  it("fires a snoozed reminder at its snooze time, not its original time", () => {
    const n = add({ body: "later", remindAt: iso(NOW - 60_000), nextFireAt: iso(NOW - 60_000), snoozedTo: iso(NOW + 5 * 60_000) });
    const { e, got } = env(true);
    expect(reminderTick(e)).toEqual([]);
    expect(got.toasts).toEqual([]);
    expect(byId(n.id)?.snoozedTo).toBeDefined();
  });

  it("keeps the alarm when every delivery fails, and delivers it on the next tick", () => {
    const [n] = due(1);
    const broken = env(false, { notify: true, feed: true });
    expect(reminderTick(broken.e)).toEqual([]);
    expect(byId(n.id)?.nextFireAt).toBeDefined();
    const ok = env(false, { feed: true });
    expect(reminderTick(ok.e)).toEqual([n.id]);
    expect(ok.got.notes).toEqual([["Reminder: task 1", "task 1\ndetails"]]);
  });

  it("clears the alarm when only the feed entry landed", () => {
    const [n] = due(1);
    const { e, got } = env(true, { toast: true });
    expect(reminderTick(e)).toEqual([n.id]);
    expect(got.feed).toHaveLength(1);
  });

  it("cuts the body of an OS notification at 200 characters", () => {
    add({ body: `long\n${"x".repeat(400)}`, remindAt: iso(NOW), nextFireAt: iso(NOW) });
    const { e, got } = env(false);
    reminderTick(e);
    expect(got.notes[0][1]).toHaveLength(200);
  });
});
