// The event editor's fields, shared by the calendar canvas and the
// "calendar-event" review card.

import { useState, type KeyboardEvent } from "react";
import { emailSuggestions, TIME_OFFERS } from "./suggest";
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
            <input data-field="start" type="time" value={value.start} onChange={(e) => set("start", e.target.value)} />
          </label>
          <label>
            End
            <input data-field="end" type="time" value={value.end} onChange={(e) => set("end", e.target.value)} />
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

export { TIME_OFFERS };
