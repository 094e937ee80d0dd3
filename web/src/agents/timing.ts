// Schedule triggers and their timing: reading a cadence out of instructions,
// the next due time, the due test with its failure back-offs, and the texts of
// the Schedules rows.

export const MIN_INTERVAL_MS = 60_000;
export const MAX_FAILURES = 5;
/** Back-off after 1, 2, 3 and 4 consecutive failures. */
export const BACKOFF_MS = [60_000, 5 * 60_000, 30 * 60_000, 24 * 3_600_000] as const;

export interface TimeOfDay {
  hour: number;
  minute: number;
  /** Weekday numbers, 0 = Sunday. */
  days?: readonly number[];
}
export type Trigger = { kind: "interval"; everyMs: number } | { kind: "time"; at: TimeOfDay } | { kind: "dependency"; afterAgentId?: string };

const DAILY = /\b(daily|every\s+day|each\s+day|(every|each)\s+(morning|evening|night|afternoon))\b/i;
const AT_TIME = /\bat\s+(\d{1,2})(?::(\d{2}))?\s*(am|pm)?\b/i;
const INTERVAL = /\bevery\s+(\d+\s*)?(minutes?|mins?|hours?|hrs?|days?)\b/i;
const VERB_BEFORE_EVERY = /\b(run|notify|send|check|remind|summari[sz]e|update|email)\b[^.!?\n]*?\bevery\s+(minutes?|mins?|hours?|hrs?|days?)\b/i;
const PART_OF_DAY = /\bevery\s+(morning|afternoon|evening|night)\b/i;
const PART_HOURS: Record<string, number> = { morning: 9, afternoon: 14, evening: 18, night: 21 };

const unitMs = (unit: string) => (/^m/i.test(unit) ? 60_000 : /^h/i.test(unit) ? 3_600_000 : 86_400_000);

/** The trigger a schedule phrase in the instructions asks for, or null. */
export function inferTrigger(instructions: string): Trigger | null {
  const at = AT_TIME.exec(instructions);
  if (at && DAILY.test(instructions)) {
    let hour = Number(at[1]);
    const minute = at[2] ? Number(at[2]) : 0;
    const ampm = at[3]?.toLowerCase();
    if (ampm === "pm" && hour < 12) hour += 12;
    if (ampm === "am" && hour === 12) hour = 0;
    if (hour <= 23 && minute <= 59) return { kind: "time", at: { hour, minute } };
  }
  const every = INTERVAL.exec(instructions);
  if (every && (every[1] || VERB_BEFORE_EVERY.test(instructions))) {
    const n = every[1] ? Number(every[1].trim()) : 1;
    if (n > 0) return { kind: "interval", everyMs: Math.max(MIN_INTERVAL_MS, n * unitMs(every[2])) };
  }
  const part = PART_OF_DAY.exec(instructions);
  if (part) return { kind: "time", at: { hour: PART_HOURS[part[1].toLowerCase()], minute: 0 } };
  return null;
}

/** The next due time of a trigger after the reference time (null: never by time). */
export function nextDueAt(trigger: Trigger, refMs: number): number | null {
  if (trigger.kind === "interval") return refMs + Math.max(MIN_INTERVAL_MS, trigger.everyMs);
  if (trigger.kind !== "time") return null;
  const d = new Date(refMs);
  d.setHours(trigger.at.hour, trigger.at.minute, 0, 0);
  if (d.getTime() <= refMs) d.setDate(d.getDate() + 1);
  const days = trigger.at.days?.filter((n) => n >= 0 && n <= 6);
  if (days?.length) for (let i = 0; i < 8 && !days.includes(d.getDay()); i++) d.setDate(d.getDate() + 1);
  return d.getTime();
}

export interface DueFields {
  enabled: boolean;
  cloudPromoted?: boolean;
  failureCount: number;
  lastRunAt?: number | null;
  lastRunStatus?: string | null;
  cooldownMs?: number | null;
  nextDueAt?: number | null;
}

export function isDue(s: DueFields, now: number): boolean {
  if (!s.enabled || s.cloudPromoted || s.failureCount >= MAX_FAILURES) return false;
  const last = s.lastRunAt ?? 0;
  if (s.failureCount > 0 && now < last + BACKOFF_MS[s.failureCount - 1]) return false;
  if (s.lastRunStatus === "ok" && s.cooldownMs && now < last + s.cooldownMs) return false;
  return s.nextDueAt != null && now >= s.nextDueAt;
}

const pad2 = (n: number) => String(n).padStart(2, "0");
const oneDecimal = (n: number) => (Number.isInteger(Math.round(n * 10) / 10) ? String(Math.round(n)) : (Math.round(n * 10) / 10).toFixed(1));

/** The Schedules row's trigger text. */
export function triggerText(t: Trigger): string {
  if (t.kind === "interval") {
    const min = t.everyMs / 60_000;
    return min < 60 ? `every ${Math.round(min)} min` : `every ${oneDecimal(min / 60)} h`;
  }
  if (t.kind === "time") return `daily at ${pad2(t.at.hour)}:${pad2(t.at.minute)}`;
  return `after agent ${t.afterAgentId ?? "?"}`;
}

/** The Schedules row's next-run text. */
export function nextText(s: { enabled: boolean; nextDueAt?: number | null }, now: number): string {
  if (!s.enabled) return "paused";
  if (s.nextDueAt == null) return "—";
  const ms = s.nextDueAt - now;
  if (ms <= 0) return "due now";
  if (ms < 3_600_000) return `in ${Math.max(1, Math.round(ms / 60_000))} m`;
  if (ms < 86_400_000) return `in ${oneDecimal(ms / 3_600_000)} h`;
  return `in ${Math.round(ms / 86_400_000)} d`;
}

/** An agent's name as a row shows it: words split at "-", "_" and blanks, each capitalised. */
export const titleCase = (name: string) =>
  name
    .split(/[-_\s]+/)
    .filter(Boolean)
    .map((w) => w[0].toUpperCase() + w.slice(1))
    .join(" ");

const DAY_NAMES = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

/** The schedule tool's cadence text. */
export function cadenceText(t: Trigger): string {
  if (t.kind === "interval") {
    const n = Math.round(t.everyMs / 60_000);
    return `every ${n} minute${n === 1 ? "" : "s"}`;
  }
  if (t.kind === "time") {
    const hm = `${pad2(t.at.hour)}:${pad2(t.at.minute)}`;
    return t.at.days?.length ? `every ${t.at.days.map((d) => DAY_NAMES[d]).join("/")} at ${hm}` : `every day at ${hm}`;
  }
  return triggerText(t);
}
