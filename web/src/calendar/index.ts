// The calendar: the event store, the Google Calendar mirror, time phrases,
// the scheduling functions, the calendar tools and the calendar canvas.

export * from "./model";
export { parseWhen, endOf, type WhenResult } from "./when";
export { splitQuickAdd, type QuickAddSplit } from "./quickAdd";
export { parseIcs, localIso, localDay, ICS_TOO_LARGE } from "./ics";
export * from "./google";
export * from "./list";
