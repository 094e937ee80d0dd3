// The reminder tick: every 30 seconds (and once at start-up, in the main
// window only) the due alarms are delivered — a toast to a present user, an OS
// notification to an away one, and an entry in the activity feed. An alarm is
// cleared once one of its deliveries landed; when every path fails it stays
// for the next tick, so a broken notifier never swallows a reminder.

import { areaLogger } from "../core/diagnostics/areaLogger";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { active, clearAlarm, effectiveAlarm, firstLine, isReminder, snooze, type NoteItem } from "./model";
import { testSeams } from "../core/testSeams";

const log = areaLogger("notes");

export const TICK_MS = 30_000;
export const SNOOZE_MS = 10 * 60_000;
export const UNTITLED_REMINDER = "(untitled reminder)";
export const FEED_CHANNEL = "notes";

export interface ReminderEnv {
  now(): number;
  /** The window is visible and focused. */
  present(): boolean;
  toast(text: string, ms: number, action?: { label: string; onClick: () => void }): void;
  /** An OS notification; throws when it cannot be shown. */
  notify(title: string, body: string): void;
  /** An activity-feed entry on the notes channel; throws when it cannot be posted. */
  feed(title: string, body: string): void;
}

const reminderTitle = (n: NoteItem) => firstLine(n.body) || UNTITLED_REMINDER;
const cut = (s: string, n: number) => (s.length > n ? s.slice(0, n) : s);

export function dueReminders(now: number): NoteItem[] {
  return active().filter((n) => isReminder(n) && effectiveAlarm(n) <= now);
}

/** Runs one delivery; false (and one log line) when it failed. */
function attempt(what: string, id: string | null, f: () => void): boolean {
  try {
    f();
    return true;
  } catch (e) {
    log.warn(`notes: reminder ${what}${id ? ` of ${id}` : ""} failed: ${errorText(e)}`);
    return false;
  }
}

// An alarm being delivered is not picked up a second time by an overlapping tick.
const delivering = new Set<string>();

/** One tick: delivers every due alarm; answers the ids whose alarm was cleared. */
export function reminderTick(env: ReminderEnv): string[] {
  const now = env.now();
  const due = dueReminders(now).filter((n) => !delivering.has(n.id));
  if (!due.length) return [];
  for (const n of due) delivering.add(n.id);
  const present = env.present();
  const landed = new Set<string>();
  try {
    if (due.length > 3) {
      const titles = due.slice(0, 5).map(reminderTitle).join(" · ");
      const more = due.length > 5 ? ` (+${due.length - 5} more)` : "";
      const head = `${due.length} reminders due`;
      const list = `${titles}${more}`;
      const shown = present ? attempt("toast", null, () => env.toast(`⏰ ${head}: ${list}`, 8000)) : attempt("notification", null, () => env.notify(head, list));
      const fed = attempt("feed entry", null, () => env.feed(head, list));
      if (shown || fed) for (const n of due) landed.add(n.id);
      else for (const n of due) log.warn(`notes: reminder ${n.id} not delivered; kept for the next tick`);
    } else {
      let shared = false;
      if (present && due.length === 1) {
        const n = due[0];
        if (attempt("toast", n.id, () => env.toast(`⏰ ${reminderTitle(n)}`, 8000, { label: "Snooze 10m", onClick: () => void snooze(n.id, new Date(env.now() + SNOOZE_MS).toISOString()) }))) landed.add(n.id);
      } else if (present) {
        shared = attempt("toast", null, () => env.toast(`⏰ ${due.length} reminders due — see the activity panel`, 8000));
      }
      for (const n of due) {
        const title = reminderTitle(n);
        const body = cut(n.body ?? "", 200);
        if (!present && attempt("notification", n.id, () => env.notify(`Reminder: ${title}`, body))) landed.add(n.id);
        if (attempt("feed entry", n.id, () => env.feed(`Reminder: ${title}`, body)) || shared) landed.add(n.id);
        if (!landed.has(n.id)) log.warn(`notes: reminder ${n.id} not delivered; kept for the next tick`);
      }
    }
    for (const id of landed) clearAlarm(id);
  } finally {
    for (const n of due) delivering.delete(n.id);
  }
  return [...landed];
}

let timer: ReturnType<typeof setInterval> | null = null;

/** Starts the tick: at once, then every 30 seconds. Installed once. */
export function installReminderTick(env: ReminderEnv): () => void {
  if (timer) return () => {};
  const run = () => {
    try {
      reminderTick(env);
    } catch (e) {
      log.warn(`notes: reminder tick failed: ${errorText(e)}`);
    }
  };
  run();
  timer = setInterval(run, TICK_MS);
  return () => {
    if (timer) clearInterval(timer);
    timer = null;
  };
}

// ---- the page's own delivery paths

/** The OS notification through the web view (the shell hands it to the desktop's notification service). */
export function pageNotify(title: string, body: string): void {
  if (typeof Notification === "undefined") throw new Error("notifications are not available here");
  if (Notification.permission === "default") void Notification.requestPermission().catch(() => undefined);
  if (Notification.permission !== "granted") throw new Error(`notification permission is ${Notification.permission}`);
  new Notification(title, { body });
}

export const pageToast: ReminderEnv["toast"] = (text, ms, action) => toast(text, ms, action ? { action } : undefined);

let presenceOverride: boolean | null = null;
/** Test mode only: pretends the user is present or away. */
export function setPresenceOverride(v: boolean | null): void {
  presenceOverride = v;
}
export const pagePresent = () => presenceOverride ?? (document.visibilityState === "visible" && document.hasFocus());

function _resetRemindersForTests(): void {
  if (timer) clearInterval(timer);
  timer = null;
  delivering.clear();
  presenceOverride = null;
}

// What tests may reset or replace here; they take it from ./reminders.test-support.
declare global {
  interface HalmTestSeams {
    "notes/reminders": { _resetRemindersForTests: typeof _resetRemindersForTests };
  }
}
testSeams("notes/reminders", { _resetRemindersForTests });
