// The system prompt's fixed blocks: the date the model must trust, and what
// kind of turn this is.

import { VERIFY_REPORT_TOOL, VISION_TOOL } from "./host";

const two = (n: number) => String(n).padStart(2, "0");

export function clockText(d: Date): string {
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}

// Building a date formatter costs far more than using one, and every turn
// asks for the same two: keep one per locale.
const dayFormats = new Map<string, Intl.DateTimeFormat>();

function dayText(d: Date, locale: string): string {
  try {
    let f = dayFormats.get(locale);
    if (!f) dayFormats.set(locale, (f = new Intl.DateTimeFormat(locale, { weekday: "long", year: "numeric", month: "long", day: "numeric" })));
    return f.format(d);
  } catch {
    return d.toDateString();
  }
}

function isoDay(d: Date): string {
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// The machine's zone can change while the app runs (a laptop travels), so it
// is read again after a minute, not once.
let zoneRead: { at: number; value: { locale: string; timeZone: string } } | null = null;

export function localeAndZone(): { locale: string; timeZone: string } {
  const now = Date.now();
  if (zoneRead && now - zoneRead.at < 60_000) return zoneRead.value;
  let value: { locale: string; timeZone: string };
  try {
    const o = Intl.DateTimeFormat().resolvedOptions();
    value = { locale: o.locale || "en-US", timeZone: o.timeZone || "UTC" };
  } catch {
    value = { locale: "en-US", timeZone: "UTC" };
  }
  zoneRead = { at: now, value };
  return value;
}

export function dateBlock(now: Date, where = localeAndZone()): string {
  const tomorrow = new Date(now.getTime());
  tomorrow.setDate(now.getDate() + 1);
  return [
    "CURRENT DATE — authoritative: take every date and weekday from here, NEVER from your training data.",
    `Date: ${isoDay(now)} ${clockText(now)}`,
    `Today: ${dayText(now, where.locale)}`,
    `Tomorrow: ${dayText(tomorrow, where.locale)}`,
    `Time zone: ${where.timeZone} · Locale: ${where.locale}`,
  ].join("\n");
}

export function contextLine(context: "interactive" | "autonomous", surfaceLabel: string): string {
  return context === "interactive"
    ? `CONTEXT: You are the INTERACTIVE assistant on ${surfaceLabel}. The user is watching this turn and sees your answer; ask only what you cannot find out with your tools.`
    : "CONTEXT: You are a BACKGROUND agent — there is NO canvas and no user watching. Work with your tools only, do not ask questions nobody will answer, and end with a short report of what you did.";
}

export function verifyInstructions(overflows: readonly string[]): string {
  const lines = [
    `VERIFY STEP (from the host): your writes have landed. Look at the result with ${VISION_TOOL} before you finish.`,
    "Report what you see — do not rewrite. Vision observations REPORT; only a finding of the layout engine licenses a write.",
    `Close with ${VERIFY_REPORT_TOOL} {verdict: "pass" | "flagged", notes}.`,
  ];
  if (overflows.length) {
    lines.push("The layout engine already reported these overflows, so \"pass\" would be wrong:");
    for (const o of overflows) lines.push(`  • ${o}`);
  }
  return lines.join("\n");
}
