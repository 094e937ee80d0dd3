// Reads one generated 5,000-event feed (folded lines, escapes, zoned, UTC and
// date-only starts, some rules) with parseIcs and with ical.js (parse plus the
// event fields read the same way), in paired rounds. Prints the medians.

import { performance } from "node:perf_hooks";
import ICAL from "../../web/node_modules/ical.js/dist/ical.js";
import { parseIcs } from "../../web/src/calendar/ics";

const rounds = Number(process.argv[process.argv.length - 1]) || 9;
const N = 5000;

function feed(): string {
  const out = ["BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//bench//EN"];
  for (let i = 0; i < N; i++) {
    const day = String(1 + (i % 28)).padStart(2, "0");
    const hour = String(8 + (i % 10)).padStart(2, "0");
    out.push("BEGIN:VEVENT", `UID:e${i}@bench`, `SUMMARY:Event ${i}\\, planning\\; notes`);
    if (i % 3 === 0) out.push(`DTSTART;VALUE=DATE:202603${day}`);
    else if (i % 3 === 1) out.push(`DTSTART:202603${day}T${hour}0000Z`, `DTEND:202603${day}T${hour}3000Z`);
    else out.push(`DTSTART;TZID=Europe/Berlin:202603${day}T${hour}0000`, `DTEND;TZID=Europe/Berlin:202603${day}T${hour}4500`);
    out.push(`DESCRIPTION:A long description line that is folded because it runs past seventy-fiv`, ` e octets\\nwith a second line ${i}`);
    out.push(`LOCATION:Room ${i % 40}`);
    if (i % 7 === 0) out.push("RRULE:FREQ=WEEKLY;COUNT=4");
    out.push("END:VEVENT");
  }
  out.push("END:VCALENDAR");
  return out.join("\r\n");
}

const text = feed();

function ours(): number {
  return parseIcs(text).length;
}

function theirs(): number {
  const comp = new ICAL.Component(ICAL.parse(text));
  let n = 0;
  for (const v of comp.getAllSubcomponents("vevent")) {
    const e = new ICAL.Event(v);
    if (e.summary !== undefined && e.startDate && e.startDate.toJSDate() && (e.description ?? "") !== null) n++;
    void e.location;
  }
  return n;
}

if (ours() !== N || theirs() !== N) throw new Error("the two readers disagree on the event count");
const a: number[] = [];
const b: number[] = [];
for (let r = 0; r < rounds; r++) {
  for (const [f, into] of (r % 2 ? [[theirs, b], [ours, a]] : [[ours, a], [theirs, b]]) as [() => number, number[]][]) {
    const t0 = performance.now();
    f();
    into.push(performance.now() - t0);
  }
}
const med = (v: number[]) => [...v].sort((x, y) => x - y)[Math.floor(v.length / 2)];
console.log(`parseIcs of ${N} events (${(text.length / 1024).toFixed(0)} KiB): ${med(a).toFixed(1)} ms; ical.js ${med(b).toFixed(1)} ms; ratio ${(med(a) / med(b)).toFixed(2)}x over ${rounds} paired rounds; goal at most 1x`);
