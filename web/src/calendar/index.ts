// The calendar: the event store, the Google Calendar mirror, time phrases,
// the scheduling functions, the calendar tools and the calendar canvas.

export * from "./model";
export { parseWhen } from "./when";
export { splitQuickAdd } from "./quickAdd";
export { localDay } from "./ics";
export * from "./google";
export * from "./list";
export * from "./functions";

export { setMailContactsSource, emailSuggestions } from "./suggest";
export { isWebLink } from "./view";
export { registerCalendar, openScheduleCard } from "./register";

export { calendarCanvas } from "./kind";
