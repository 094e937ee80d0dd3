// The calendar canvas: month, week and day views over the event store, the
// day's list on the left, Sync with Google, and the event editor.

import { memo, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useRef, useState } from "react";
import { rowsPerView, useGrowingList } from "../canvas/longList";
import { registerEditorHistory } from "../canvas/edits";
import type { CanvasHandle, CanvasProps } from "../canvas/registry";
import { openExternalOrReport } from "../connections";
import { acted, fail, onDomAction } from "../core/actionBus";
import { registerNavigationProvider, type NavTarget } from "../actions/navProvider";
import { egressNotice, isEgressForbidden } from "../net/posture";
import { EventFields } from "./EventForm";
import { whenText } from "./functions";
import "./calendar.css";
import { toast } from "../core/toast";
import { googleCalendarConnState, mirrorEventDeleteToGoogle, mirrorEventUpdateToGoogle, mirrorLocalEventToGoogle, pullGoogleCalendar } from "./google";
import { ICS_MAX_BYTES, ICS_TOO_LARGE, icsTooLarge, parseIcs } from "./ics";
import { addEventPayloads } from "./list";
import { add, allEvents, byId, canRedo, canUndo, clockTime, hourLabel, redo, remove, restore, undo, update, useCalendar, timeOf, type CalendarEvent } from "./model";
import {
  calendarText,
  dayBlock,
  eventFromFields,
  eventsByDay,
  eventsOnDay,
  fieldsOf,
  fitTitle,
  isWebLink,
  monthCell,
  monthGrid,
  navigate,
  newEventFields,
  sameDay,
  startOfDay,
  step,
  weekDays,
  type EditorFields,
  type ViewMode,
  type ViewState,
} from "./view";

export const NOT_CONNECTED_LINE = "Google Calendar isn’t connected — events you create here stay on this device.";
const HOUR_PX = 48;
const TODAY_ROW_PX = 28;

const timeLabel = (iso: string) => clockTime(timeOf(iso));

// The today panel's room under its heading as last laid out.
let todayRoom = 0;
const rowsForRoom = (room: number) => Math.ceil(room / TODAY_ROW_PX) + 1;

/** Imports an .ics text into the store (never pushed to Google); answers what the user reads. */
export function importIcsText(text: string): string {
  if (icsTooLarge(text)) return `Import failed: ${ICS_TOO_LARGE}`;
  const events = parseIcs(text);
  if (icsTooLarge(text, events.length)) return `Import failed: ${ICS_TOO_LARGE}`;
  if (!events.length) return "No events found in the .ics.";
  const r = addEventPayloads(events);
  return `Imported ${r.added} event(s)${r.skipped ? `, skipped ${r.skipped} already here` : ""}.`;
}

export function syncText(r: { added: number; updated: number } | { error: unknown }): string {
  if ("error" in r) {
    if (isEgressForbidden(r.error)) return egressNotice(r.error, "Calendar sync") ?? "";
    return `Sync failed: ${r.error instanceof Error ? r.error.message : String(r.error)}`;
  }
  return `Synced — +${r.added} new, ${r.updated} updated`;
}

interface Editing {
  id: string | null;
  fields: EditorFields;
  initial: string;
}

const MONTH_NAMES = ["January", "February", "March", "April", "May", "June", "July", "August", "September", "October", "November", "December"];
export const NAV_TARGETS: readonly NavTarget[] = [
  { id: "today", label: "Today", kind: "day" },
  ...(["month", "week", "day"] as const).map((m) => ({ id: `view:${m}`, label: `${m[0]!.toUpperCase()}${m.slice(1)} view`, kind: "view" })),
  ...MONTH_NAMES.map((label, i) => ({ id: `month:${i}`, label, kind: "month" })),
];

