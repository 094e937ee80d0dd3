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

// Words that open a request of another kind ("show my day friday", "email Bo
// tomorrow", "remind me to pay rent friday"): such a prompt is never read as
// an event to add, even when it ends in a time.
const OTHER_REQUEST =
  /^(?:what(?:'|’)?s?|when|where|who|why|how|which|is|are|am|do|does|did|can|could|should|would|will|show|list|find|search|look|open|go|goto|navigate|delete|remove|cancel|clear|drop|move|reschedule|change|update|edit|rename|email|mail|send|reply|forward|message|text|remind|note|todo|write|draft|summari[sz]e|tell|explain|schedule|book|set|create|make|new|give|get|read|play|turn|switch|import|export|undo|redo|please|hey|hi|thanks|thank|yes|no|ok|okay)\b/i;
const ABOUT_THE_CALENDAR = /\b(?:calendar|agenda|schedule|events?|meetings)\b/i;
const ADD_MARKERS = /^(?:add|put)\s+(.+?)(?:\s+(?:to|on|in|into)\s+(?:my\s+|the\s+)?calendar)?$|^(.+?)\s+(?:to|on|in|into)\s+(?:my\s+|the\s+)?calendar$/i;
const MAX_TITLE_WORDS = 6;

/**
 * A prompt that is only an event and its time ("dentist friday 4pm", "add
 * lunch with Ana tomorrow at noon to my calendar"): its title and when-text,
 * else null. Every word after the title must be a time word, so a sentence
 * that merely mentions a day is not taken for an event.
 */
export function quickAddPhrase(prompt: string, now: Date = new Date()): QuickAddSplit | null {
  const text = prompt.trim().replace(/[.!]+$/, "");
  if (!text || text.endsWith("?")) return null;
  const marked = ADD_MARKERS.exec(text);
  const body = (marked ? (marked[1] ?? marked[2]) : text).trim();
  if (OTHER_REQUEST.test(body)) return null;
  const split = splitQuickAdd(body, now);
  if (!split.whenText || !split.whenText.split(/\s+/).every(isTimeWord)) return null;
  const words = split.title ? split.title.split(/\s+/).length : 0;
  if (words > MAX_TITLE_WORDS || ABOUT_THE_CALENDAR.test(split.title)) return null;
  // A generic title ("an event friday 4pm") is an add only when the prompt said so; the add then asks for a title.
  if (!words && !marked) return null;
  return split;
}
