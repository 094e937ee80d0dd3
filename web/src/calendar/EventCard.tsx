// The review card ("Add to calendar", "Schedule meeting"): a pre-filled event
// the user checks and confirms; confirming runs `calendar.confirm_event`.

import { useEffect, useRef, useState } from "react";
import type { OverlayAccept } from "../actions/bind";
import { EventFields } from "./EventForm";
import "./calendar.css";
import { attendeeList, createEvent } from "./functions";
import { localIso } from "./ics";
import { dateOffers, TIME_OFFERS } from "./suggest";
import { eventFromFields, type EditorFields } from "./view";
import { parseWhen } from "./when";

const pad = (n: number) => String(n).padStart(2, "0");
const hm = (d: Date) => `${pad(d.getHours())}:${pad(d.getMinutes())}`;
const text = (v: unknown) => (typeof v === "string" ? v : "");

/** The card's fields from a pre-fill: start/startTime/when, end/endTime (default an hour on), title/summary, notes/description. */
export function cardFields(p: Record<string, unknown>, now: Date = new Date()): EditorFields {
  const startRaw = text(p.start) || text(p.startTime) || text(p.when);
  const startMs = Date.parse(startRaw);
  const phrase = Number.isFinite(startMs) ? null : parseWhen(startRaw, now);
  const start = Number.isFinite(startMs) ? new Date(startMs) : (phrase?.start ?? new Date(Math.ceil(now.getTime() / 3_600_000) * 3_600_000));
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

const minutesOf = (hhmm: string) => {
  const [h, m] = hhmm.split(":").map(Number);
  return (h || 0) * 60 + (m || 0);
};
const hhmm = (min: number) => `${pad(Math.floor((((min % 1440) + 1440) % 1440) / 60))}:${pad((((min % 1440) + 1440) % 1440) % 60)}`;

/** A change of the start keeps the event's length: the end moves with it. */
export function withStartKept(before: EditorFields, next: EditorFields): EditorFields {
  if (next.start === before.start || next.end !== before.end) return next;
  const length = minutesOf(before.end) - minutesOf(before.start);
  return { ...next, end: hhmm(minutesOf(next.start) + (length > 0 ? length : 30)) };
}

/** A time offer ("Tomorrow 9am", "In 1 hour") applied to the fields, the length kept. */
export function applyTimeOffer(f: EditorFields, offer: string, now: Date = new Date()): EditorFields {
  const w = parseWhen(offer, now);
  if (!w) return f;
  const date = localIso(w.start).slice(0, 10);
  return withStartKept(f, { ...f, date, start: hm(w.start) });
}

/** What confirming the card does, as the prompt bar names it ("↵ to add to calendar"). */
export const CARD_ACTION = "add to calendar";

/** The card's fields as the overlay's state, read back by `cardFields` when a kept draft reopens. */
function stateOfFields(f: EditorFields): Record<string, unknown> {
  return { title: f.title, start: `${f.date}T${f.start}`, end: `${f.date}T${f.end}`, allDay: f.allDay, location: f.location, attendees: f.attendees, notes: f.notes };
}

export function EventCard({ state, close, awaitAccept, keep }: { state: unknown; close: () => void; awaitAccept?: (a: OverlayAccept | null) => void; keep?: (patch: Record<string, unknown>) => void }) {
  const [fields, setFields] = useState(() => cardFields((state ?? {}) as Record<string, unknown>));
  const [error, setError] = useState("");
  // What is typed goes back into the overlay's state, so a card closed half-filled keeps it as its draft.
  const shown = useRef(fields);
  useEffect(() => {
    if (fields === shown.current) return;
    shown.current = fields;
    keep?.(stateOfFields(fields));
  }, [fields, keep]);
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
  // The card awaits acceptance while it is shown: the prompt bar's yes or Enter confirms it with the fields as they are now.
  const confirmNow = useRef(confirm);
  confirmNow.current = confirm;
  useEffect(() => {
    if (!awaitAccept) return;
    awaitAccept({ action: CARD_ACTION, confirm: () => confirmNow.current() });
    return () => awaitAccept(null);
  }, [awaitAccept]);
  return (
    <div className="cal-card" data-calendar-card>
      <EventFields value={fields} onChange={(next) => setFields((cur) => withStartKept(cur, next))} />
      <div className="cal-offers" aria-label="Suggested times">
        {TIME_OFFERS.map((o) => (
          <button key={o} type="button" onClick={() => setFields((cur) => applyTimeOffer(cur, o))}>
            {o}
          </button>
        ))}
        {dateOffers().map((d, i) => (
          <button key={d} type="button" onClick={() => setFields((cur) => ({ ...cur, date: d }))}>
            {i === 0 ? "Today" : i === 1 ? "Tomorrow" : new Date(`${d}T00:00:00`).toLocaleDateString("en-US", { weekday: "short", month: "short", day: "numeric" })}
          </button>
        ))}
      </div>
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

