// The event editor's fields, shared by the calendar canvas and the
// "calendar-event" review card.

import { useState, type KeyboardEvent } from "react";
import { clockTime } from "./model";
import { emailSuggestions } from "./suggest";
import type { EditorFields } from "./view";

export function EventFields({ value, onChange }: { value: EditorFields; onChange: (f: EditorFields) => void }) {
  const set = <K extends keyof EditorFields>(k: K, v: EditorFields[K]) => onChange({ ...value, [k]: v });
  return (
    <div className="cal-fields">
      <label>
        Title
        <input data-field="title" placeholder="Event title" value={value.title} onChange={(e) => set("title", e.target.value)} autoFocus />
      </label>
      <label>
        Date
        <input data-field="date" type="date" value={value.date} onChange={(e) => set("date", e.target.value)} />
      </label>
      <label className="cal-check">
        <input data-field="allDay" type="checkbox" checked={value.allDay} onChange={(e) => set("allDay", e.target.checked)} />
        All day
      </label>
      {!value.allDay && (
        <div className="cal-times">
          <label>
            Start
            <TimeSelect field="start" value={value.start} onChange={(v) => set("start", v)} />
          </label>
          <label>
            End
            <TimeSelect field="end" value={value.end} onChange={(v) => set("end", v)} />
          </label>
        </div>
      )}
      <label>
        Location
        <input data-field="location" placeholder="Room, address, or video URL" value={value.location} onChange={(e) => set("location", e.target.value)} />
      </label>
      <label>
        Attendees (comma-separated emails)
        <AttendeeInput value={value.attendees} onChange={(v) => set("attendees", v)} />
      </label>
      <label>
        Notes
        <textarea data-field="notes" placeholder="Agenda, links, prep…" value={value.notes} onChange={(e) => set("notes", e.target.value)} />
      </label>
    </div>
  );
}

const QUARTERS = Array.from({ length: 96 }, (_, i) => `${String(Math.floor(i / 4)).padStart(2, "0")}:${String((i % 4) * 15).padStart(2, "0")}`);

/**
 * A time of day ("HH:MM") picked from the quarter hours, written the way the
 * views write times: the web view's own time field keeps a clock of its own,
 * which disagreed with the rest of the calendar.
 */
function TimeSelect({ field, value, onChange }: { field: string; value: string; onChange: (v: string) => void }) {
  const times = QUARTERS.includes(value) || !/^\d\d:\d\d$/.test(value) ? QUARTERS : [...QUARTERS, value].sort();
  const label = (t: string) => clockTime(new Date(2000, 0, 1, Number(t.slice(0, 2)), Number(t.slice(3))));
  return (
    <select data-field={field} value={value} onChange={(e) => onChange(e.target.value)}>
      {times.map((t) => (
        <option key={t} value={t}>
          {label(t)}
        </option>
      ))}
    </select>
  );
}

/** The attendee field: suggestions for the address being typed (after the last comma). */
function AttendeeInput({ value, onChange }: { value: string; onChange: (v: string) => void }) {
  const [open, setOpen] = useState(false);
  const [at, setAt] = useState(0);
  const head = value.includes(",") ? value.slice(0, value.lastIndexOf(",") + 1) + " " : "";
  const typed = value.slice(head.trimEnd().length).replace(/^,?\s*/, "");
  const list = open ? emailSuggestions(typed) : [];
  const pick = (address: string) => {
    onChange(`${head}${address}, `);
    setOpen(false);
  };
  const onKey = (e: KeyboardEvent) => {
    if (!list.length) return;
    if (e.key === "ArrowDown" || e.key === "ArrowUp") {
      e.preventDefault();
      setAt((i) => (i + (e.key === "ArrowDown" ? 1 : list.length - 1)) % list.length);
    } else if (e.key === "Enter" || e.key === "Tab") {
      e.preventDefault();
      pick(list[Math.min(at, list.length - 1)].address);
    } else if (e.key === "Escape") setOpen(false);
  };
  return (
    <span className="cal-suggest">
      <input
        data-field="attendees"
        value={value}
        onChange={(e) => {
          onChange(e.target.value);
          setOpen(true);
          setAt(0);
        }}
        onFocus={() => setOpen(true)}
        onBlur={() => setTimeout(() => setOpen(false), 120)}
        onKeyDown={onKey}
      />
      {list.length > 0 && (
        <ul role="listbox">
          {list.map((s, i) => (
            <li key={s.address} role="option" aria-selected={i === at} onMouseDown={() => pick(s.address)}>
              {s.label} &lt;{s.address}&gt;
            </li>
          ))}
        </ul>
      )}
    </span>
  );
}