export default function CalendarCanvas({ page, handleRef }: CanvasProps) {
  const events = useCalendar((s) => s.events);
  const [view, setView] = useState<ViewState>(() => ({ mode: "month", cursor: startOfDay(new Date()) }));
  // The view as last rendered, so navigation can answer whether a target moved it.
  const viewRef = useRef(view);
  viewRef.current = view;
  const go = useCallback((target: string, unit?: string): boolean => {
    const next = navigate(viewRef.current, target, unit, new Date());
    if (!next) return false;
    viewRef.current = next;
    setView(next);
    return true;
  }, []);
  const [syncMsg, setSyncMsg] = useState("");
  const [syncing, setSyncing] = useState(false);
  const [editing, setEditing] = useState<Editing | null>(null);
  const [editError, setEditError] = useState("");
  const [now, setNow] = useState(() => new Date());
  const connected = googleCalendarConnState() === "connected";

  useEffect(() => {
    const t = setInterval(() => setNow(new Date()), 60_000);
    return () => clearInterval(t);
  }, []);

  // A pull on mount when Google is connected; a posture refusal is only logged.
  useEffect(() => {
    if (googleCalendarConnState() !== "connected") return;
    pullGoogleCalendar().catch((e: unknown) => {
      if (isEgressForbidden(e)) console.info("[calendar] pull on open held by the network posture");
      else setSyncMsg(syncText({ error: e }));
    });
  }, []);

  const sync = useCallback(async () => {
    setSyncing(true);
    try {
      setSyncMsg(syncText(await pullGoogleCalendar()));
    } catch (e) {
      setSyncMsg(syncText({ error: e }));
    } finally {
      setSyncing(false);
    }
  }, []);

  // Stable, so the grids (memoised) are not drawn again when only the panel or the editor changes.
  const openNew = useCallback((d: Date, hour = 0) => {
    const fields = newEventFields(d, hour);
    setEditError("");
    setEditing({ id: null, fields, initial: JSON.stringify(fields) });
  }, []);
  const openDay = useCallback((d: Date) => openNew(d), [openNew]);
  const openEdit = useCallback((e: CalendarEvent) => {
    const fields = fieldsOf(e);
    setEditError("");
    setEditing({ id: e.id, fields, initial: JSON.stringify(fields) });
  }, []);
  const close = () => {
    if (editing && JSON.stringify(editing.fields) !== editing.initial && !window.confirm("Discard unsaved changes to this event?")) return;
    setEditing(null);
  };
  const save = () => {
    if (!editing) return;
    const r = eventFromFields(editing.fields);
    if ("error" in r) {
      setEditError(r.error);
      return;
    }
    const patch = { ...r, location: r.location, attendees: r.attendees, notes: r.notes };
    if (editing.id) {
      const before = byId(editing.id);
      update(editing.id, patch);
      if (before?.source === "google") void mirrorEventUpdateToGoogle(editing.id);
    } else {
      // New events from this editor stay local until a sync or a tool pushes them.
      add({ ...patch, source: "local" });
    }
    setEditing(null);
  };
  const del = () => {
    const ev = editing?.id ? byId(editing.id) : undefined;
    if (!ev || !window.confirm(`Delete “${ev.title || "event"}”?`)) return;
    const gone = remove(ev.id);
    setEditing(null);
    if (!gone) return;
    const onGoogle = gone.source === "google" && !!gone.googleId;
    if (onGoogle) void mirrorEventDeleteToGoogle(gone);
    toast(`Deleted “${gone.title || "event"}”`, 7000, { action: { label: "Undo", onClick: () => bringBack(gone, onGoogle) } });
  };

  // The page's history: the shell's undo (the Edit menu, Ctrl+Z) asks the calendar's own first.
  useEffect(() => registerEditorHistory(page.id, null, { canUndo, canRedo, undo, redo }), [page.id]);

  // The handle: text and JSON for the agent, undo and redo, navigation.
  useImperativeHandle(
    handleRef,
    (): CanvasHandle => ({
      getText: () => calendarText(allEvents()),
      getJson: () => ({ events: allEvents() }),
      getSelection: () => null,
      hasSelection: () => false,
      setContent: () => {},
      undo: () => undo(),
      redo: () => redo(),
      navigate: (target: unknown, unit?: unknown) => go(String(target ?? ""), typeof unit === "string" ? unit : undefined),
    }),
    [],
  );

  // The page's keyboard and voice navigation: today, the three views, the twelve months, next, previous and up.
  useEffect(
    () =>
      registerNavigationProvider({
        targets: () => [...NAV_TARGETS],
        goto: (id) => go(id),
        next: (unit) => go("next", unit),
        prev: (unit) => go("prev", unit),
        up: () => go("up"),
      }),
    [go],
  );

  useEffect(
    () =>
      onDomAction<{ kind?: string; mode?: string }>("halm:calendar-op", (ev) => {
        const d = ev.detail ?? {};
        if (d.kind === "view" && (d.mode === "month" || d.mode === "week" || d.mode === "day")) {
          const mode = d.mode as ViewMode;
          setView((v) => ({ ...v, mode }));
          return acted(`view: ${mode}`);
        }
        return fail("calendar-op with no handled view kind");
      }),
    [],
  );

  const todayMs = startOfDay(now).getTime();
  const today = useMemo(() => new Date(todayMs), [todayMs]);
  const todays = eventsOnDay(events, today);
  const next = useMemo(() => nextEvent(events, now), [events, now]);
  // A busy day's list draws what the panel shows, and more as it scrolls into view.
  // The room under the panel's heading is the one last laid out (kept across
  // openings, read after layout): reading it before the first paint forces a
  // layout of the whole canvas, month grid included, in the middle of the
  // opening, and then draws the list a second time.
  const leftRef = useRef<HTMLElement>(null);
  const headRef = useRef<HTMLHeadingElement>(null);
  const [todayRows, setTodayRows] = useState(() => (todayRoom > 0 ? rowsForRoom(todayRoom) : rowsPerView(TODAY_ROW_PX)));
  useEffect(() => {
    const panel = leftRef.current;
    const head = headRef.current;
    if (!panel || !head || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      const room = panel.getBoundingClientRect().bottom - head.getBoundingClientRect().bottom;
      if (!(room > 0)) return;
      todayRoom = room;
      setTodayRows(rowsForRoom(room));
    });
    ro.observe(panel);
    return () => ro.disconnect();
  }, []);
  const { shown: todayShown, endRef: todayEndRef } = useGrowingList(todays.length, todayRows, -1, `${todayMs} ${todayRows}`);
  const heading =
    view.mode === "month"
      ? view.cursor.toLocaleDateString("en-US", { month: "long", year: "numeric" })
      : view.mode === "week"
        ? `Week of ${weekDays(view.cursor)[0].toLocaleDateString("en-US", { month: "short", day: "numeric", year: "numeric" })}`
        : view.cursor.toLocaleDateString("en-US", { weekday: "long", month: "long", day: "numeric", year: "numeric" });

  return (
    <div className="calendar-canvas" data-view={view.mode}>
      <aside className="cal-left" ref={leftRef}>
        <h3 ref={headRef}>Today</h3>
        {todays.length === 0 ? (
          <p className="muted">Nothing scheduled.</p>
        ) : (
          <ul>
            {todays.slice(0, todayShown).map((e) => (
              <li key={e.id} className={e.id === next?.id ? "next" : timeOf(e.end) <= now.getTime() ? "over" : undefined}>
                <button type="button" className="cal-event" onClick={() => openEdit(e)}>
                  <span className="muted">{e.allDay ? "All day" : timeLabel(e.start)}</span> {e.title}
                  {e.id === next?.id && <span className="cal-next-tag">Next</span>}
                </button>
              </li>
            ))}
            {todayShown < todays.length && <li className="more" ref={todayEndRef} aria-hidden />}
          </ul>
        )}
        {next && !todays.includes(next) && (
          <button type="button" className="cal-event cal-next" data-next-event onClick={() => openEdit(next)}>
            <span className="muted">Next:</span> {next.title} · {whenText(new Date(timeOf(next.start)), next.allDay === true)}
          </button>
        )}
      </aside>
      <section className="cal-main">
        <header className="cal-bar">
          <button type="button" onClick={() => setView((v) => step(v, -1))} aria-label="Previous">
            ‹
          </button>
          <button type="button" onClick={() => setView((v) => ({ ...v, cursor: startOfDay(new Date()) }))}>
            Today
          </button>
          <button type="button" onClick={() => setView((v) => step(v, 1))} aria-label="Next">
            ›
          </button>
          <h2>{heading}</h2>
          <span className="cal-modes">
            {(["month", "week", "day"] as const).map((m) => (
              <button key={m} type="button" aria-pressed={view.mode === m} onClick={() => setView((v) => ({ ...v, mode: m }))}>
                {m[0].toUpperCase() + m.slice(1)}
              </button>
            ))}
          </span>
          <label className="cal-import">
            Import .ics
            <input
              type="file"
              accept=".ics,text/calendar"
              hidden
              onChange={(e) => {
                const file = e.target.files?.[0];
                e.target.value = "";
                if (!file) return;
                if (file.size > ICS_MAX_BYTES) {
                  setSyncMsg(`Import failed: ${ICS_TOO_LARGE}`);
                  return;
                }
                void file.text().then((t) => setSyncMsg(importIcsText(t)));
              }}
            />
          </label>
          {connected && (
            <button type="button" className="cal-sync" disabled={syncing} onClick={() => void sync()}>
              Sync
            </button>
          )}
        </header>
        {!connected && <p className="cal-note muted">{NOT_CONNECTED_LINE}</p>}
        {syncMsg && (
          <p className="cal-note" data-sync-message>
            {syncMsg}
          </p>
        )}
        {view.mode === "month" && <MonthView cursor={view.cursor} events={events} today={today} onDay={openDay} onEvent={openEdit} />}
        {view.mode === "week" && <WeekView cursor={view.cursor} events={events} today={today} onDay={openDay} onHour={openNew} onEvent={openEdit} />}
        {view.mode === "day" && <DayView day={view.cursor} events={events} now={now} onHour={(h) => openNew(view.cursor, h)} onEvent={openEdit} />}
      </section>
      {editing && (
        <div className="cal-editor" role="dialog" aria-label={editing.id ? "Edit event" : "New event"}>
          <EventFields value={editing.fields} onChange={(fields) => setEditing({ ...editing, fields })} />
          {editing.id && <EventLink event={byId(editing.id)} />}
          {editError && <p className="error">{editError}</p>}
          <div className="cal-actions">
            <button type="button" className="primary" onClick={save}>
              Save
            </button>
            {editing.id && (
              <button type="button" className="danger" onClick={del}>
                Delete
              </button>
            )}
            <button type="button" onClick={close}>
              Close
            </button>
          </div>
        </div>
      )}
    </div>
  );
}

