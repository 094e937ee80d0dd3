// Splits a quick-add text ("dentist friday 4pm", "tomorrow at 9 standup") into
// the event's title and the part that says when.

import { MONTH_PATTERN, WEEKDAY_PATTERN, parseWhen } from "./when";

export interface QuickAddSplit {
  title: string;
  whenText: string;
}

const TIME_STARTS: RegExp[] = [
  /\b(?:at|by|from|around)\s+(?:\d|noon\b|midnight\b|midday\b)/,
  /@\s*\d/,
  /\bin\s+\d+\s*(?:min(?:ute)?s?|hours?|hrs?|days?|weeks?)\b/,
  /\bon\s+(?:the\s+)?\d/,
  new RegExp(`\\b(?:on|next|this|every|each|coming)\\s+(?:${WEEKDAY_PATTERN}|${MONTH_PATTERN}|week|weekend|month|morning|afternoon|evening|tonight|tomorrow|today)\\b`),
  /\b(?:today|tomorrow|tonight|tmrw|tmr)\b/,
  new RegExp(`\\b${WEEKDAY_PATTERN}\\b`),
  new RegExp(`\\b${MONTH_PATTERN}\\.?\\s+\\d{1,2}(?:st|nd|rd|th)?\\b`),
  /\b\d{1,2}\s*(?:am|pm)\b/,
  /\b\d{1,2}:\d{2}\b/,
  /\bo'?clock\b/,
  /\b(?:noon|midnight|midday)\b/,
  /\b\d{4}-\d{2}-\d{2}\b/,
  /\b\d{1,2}\/\d{1,2}(?:\/\d{2,4})?\b/,
  /\b\d{1,2}(?:st|nd|rd|th)\b/,
];

const GENERIC = /^(?:an?\s+)?(?:event|meeting|appointment|reminder|calendar entry|entry|thing|item)$/;
const NAMED = /\b(?:called|titled|named|labell?ed)\s+(.+)$/;

const CONNECTOR = /^(?:at|on|the|from|by|around|in|to|till|until|thru|and|of|for|-)$/i;
const TIME_WORD = new RegExp(
  `^(?:at|on|the|from|by|around|in|next|this|every|each|coming|today|tomorrow|tonight|tmrw|tmr|noon|midnight|midday|morning|afternoon|evening|eod|am|pm|o'?clock|min|mins|minutes?|hours?|hrs?|days?|weeks?|weekend|month|to|till|until|thru|-|–|—|of|${WEEKDAY_PATTERN}|${MONTH_PATTERN})[,.]?$`,
  "i",
);
const isTimeWord = (w: string) => TIME_WORD.test(w) || /\d/.test(w);

function firstTimeIndex(lower: string): number {
  let best = -1;
  for (const re of TIME_STARTS) {
    const m = re.exec(lower);
    if (m && (best < 0 || m.index < best)) best = m.index;
  }
  return best;
}

const tidy = (s: string) =>
  s
    .replace(/\s+/g, " ")
    .replace(/^[\s,;:–—-]+|[\s,;:–—-]+$/g, "")
    .replace(/^(?:add|put|create|schedule|new)\s+/i, "")
    .replace(/\s+(?:on|at|for)$/i, "")
    .trim();

/** The title and the when-text of a quick-add prompt; a when-text that does not parse is dropped. */
export function splitQuickAdd(text: string, now: Date = new Date()): QuickAddSplit {
  let body = text.trim();
  let named: string | null = null;
  const n = NAMED.exec(body);
  if (n) {
    named = n[1].trim().replace(/^["“']|["”']$/g, "");
    body = body.slice(0, n.index).trim();
  }
  const lower = body.toLowerCase();
  const at = firstTimeIndex(lower);
  let title: string;
  let whenText: string;
  if (at < 0) {
    title = body;
    whenText = "";
  } else if (at === 0) {
    // The text starts with time words: they run until the first word that is not one.
    const words = body.split(/\s+/);
    let cut = 0;
    while (cut < words.length && isTimeWord(words[cut])) cut++;
    while (cut > 0 && CONNECTOR.test(words[cut - 1])) cut--;
    whenText = words.slice(0, cut).join(" ");
    title = words.slice(cut).join(" ");
  } else {
    title = body.slice(0, at);
    whenText = body.slice(at);
  }
  title = tidy(named ?? title);
  whenText = whenText.trim();
  if (GENERIC.test(title.toLowerCase())) title = "";
  if (whenText && !parseWhen(whenText, now)) whenText = "";
  return { title, whenText };
}
