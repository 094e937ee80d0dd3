// The calendar's canvas kind: a global page, its content type, the .ics
// export and the preview of .ics files.

import type { CanvasKind } from "../canvas/registry";
import { IcsPreview } from "./IcsPreview";
import { toIcs } from "./ics";
import { allEvents, type CalendarEvent } from "./model";

export const CALENDAR_AI_SYSTEM =
  'You are looking at the user\'s calendar. Events are stored locally with a Google-Calendar-shaped schema (title, start ISO, end ISO, location, attendees). When asked to create an event, return JSON: {"intent":"create-event","event":{"title":"…","start":"…","end":"…",...}}.';

export const calendarCanvas: CanvasKind = {
  type: "calendar",
  label: "Calendar",
  load: () => import("./CalendarCanvas"),
  aiSystemPrompt: CALENDAR_AI_SYSTEM,
  contentType: "calendar-events-json",
  defaultExportExt: ".ics",
  exportFormats: [
    {
      id: "ics",
      label: "iCalendar (.ics)",
      ext: ".ics",
      handler: async (handle, title) => {
        const json = handle.getJson() as { events?: CalendarEvent[] } | null;
        const text = toIcs(json?.events ?? allEvents());
        return { blob: new Blob([text], { type: "text/calendar" }), filename: `${title || "Calendar"}.ics` };
      },
    },
  ],
  preview: IcsPreview,
  previewExtensions: [".ics"],
};
