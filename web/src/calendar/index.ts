// The calendar: the event store, the Google Calendar mirror, time phrases,
// the scheduling functions, the calendar tools and the calendar canvas.

export * from "./model";
export { parseWhen, endOf, type WhenResult } from "./when";
export { splitQuickAdd, type QuickAddSplit } from "./quickAdd";
export { parseIcs, toIcs, localIso, localDay, ICS_TOO_LARGE } from "./ics";
export * from "./google";
export * from "./list";
export * from "./functions";
export { findFreeSlots, type Slot, type SlotOptions } from "./slots";
export { calendarToolTable, resolveTime, CALENDAR_TOOL_NAMES } from "./tools";
export { setMailContactsSource, emailSuggestions, dateOffers, TIME_OFFERS, type Contact } from "./suggest";
export { isWebLink } from "./view";
export { registerCalendar, openScheduleCard, type CalendarHost } from "./register";

export { calendarCanvas, CALENDAR_AI_SYSTEM } from "./kind";
export { switchView, calendarQuery, calendarActions, queryPatternOf, queryRows, NO_CALENDAR_OPEN, QUERY_PATTERNS, type QueryView, type QueryRow } from "./actions";