/** Undo of a delete: the event returns; one deleted on Google comes back as a local event and is pushed again. */
function bringBack(gone: CalendarEvent, wasOnGoogle: boolean): void {
  if (!wasOnGoogle) return void restore([gone]);
  const { googleId: _g, url: _u, ...rest } = gone;
  if (restore([{ ...rest, source: "local" }]).length) void mirrorLocalEventToGoogle(gone.id);
}

/** The event the Today panel points to: the first one today not yet over, else the next one on a later day. */
function nextEvent(events: readonly CalendarEvent[], now: Date): CalendarEvent | undefined {
  let best: CalendarEvent | undefined;
  for (const e of events) {
    if (!(timeOf(e.end) > now.getTime())) continue;
    // An all-day event under way is the day itself, not what comes next.
    if (e.allDay && timeOf(e.start) <= now.getTime()) continue;
    if (!best || timeOf(e.start) < timeOf(best.start)) best = e;
  }
  return best;
}

/** An event's link opens only when it is http(s); anything else is shown as text. */
function EventLink({ event }: { event: CalendarEvent | undefined }) {
  if (!event?.url) return null;
  if (!isWebLink(event.url)) return <p className="muted">{event.url}</p>;
  return (
    <p>
      <a
        href={event.url}
        onClick={(e) => {
          e.preventDefault();
          void openExternalOrReport(event.url!);
        }}
      >
        Open in Google Calendar
      </a>
    </p>
  );
}

