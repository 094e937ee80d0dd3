// The review card ("Add to calendar", "Schedule meeting"): a pre-filled event
// the user checks and confirms; confirming runs `calendar.confirm_event`.

import { useState } from "react";
import { EventFields } from "./EventForm";
import "./calendar.css";
import { attendeeList, createEvent } from "./functions";
import { localIso } from "./ics";
import { eventFromFields, type EditorFields } from "./view";

const pad = (n: number) => String(n).padStart(2, "0");
const hm = (d: Date) => `${pad(d.getHours())}:${pad(d.getMinutes())}`;
const text = (v: unknown) => (typeof v === "string" ? v : "");

/** The card's fields from a pre-fill: start/startTime/when, end/endTime (default an hour on), title/summary, notes/description. */
export function cardFields(p: Record<string, unknown>, now: Date = new Date()): EditorFields {
  const startRaw = text(p.start) || text(p.startTime) || text(p.when);
  const startMs = Date.parse(startRaw);
  const start = Number.isFinite(startMs) ? new Date(startMs) : new Date(Math.ceil(now.getTime() / 3_600_000) * 3_600_000);
  const endMs = Date.parse(text(p.end) || text(p.endTime));
  const end = Number.isFinite(endMs) ? new Date(endMs) : new Date(start.getTime() + 60 * 60_000);
  return {
    title: text(p.title) || text(p.summary),
    date: localIso(start).slice(0, 10),
    allDay: p.allDay === true,
    start: hm(start),
    end: hm(end),
    location: text(p.location),
    attendees: attendeeList(p.attendees).join(", "),
    notes: text(p.notes) || text(p.description),
  };
}

export const END_BEFORE_START = "End time is before the start time.";

export function EventCard({ state, close }: { state: unknown; close: () => void }) {
  const [fields, setFields] = useState(() => cardFields((state ?? {}) as Record<string, unknown>));
  const [error, setError] = useState("");
  const endBefore = !fields.allDay && fields.end <= fields.start;
  const confirm = () => {
    const r = eventFromFields(fields);
    if ("error" in r) {
      setError(r.error);
      return;
    }
    const made = createEvent({ ...r, attendees: r.attendees ?? [] });
    if (!made.ok) {
      setError(Object.values(made.errors).join(" "));
      return;
    }
    close();
  };
  return (
    <div className="cal-card" data-calendar-card>
      <EventFields value={fields} onChange={setFields} />
      {endBefore && <p className="warn">{END_BEFORE_START}</p>}
      {error && <p className="error">{error}</p>}
      <div className="cal-actions">
        <button type="button" className="primary" data-confirm onClick={confirm}>
          Add to calendar
        </button>
        <button type="button" onClick={close}>
          Cancel
        </button>
      </div>
    </div>
  );
}

export default EventCard;
