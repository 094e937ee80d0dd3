// Word-level work on a prompt before it is routed: filler removal, spelling
// correction against the actions' own vocabulary, and the shape tests the
// resolver and the prompt lane decide by.

const FILLER = new Set([
  "um", "umm", "uh", "uhh", "er", "erm", "pls", "plz", "like", "kinda", "sorta", "just", "really", "literally", "lol", "tbh", "idk", "hmm", "hmmm", "ah",
]);

const STOP = new Set([
  "about", "above", "after", "again", "against", "before", "being", "below", "between", "could", "doing", "during", "every", "having", "other", "their", "there",
  "these", "thing", "things", "those", "through", "under", "until", "where", "which", "while", "would", "should", "shall", "might", "please", "thanks", "thank",
  "today", "tomorrow", "yesterday", "something", "anything", "everything", "nothing", "maybe", "right", "great", "still",
]);

const WORD = /[A-Za-z]+(?:'[A-Za-z]+)?/g;

/** Lower-case letter words of a text (vocabulary building). */
export function wordsOf(text: string): string[] {
  return (text.toLowerCase().match(/[a-z]+/g) ?? []).filter((w) => w.length > 1);
}

/** Whether two words are at edit distance exactly 1 (one insert, delete or substitution). */
export function editDistanceOne(a: string, b: string): boolean {
  if (a === b) return false;
  const la = a.length;
  const lb = b.length;
  if (Math.abs(la - lb) > 1) return false;
  if (la === lb) {
    let diff = 0;
    for (let i = 0; i < la; i++) if (a[i] !== b[i] && ++diff > 1) return false;
    return diff === 1;
  }
  const [s, l] = la < lb ? [a, b] : [b, a];
  let i = 0;
  while (i < s.length && s[i] === l[i]) i++;
  return s.slice(i) === l.slice(i + 1);
}

function keepCase(original: string, word: string): string {
  if (original === original.toUpperCase() && original.length > 1) return word.toUpperCase();
  if (original[0] === original[0].toUpperCase()) return word[0].toUpperCase() + word.slice(1);
  return word;
}

export interface Corrected {
  text: string;
  changed: boolean;
  /** Corrected word (lower case) → what the user typed. */
  restored: Map<string, string>;
}

/**
 * Strips filler words and replaces misspelt words (5 to 20 letters, not in the
 * vocabulary, not stop words) by the single vocabulary word one edit away.
 */
export function correctPrompt(prompt: string, vocabulary: ReadonlySet<string>): Corrected {
  const restored = new Map<string, string>();
  let text = prompt.replace(WORD, (w) => {
    const lower = w.toLowerCase();
    if (FILLER.has(lower)) return "";
    if (!/^[a-z]{5,20}$/.test(lower) || vocabulary.has(lower) || STOP.has(lower)) return w;
    let found: string | null = null;
    for (const v of vocabulary) {
      if (!editDistanceOne(lower, v)) continue;
      if (found !== null) return w; // more than one: leave it as typed
      found = v;
    }
    if (found === null) return w;
    restored.set(found, w);
    return keepCase(w, found);
  });
  text = text.replace(/[ \t]{2,}/g, " ").replace(/^\s+|\s+$/g, "").replace(/\s+([,.;!?])/g, "$1");
  return { text, changed: text !== prompt.trim(), restored };
}

const NOISE_LABEL = /[[(](?:inaudible|music|silence|cough(?:ing)?|noise|laughter|laughs|applause|background noise|blank_audio|no speech)[\])]/gi;
const NOISE_WORD = new Set([...FILLER, "hm", "mm", "mhm", "uh-huh", "huh", "oh", "eh"]);

/** A prompt made only of filler words or transcription noise labels. */
export function isNoisePrompt(prompt: string): boolean {
  const rest = prompt.replace(NOISE_LABEL, " ").toLowerCase().replace(/[.,!?…]/g, " ");
  const words = rest.split(/\s+/).filter(Boolean);
  return words.every((w) => NOISE_WORD.has(w));
}

const GENERATIVE_START = /^(?:write|explain|brainstorm|what is|what's|why does|how do|tell me|describe)\b/i;

/** A question or a request to produce prose. */
export function isGenerativeShape(prompt: string): boolean {
  const t = prompt.trim();
  return t.endsWith("?") || GENERATIVE_START.test(t);
}

const FILE_OR_DOMAIN_END = new Set([
  "pdf", "doc", "docx", "txt", "md", "markdown", "csv", "tsv", "ics", "xls", "xlsx", "ppt", "pptx", "rtf", "json", "html", "htm", "png", "jpg", "jpeg", "gif",
  "webp", "svg", "zip", "js", "ts", "py", "yaml", "yml", "xml", "mp3", "mp4", "wav", "com", "org", "net", "io", "dev", "app", "ai", "co", "edu", "gov", "uk",
  "de", "fr", "eu", "info", "me",
]);

/** Words that join two requests into one prompt. */
export function hasConnective(prompt: string): boolean {
  const t = prompt.trim();
  if (/\b(?:and|then|plus|after that)\b/i.test(t)) return true;
  if (/[,;&\n]/.test(t)) return true;
  if (/[.!?]\s+\S/.test(t)) return true; // a sentence break
  if (/ [-+/] |->|→|—|–/.test(t)) return true;
  // An address's domain is one name, whatever its ending ("forward this to sam@studio.example").
  const bare = t.replace(/[^\s@]+@[^\s@]+/g, "address");
  for (const m of bare.matchAll(/\b[A-Za-z_][\w-]*\.([A-Za-z_]\w*)\b/g)) if (!FILE_OR_DOMAIN_END.has(m[1].toLowerCase())) return true;
  return false;
}

/** Three words or more joined by a connective. */
export function isCompound(prompt: string): boolean {
  return prompt.trim().split(/\s+/).filter(Boolean).length >= 3 && hasConnective(prompt);
}

const SENSITIVE = /[A-Za-z0-9_-]{40,}|\b(?:password|passwd|secret|token|api key|bearer)\b/i;

/** A prompt that may carry a secret: kept out of the recent prompts and redacted in traces. */
export function looksSensitive(prompt: string): boolean {
  return SENSITIVE.test(prompt);
}

/** The prompt's key for corrections: trimmed and lower-cased. */
export const promptHash = (prompt: string) => prompt.trim().toLowerCase();

export const wordCount = (prompt: string) => prompt.trim().split(/\s+/).filter(Boolean).length;
