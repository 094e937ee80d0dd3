// What is done with recognised text: the bias prompt that steers the
// recogniser toward the program's words, snapping a misheard navigation target
// to a known name, and spoken commands that end the session.

const VERBS = "go to, open, switch to, show tools, select, click, next, previous, escape, cancel, generate image";
const BIAS_MAX = 300;

export function biasPrompt(appNames: readonly string[], onScreen: readonly string[]): string {
  let p = `Halm voice commands. Apps: ${[...new Set(appNames)].join(", ")}. Verbs: ${VERBS}.`;
  const labels = onScreen.filter((l) => l.length >= 2 && l.length <= 23).slice(0, 12);
  if (labels.length > 0) p += ` On screen now: ${labels.join(", ")}.`;
  // The recogniser weighs the end of its prompt most; keep that part.
  return p.length > BIAS_MAX ? p.slice(p.length - BIAS_MAX) : p;
}

export function editDistance(a: string, b: string): number {
  let prev = Array.from({ length: b.length + 1 }, (_, j) => j);
  for (let i = 1; i <= a.length; i++) {
    const cur = [i];
    for (let j = 1; j <= b.length; j++) {
      cur[j] = Math.min(prev[j]! + 1, cur[j - 1]! + 1, prev[j - 1]! + (a[i - 1] === b[j - 1] ? 0 : 1));
    }
    prev = cur;
  }
  return prev[b.length]!;
}

const NAV = /^((?:go to|goto|jump to|open|switch to|switch|take me to)\s+(?:(?:the|my)\s+)?)(.+?)([.!?]?)$/i;

/** "Open the calender" with "calendar" known reads "Open the calendar". */
export function snapTarget(text: string, vocabulary: readonly string[]): string {
  const m = NAV.exec(text.trim());
  if (!m) return text;
  const [, head, target, end] = m as unknown as [string, string, string, string];
  const words = target.split(/\s+/);
  if (words.length > 3) return text;
  const last = words[words.length - 1]!;
  const lower = last.toLowerCase();
  const vocab = [...new Set(vocabulary.map((v) => v.toLowerCase()))];
  if (vocab.includes(lower)) return text;
  const limit = lower.length <= 3 ? 1 : 2;
  let best: string | null = null;
  let bestD = Infinity;
  let tie = false;
  for (const v of vocab) {
    const d = editDistance(lower, v);
    if (d < bestD) [best, bestD, tie] = [v, d, false];
    else if (d === bestD) tie = true;
  }
  if (best === null || tie || bestD > limit) return text;
  words[words.length - 1] = best;
  return `${head}${words.join(" ")}${end}`;
}

const PRE = "(?:(?:hey halm|okay|ok|alright|um|uh|er|so|right|now|just|yeah|please) )*";
const ASK = "(?:(?:can|could|would|will) you (?:please )?)?";
const VERB = "(?:stop|end|quit|kill|cancel|pause|disable|mute|turn off|switch off|shut off)";
const DET = "(?:(?:the|my|this|that|your|all) )?";
const TARGET = "(?:dictation|dictating|listening|recording|mics|mic|microphones|microphone|voice input)";
const POST = "(?: (?:please|now|already|again|thanks|thank you))*";
const STOP = [
  new RegExp(`^${PRE}${ASK}${VERB} ${DET}${TARGET}${POST}$`),
  new RegExp(`^${PRE}${TARGET} off${POST}$`),
  new RegExp(`^${PRE}(?:turn|switch|shut) ${DET}${TARGET} off${POST}$`),
];
const FILLER_ONLY = /^(?:(?:hey halm|okay|ok|alright|um|uh|er|so|right|now|just|yeah|please|thanks|thank you) ?)+$/;

const norm = (s: string) =>
  s
    .toLowerCase()
    .replace(/[^a-z0-9' ]+/g, " ")
    .replace(/\s+/g, " ")
    .trim();

function isStopSentence(sentence: string): boolean {
  const parts = sentence.split(",").map(norm).filter((p) => p !== "");
  if (parts.length === 0) return false;
  const stops = parts.filter((p) => STOP.some((r) => r.test(p)));
  if (parts.length === 1) return stops.length === 1;
  if (stops.length === 1 && parts.every((p) => STOP.some((r) => r.test(p)) || FILLER_ONLY.test(p))) return true;
  // A comma the recogniser put inside the command itself.
  return STOP.some((r) => r.test(norm(sentence)));
}

/** Splits out spoken stop commands; `rest` is the text to deliver. */
export function spokenStop(text: string): { stop: boolean; rest: string } {
  // Each sentence keeps its own end mark, so what is delivered reads as spoken.
  const sentences = (text.match(/[^.?!\n]+[.?!\n]*/g) ?? []).map((s) => s.trim()).filter((s) => norm(s) !== "");
  const kept = sentences.filter((s) => !isStopSentence(s.replace(/[.?!\n]+$/, "")));
  return { stop: kept.length < sentences.length, rest: kept.join(" ").trim() };
}