interface GridProps {
  cursor: Date;
  events: CalendarEvent[];
  today: Date;
  onDay: (d: Date) => void;
  onEvent: (e: CalendarEvent) => void;
}

const WEEKDAYS = ["Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"];

// The month chips' text room and font as last laid out, kept across openings,
// and the widths of titles in that font (the same titles come back each time).
let chipFit: { room: number; font: string } | null = null;
const titleWidths = new Map<string, number>();
const TITLE_WIDTHS_KEPT = 4096;
let measurer: CanvasRenderingContext2D | null = null;

function textWidth(font: string, text: string): number {
  const key = `${font}\n${text}`;
  let w = titleWidths.get(key);
  if (w === undefined) {
    measurer ??= document.createElement("canvas").getContext("2d");
    if (!measurer) return 0;
    measurer.font = font;
    w = measurer.measureText(text).width;
    if (titleWidths.size >= TITLE_WIDTHS_KEPT) titleWidths.clear();
    titleWidths.set(key, w);
  }
  return w;
}

function chipRoom(grid: HTMLElement): { room: number; font: string } | null {
  const chip = grid.querySelector<HTMLElement>(".cal-chip");
  if (!chip) return null;
  const st = getComputedStyle(chip);
  const room = chip.clientWidth - parseFloat(st.paddingLeft) - parseFloat(st.paddingRight);
  return room > 0 && st.font ? { room, font: st.font } : null;
}

