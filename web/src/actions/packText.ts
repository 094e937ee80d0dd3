// Reading the words of page actions: whether a new title is really a
// formatting value, the body a "create" prompt spells out literally, and the
// kinds of page a prompt may name.

export type PackType = "doc" | "sheet" | "slides" | "email";

const TYPE_WORDS: Record<string, PackType> = {
  doc: "doc",
  docs: "doc",
  document: "doc",
  sheet: "sheet",
  sheets: "sheet",
  spreadsheet: "sheet",
  slides: "slides",
  slide: "slides",
  deck: "slides",
  presentation: "slides",
  email: "email",
  emails: "email",
  mail: "email",
};
export const packTypeOf = (word: string | undefined): PackType | null => (word ? TYPE_WORDS[word.toLowerCase()] ?? null : null);

export const DEFAULT_TITLES: Record<PackType, string> = {
  doc: "Untitled Document",
  sheet: "Untitled Sheet",
  slides: "Untitled Slides",
  email: "Untitled Email",
};

const COLOURS =
  "red|orange|yellow|green|blue|purple|violet|pink|brown|black|white|gray|grey|cyan|magenta|teal|navy|maroon|olive|lime|indigo|gold|silver|beige|coral|crimson|turquoise|lavender";
const SIZE = /^\d+(?:\.\d+)?\s*(?:px|pt|em|rem|%)?$/i;
const COLOUR = new RegExp(
  `^(?:#[0-9a-f]{3}(?:[0-9a-f]{3})?|(?:rgb|rgba|hsl|hsla)\\s*\\(.*\\)|(?:(?:dark|light|bright|pale|deep)\\s+)?(?:${COLOURS}))$`,
  "i",
);
const STYLE_WORD =
  /^(?:bold|bolder|lighter|thin|light|regular|normal|medium|semibold|heavy|[1-9]00|uppercase|lowercase|capitalized?|title case|upper case|lower case|italic|underlined?|centered|centred|center|centre|left|right|justified?|left aligned|right aligned|small|smaller|large|larger|big|bigger|huge|tiny|x-large|xx-large|x-small)$/i;

/** "big", "#f00", "14px" or "dark blue" read like a look, not a name. */
export function formattingKind(title: string): "size" | "look" | null {
  const t = title.trim();
  if (SIZE.test(t)) return "size";
  if (COLOUR.test(t) || STYLE_WORD.test(t)) return "look";
  return null;
}

export const isQuoted = (s: string) => /^\s*(["“].*["”]|'.*')\s*$/.test(s);
export const unquote = (s: string) => s.trim().replace(/^["“']|["”']$/g, "");

export function renameQuestion(title: string): string | null {
  if (isQuoted(title)) return null;
  const kind = formattingKind(title);
  if (!kind) return null;
  const hint = kind === "size" ? `“set the title font size to ${title}”` : `“make the title ${title}”`;
  return `Did you mean the page’s NAME, or how the title LOOKS? “${title}” reads like a formatting value. To RENAME the page, quote it: “rename this page to "${title}"”. To FORMAT the title, say ${hint}.`;
}

const WRITE_REQUEST =
  /\b(?:about|covering|on the topic|summari[sz]|explain|describ|draft|write|generate|outline|list of|\d+\s+(?:words?|rows?|columns?|slides?|paragraphs?|bullets?|sentences?|lines?))/i;

/**
 * The body a create prompt spells out: a quoted text, or the words after "with
 * the text" / "that says". A request to write something is the agent's, never a body.
 */
export function literalBody(rest: string): string | null {
  const quoted = /(?:with the text|that says|saying|with)\s*[:]?\s*["“]([^"”]*)["”]/i.exec(rest) ?? /^\s*["“]([^"”]*)["”]\s*$/.exec(rest);
  if (quoted) return quoted[1]!;
  const said = /(?:with the text|that says)\s*:?\s+(.+)$/i.exec(rest);
  if (said && !WRITE_REQUEST.test(said[1]!)) return said[1]!.trim();
  return null;
}

/** Whether a create prompt asks for writing (the agent's work) rather than an empty or literal page. */
export const asksForWriting = (rest: string) => literalBody(rest) === null && WRITE_REQUEST.test(rest);
