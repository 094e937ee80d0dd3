// What the canvas header shows, as plain functions: the page title beside the
// surface name, the rotating hints and the next-event chip's text.

import { localGet, localSet } from "../core/storage/local";
import { KEYS } from "../core/storage/registry";

/**
 * The page title the header shows beside the surface name: only when it says
 * more than the surface name or the canvas type, and is not a placeholder
 * title ("Untitled …").
 */
export function headerTitle(surfaceName: string, title: string | undefined, canvasType: string): string | null {
  const t = (title ?? "").trim();
  if (!t) return null;
  const same = (a: string) => a.trim().toLowerCase() === t.toLowerCase();
  if (same(surfaceName) || same(canvasType)) return null;
  if (/^untitled(?![\p{L}\p{N}_])/iu.test(t)) return null;
  return t;
}

export const HINT_MS = 7000;

/** The hint shown after `ticks` turns of the hint timer. */
export function hintAt(prompts: readonly string[], ticks: number): string | null {
  if (prompts.length === 0) return null;
  return prompts[((ticks % prompts.length) + prompts.length) % prompts.length];
}

export const hintsDismissed = (): boolean => localGet(KEYS.tryThisDismissed) === "1";
/** Hints stay off from then on. */
export const dismissHints = (): void => void localSet(KEYS.tryThisDismissed, "1");

// ---- next-event chip

/** A calendar event as the chip needs it (times in ms since the epoch). */
export interface UpcomingEvent {
  id: string;
  title: string;
  startMs: number;
  allDay?: boolean;
}

export const NEXT_EVENT_WINDOW_MIN = 720;
export const NEXT_EVENT_SOON_MIN = 15;
export const NEXT_EVENT_REFRESH_MS = 30000;

export interface NextEventChip {
  event: UpcomingEvent;
  text: string;
  soon: boolean;
}

/** "now", "in Nm" or "in Hh Mm" for an event `minutes` whole minutes away. */
export function startsInText(minutes: number): string {
  if (minutes <= 0) return "now";
  if (minutes < 60) return `in ${minutes}m`;
  return `in ${Math.floor(minutes / 60)}h ${minutes % 60}m`;
}

/** The earliest timed event starting within the next 720 minutes, with its chip text. */
export function nextEventChip(events: readonly UpcomingEvent[], nowMs: number): NextEventChip | null {
  let best: UpcomingEvent | null = null;
  for (const e of events) {
    if (e.allDay || !Number.isFinite(e.startMs)) continue;
    const ahead = e.startMs - nowMs;
    if (ahead < 0 || ahead > NEXT_EVENT_WINDOW_MIN * 60000) continue;
    if (!best || e.startMs < best.startMs) best = e;
  }
  if (!best) return null;
  const minutes = Math.floor((best.startMs - nowMs) / 60000);
  return { event: best, text: startsInText(minutes), soon: minutes <= NEXT_EVENT_SOON_MIN };
}