const MonthView = memo(function MonthView({ cursor, events, today, onDay, onEvent }: GridProps) {
  const days = useMemo(() => monthGrid(cursor), [cursor.getTime()]);
  const byDay = eventsByDay(events, days);
  const gridRef = useRef<HTMLDivElement>(null);
  const [fit, setFit] = useState(chipFit);
  const anyChip = byDay.some((d) => d.length > 0);
  // Read once laid out (and on every resize), never forcing a layout of the grid.
  useLayoutEffect(() => {
    const grid = gridRef.current;
    if (!grid || !anyChip || typeof ResizeObserver === "undefined") return;
    const ro = new ResizeObserver(() => {
      const next = chipRoom(grid);
      if (!next) return;
      chipFit = next;
      setFit((f) => (f && f.room === next.room && f.font === next.font ? f : next));
    });
    ro.observe(grid);
    return () => ro.disconnect();
  }, [anyChip]);
  return (
    <div className="cal-month" ref={gridRef}>
      {WEEKDAYS.map((w) => (
        <div key={w} className="cal-dow">
          {w}
        </div>
      ))}
      {days.map((d, i) => {
        const { titles, more } = monthCell(byDay[i]);
        return (
          <div
            key={d.getTime()}
            className={`cal-day${d.getMonth() === cursor.getMonth() ? "" : " other"}${sameDay(d, today) ? " today" : ""}`}
            data-day={d.getDate()}
            onClick={() => onDay(d)}
          >
            <span className="cal-num">{d.getDate()}</span>
            {titles.map((e) => {
              const shown = fit ? fitTitle(e.title, fit.room, (t) => textWidth(fit.font, t)) : null;
              return (
                <button
                  key={e.id}
                  type="button"
                  className={`cal-chip ${e.source}`}
                  title={shown?.cut ? e.title : undefined}
                  aria-label={shown?.cut ? e.title : undefined}
                  onClick={(ev) => {
                    ev.stopPropagation();
                    onEvent(e);
                  }}
                >
                  {shown ? shown.text : e.title}
                </button>
              );
            })}
            {more > 0 && <span className="muted cal-more">+{more} more</span>}
          </div>
        );
      })}
    </div>
  );
});

