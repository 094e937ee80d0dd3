// Free time in the working day: every full and half hour that starts after
// now, ends by the end of the day, misses lunch if asked and overlaps nothing.

import { clockTime, overlappingEvents, type CalendarEvent } from "./model";

export interface SlotOptions {
  durationMinutes?: number;
  count?: number;
  withinDays?: number;
  workdayStart?: number;
  workdayEnd?: number;
  includeWeekends?: boolean;
  skipLunch?: boolean;
}

export interface Slot {
  start: string;
  end: string;
  label: string;
}

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
const num = (v: unknown, d: number) => (typeof v === "number" && Number.isFinite(v) ? v : typeof v === "string" && v.trim() && Number.isFinite(Number(v)) ? Number(v) : d);

export const dayLabel = (d: Date) => d.toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric" });
export const timeLabel = (d: Date) => clockTime(d);

export function findFreeSlots(events: readonly CalendarEvent[], o: SlotOptions, now: Date = new Date()): { slots: Slot[]; count: number; durationMin: number } {
  const duration = Math.max(5, Math.round(num(o.durationMinutes, 30)));
  const count = clamp(Math.round(num(o.count, 3)), 1, 10);
  const days = clamp(Math.round(num(o.withinDays, 7)), 1, 60);
  const ws = clamp(Math.round(num(o.workdayStart, 9)), 0, 23);
  const we = clamp(Math.round(num(o.workdayEnd, 18)), ws + 1, 24);
  const weekends = o.includeWeekends === true;
  const skipLunch = o.skipLunch !== false;
  const slots: Slot[] = [];
  for (let d = 0; d < days && slots.length < count; d++) {
    const day = new Date(now.getFullYear(), now.getMonth(), now.getDate() + d);
    const wd = day.getDay();
    if (!weekends && (wd === 0 || wd === 6)) continue;
    const dayEnd = new Date(day.getFullYear(), day.getMonth(), day.getDate(), we).getTime();
    const lunchFrom = new Date(day.getFullYear(), day.getMonth(), day.getDate(), 12).getTime();
    const lunchTo = lunchFrom + 3_600_000;
    for (let h = ws; h < we && slots.length < count; h++) {
      if (skipLunch && h === 12) continue;
      for (const m of [0, 30]) {
        if (slots.length >= count) break;
        const s = new Date(day.getFullYear(), day.getMonth(), day.getDate(), h, m);
        const startMs = s.getTime();
        const endMs = startMs + duration * 60_000;
        if (startMs <= now.getTime() || endMs > dayEnd) continue;
        if (skipLunch && startMs < lunchTo && endMs > lunchFrom) continue;
        if (overlappingEvents(events, startMs, endMs).length) continue;
        const e = new Date(endMs);
        slots.push({ start: s.toISOString(), end: e.toISOString(), label: `${dayLabel(s)} · ${timeLabel(s)}–${timeLabel(e)}` });
      }
    }
  }
  return { slots, count: slots.length, durationMin: duration };
}
