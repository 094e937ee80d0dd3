// Secret and path redaction for everything the page logs or records.

const TOKEN_CHARS = "[A-Za-z0-9._~+/=-]";

// Well-known prefixes of provider keys: secret, public and restricted API keys;
// source-hosting personal, OAuth, server, user and refresh tokens; chat-workspace
// bot, app, user and refresh tokens; cloud access key ids.
const KEY_PREFIXES = [
  "sk",
  "pk",
  "rk",
  "ghp",
  "gho",
  "ghs",
  "ghu",
  "ghr",
  "github_pat",
  "glpat",
  "xoxb",
  "xoxa",
  "xoxp",
  "xoxr",
  "xoxe",
  "xapp",
  "AKIA",
  "ASIA",
];

const RULES: Array<[RegExp, string | ((...m: string[]) => string)]> = [
  // 1. credentials inside a URL
  [/\/\/[^\s/@:]+:[^\s/@]*@/g, "//…@"],
  // 2. bearer / token / api key followed by a value
  [new RegExp(`\\b(bearer|token|api[_-]?key)(?:\\s*[=:]\\s*|\\s+)${TOKEN_CHARS}{8,}`, "gi"), (_m, w) => `${w} …`],
  // 2a. credential headers by name, in header or JSON form, whatever their scheme
  [
    /\b(authorization|proxy-authorization|x-api-key|x-goog-api-key)("?\s*[:=]\s*"?)(?:(basic|bearer|token)\s+)?(?!(?:basic|bearer|token)\b)[A-Za-z0-9._~+/=-]{4,}/gi,
    (_m, name, sep, scheme) => `${name}${sep}${scheme ? `${scheme} ` : ""}…`,
  ],
  // 3. secret-bearing query parameters
  [
    /\b(access_token|refresh_token|id_token|client_secret|secret|password|passwd|code|state|sig|signature|api_key|api-key|apikey)=[^&\s#]*/gi,
    (_m, name) => `${name}=…`,
  ],
  // 3a. values of password-like and client-secret keys, prefixed or suffixed ("db_password", "password2")
  [
    /(?<![A-Za-z0-9_-])([A-Za-z0-9_-]*?(?:password|passwd|passphrase|pwd|client[_-]?secret)[A-Za-z0-9_-]*["']?\s*[:=]\s*)(?:"[^"\r\n]*"|'[^'\r\n]*'|[^\s"'&,;]+)/gi,
    (_m, head) => `${head}…`,
  ],
  // 3b. the same keys inside a URL-encoded value ("password%3D…", up to "%26")
  [
    /(?<![A-Za-z0-9_-])([A-Za-z0-9_-]*?(?:password|passwd|passphrase|pwd|client[_-]?secret|secret|access_token|refresh_token|id_token|token|api_key|apikey|code)[A-Za-z0-9_-]*(?:%3D|%253D))(?:(?!%26|%2526)[^&#\s'"])+/gi,
    (_m, head) => `${head}…`,
  ],
  // 3c. IMAP LOGIN: the password after a tagged command's user name or a quoted user name
  [
    /((?:\b[A-Za-z]*[0-9][A-Za-z0-9.]*\s+LOGIN\s+(?:"(?:[^"\\\r\n]|\\.)*"|[^\s"]+)|\bLOGIN\s+"(?:[^"\\\r\n]|\\.)*")\s+)(?:"(?:[^"\\\r\n]|\\.)*"|[^\s"]+)/gi,
    (_m, head) => `${head}…`,
  ],
  // 3d. SASL initial answers, and an XOAUTH2 answer on its own (base64 of "user=")
  [/\b(AUTH(?:ENTICATE)?\s+(?:PLAIN|XOAUTH2|OAUTHBEARER|LOGIN)\s+)[A-Za-z0-9+/]{8,}={0,2}/gi, (_m, head) => `${head}…`],
  [/\bdXNlcj[A-Za-z0-9+/]{8,}={0,2}/g, "…"],
  // 4. JSON web tokens
  [/eyJ[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]{5,}\.[A-Za-z0-9_-]*/g, "…jwt…"],
  // 5. provider access keys
  [new RegExp(`\\b(${KEY_PREFIXES.join("|")})[-_][A-Za-z0-9_-]{8,}`, "g"), (_m, p) => `${p}…`],
  // 6. e-mail addresses
  [/[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}/g, "…@…"],
  // 7. long hexadecimal words (hashes, keys)
  [/(?<![A-Za-z0-9_-])[0-9a-fA-F]{32,}(?![A-Za-z0-9_-])/g, "…"],
  // 8. long opaque words
  [/(?<![A-Za-z0-9_-])[A-Za-z0-9_-]{40,}(?![A-Za-z0-9_-])/g, "…"],
];

/** Masks credentials, tokens, keys, e-mail addresses and long opaque words. */
export function redactSecrets(text: string): string {
  if (!text) return text ?? "";
  let out = String(text);
  for (const [re, rep] of RULES) out = out.replace(re, rep as never);
  return out;
}

const OPENING = /^[\"'`(\[<«·\-–—]*/;
const CLOSING = /[\"'`)\]>»,.;:]*$/;

function pathStart(token: string): { lead: string; rest: string } | null {
  const lead = OPENING.exec(token)?.[0] ?? "";
  let rest = token.slice(lead.length);
  if (rest.startsWith("file://")) rest = rest.slice("file://".length);
  if (rest.startsWith("/") || /^[A-Za-z]:\\/.test(rest)) return { lead, rest };
  return null;
}

/** Replaces every absolute path in the text by its last segment. */
export function shortenPaths(text: string): string {
  if (!text) return text ?? "";
  const parts = String(text).split(/(\s+)/);
  const out: string[] = [];
  for (let i = 0; i < parts.length; i++) {
    const token = parts[i];
    const start = token && !/^\s+$/.test(token) ? pathStart(token) : null;
    if (!start) {
      out.push(token);
      continue;
    }
    // A path absorbs following words that still look like path parts, so a
    // folder name with blanks stays inside it.
    let path = start.rest;
    while (i + 2 < parts.length && parts[i + 2].includes("/") && !parts[i + 2].includes("://")) {
      path += parts[i + 1] + parts[i + 2];
      i += 2;
    }
    const trail = CLOSING.exec(path)?.[0] ?? "";
    const body = trail ? path.slice(0, path.length - trail.length) : path;
    const segs = body.split(/[\\/]/).filter((s) => s.length > 0);
    out.push(start.lead + (segs.length ? segs[segs.length - 1] : "…") + trail);
  }
  return out.join("");
}

/** Redacted, trimmed text cut to `max` characters with "…" when longer. */
export function clipForLog(text: string, max = 40): string {
  const t = redactSecrets(String(text ?? "").trim());
  return t.length > max ? t.slice(0, max) + "…" : t;
}

/** Both passes, for any text that leaves the page or lands in a record. */
export function scrub(text: string): string {
  return shortenPaths(redactSecrets(text));
}