const WeekView = memo(function WeekView({ cursor, events, today, onDay, onHour, onEvent }: GridProps & { onHour: (d: Date, h: number) => void }) {
  const days = useMemo(() => weekDays(cursor), [cursor.getTime()]);
  const byDay = eventsByDay(events, days);
  const chip = (e: CalendarEvent, text: string) => (
    <button
      key={e.id}
      type="button"
      className={`cal-chip ${e.source}`}
      onClick={(ev) => {
        ev.stopPropagation();
        onEvent(e);
      }}
    >
      {text}
    </button>
  );
  // Seven equal columns over one time grid, as in the day view; all-day events sit above the hours.
  return (
    <div className="cal-week">
      <div className="cal-week-head">
        <span />
        {days.map((d, i) => (
          <div key={d.getTime()} className={`cal-col-head${sameDay(d, today) ? " today" : ""}`} onClick={() => onDay(d)}>
            <div className="cal-dow">
              {WEEKDAYS[d.getDay()]} {d.getDate()}
            </div>
            {byDay[i].filter((e) => e.allDay).map((e) => chip(e, `All day · ${e.title}`))}
          </div>
        ))}
      </div>
      <div className="cal-week-grid" style={{ height: 24 * HOUR_PX }}>
        <div className="cal-week-hours">
          {Array.from({ length: 24 }, (_, h) => (
            <span key={h} className="muted" style={{ top: h * HOUR_PX }}>
              {hourLabel(h)}
            </span>
          ))}
        </div>
        {days.map((d, i) => (
          <div key={d.getTime()} className={`cal-col${sameDay(d, today) ? " today" : ""}`} data-week-day={d.getDate()}>
            {Array.from({ length: 24 }, (_, h) => (
              <div key={h} className="cal-week-slot" style={{ top: h * HOUR_PX, height: HOUR_PX }} onClick={() => onHour(d, h)} />
            ))}
            {byDay[i]
              .filter((e) => !e.allDay)
              .map((e) => {
                const b = dayBlock(e, d, HOUR_PX);
                return (
                  <button
                    key={e.id}
                    type="button"
                    className={`cal-block ${e.source}`}
                    style={{ top: b.top, height: b.height }}
                    onClick={(ev) => {
                      ev.stopPropagation();
                      onEvent(e);
                    }}
                  >
                    <span className="muted">{timeLabel(e.start)}</span> {e.title}
                  </button>
                );
              })}
          </div>
        ))}
      </div>
    </div>
  );
});

function DayView({ day, events, now, onHour, onEvent }: { day: Date; events: CalendarEvent[]; now: Date; onHour: (h: number) => void; onEvent: (e: CalendarEvent) => void }) {
  const list = eventsOnDay(events, day).filter((e) => !e.allDay);
  const allDay = eventsOnDay(events, day).filter((e) => e.allDay);
  const showNow = sameDay(day, now);
  return (
    <div className="cal-dayview">
      {allDay.map((e) => (
        <button key={e.id} type="button" className={`cal-chip ${e.source}`} onClick={() => onEvent(e)}>
          All day · {e.title}
        </button>
      ))}
      <div className="cal-hours" style={{ height: 24 * HOUR_PX }}>
        {Array.from({ length: 24 }, (_, h) => (
          <div key={h} className="cal-hour" style={{ top: h * HOUR_PX, height: HOUR_PX }} onClick={() => onHour(h)}>
            <span className="muted">{hourLabel(h)}</span>
          </div>
        ))}
        {list.map((e) => {
          const b = dayBlock(e, day, HOUR_PX);
          return (
            <button key={e.id} type="button" className={`cal-block ${e.source}`} style={{ top: b.top, height: b.height }} onClick={() => onEvent(e)}>
              {timeLabel(e.start)} {e.title}
            </button>
          );
        })}
        {showNow && <div className="cal-now" style={{ top: ((now.getHours() * 60 + now.getMinutes()) / 60) * HOUR_PX }} />}
      </div>
    </div>
  );
}
