// The calendar's start-up: its tools, its router actions, its review cards,
// the first pull after Google is connected, and the test bridge's seed.

import type { ComponentType } from "react";
import type { OverlayAccept } from "../actions/bind";
import { dispatchTool, registerToolTableLoader } from "../agent/tools";
import { setCalendarFirstPull } from "../connections";
import { setMode, type NetworkMode } from "../net/posture";
import { registerAction } from "../router";
import { registerTestHandler, registerTestHooks } from "../services/testBridge";
import { EventCard } from "./EventCard";
import { schedulePrefill, setEventReviewOpener } from "./functions";
import { pullGoogleCalendar } from "./google";
import { add, addMany, allEvents, type EventFields } from "./model";
import { calendarPromptActions } from "./promptActions";

/** What the shell lends the calendar: its overlay plug-ins. */
export interface CalendarHost {
  registerOverlay(
    id: string,
    title: string,
    component: ComponentType<{ state: unknown; close: () => void; awaitAccept?: (a: OverlayAccept | null) => void; keep?: (patch: Record<string, unknown>) => void }>,
  ): void;
  openOverlay(id: string, state: unknown): void;
}

let host: CalendarHost | null = null;

/** Opens "calendar.schedule" pre-filled from a prompt and the page's selection. */
export function openScheduleCard(prompt = "", selection = ""): boolean {
  if (!host) return false;
  host.openOverlay("calendar.schedule", schedulePrefill(prompt, selection));
  return true;
}

export function registerCalendar(h: CalendarHost): void {
  host = h;
  registerToolTableLoader("calendar", () => import("./tools").then((m) => m.calendarToolTable));
  for (const a of calendarPromptActions(openScheduleCard)) registerAction(a);
  h.registerOverlay("calendar-event", "Add to calendar", EventCard);
  h.registerOverlay("calendar.schedule", "Schedule meeting", EventCard);
  setEventReviewOpener((draft) => {
    h.openOverlay("calendar-event", draft);
    return true;
  });
  setCalendarFirstPull(async () => {
    const r = await pullGoogleCalendar();
    return `Calendar synced — +${r.added} new, ${r.updated} updated`;
  });
  registerTestHooks({
    calendarEvents: () => allEvents(),
    /** Runs a calendar tool as a chat turn would (consent card included). */
    calendarTool: async (name: string, input: Record<string, unknown>) => {
      const r = await dispatchTool(name, input ?? {}, "interactive", { context: "interactive" });
      return typeof r === "string" ? r : JSON.stringify(r);
    },
    calendarNetworkMode: (mode: NetworkMode) => setMode(mode),
    /** Adds `n` one-hour local events spread over the 42 days around this month (one step). */
    calendarSeedMany: (n: number) => {
      const d = new Date();
      const from = new Date(d.getFullYear(), d.getMonth(), 1 - 7).getTime();
      const list: EventFields[] = Array.from({ length: n }, (_, i) => {
        const s = from + (i % 42) * 86_400_000 + (8 + (i % 10)) * 3_600_000 + Math.floor(i / 420) * 60_000;
        return { title: `Seeded ${i}`, start: new Date(s).toISOString(), end: new Date(s + 3_600_000).toISOString() };
      });
      return addMany(list).length;
    },
  });
  registerTestHandler("test:calendar:seed", (p) => {
    const o = (p ?? {}) as { title?: unknown; startMs?: unknown; endMs?: unknown; location?: unknown };
    const start = typeof o.startMs === "number" ? o.startMs : Date.now() + 3_600_000;
    const end = typeof o.endMs === "number" ? o.endMs : start + 3_600_000;
    add({
      title: typeof o.title === "string" ? o.title : "Seeded event",
      start: new Date(start).toISOString(),
      end: new Date(end).toISOString(),
      ...(typeof o.location === "string" ? { location: o.location } : {}),
      source: "google",
    });
  });
}
