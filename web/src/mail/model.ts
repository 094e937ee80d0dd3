// The mail canvas's rules apart from its views: smart filters, folder names
// and classes, the page-1 merge, replies and forwards, AI output into
// compose, and the compose patch.

import type { MailFolder, ThreadSummary } from "../commands/email";

// ---- smart filters

export type SmartFilter = "inbox" | "needs-reply" | "receipts" | "newsletters" | "forums";
export const SMART_FILTERS: ReadonlyArray<[SmartFilter, string]> = [
  ["inbox", "Inbox"],
  ["needs-reply", "Needs Reply"],
  ["receipts", "Receipts"],
  ["newsletters", "Newsletters"],
  ["forums", "Forums"],
];

const TOOL_SENDERS = ["github", "gitlab", "jira", "atlassian", "asana", "trello", "linear", "notion"];

/** The address inside "Name <address>", else the text. */
export function addressOf(participant: string): string {
  const m = /<([^>]*)>/.exec(participant);
  return (m ? m[1]! : participant).trim().toLowerCase();
}

/** The name of "Name <address>" (quotes dropped), else empty. */
export function nameOf(participant: string): string {
  const i = participant.indexOf("<");
  return i > 0 ? participant.slice(0, i).trim().replace(/^"|"$/g, "") : "";
}

export function smartFilterOf(t: Pick<ThreadSummary, "labels" | "subject" | "participants" | "unread">): SmartFilter {
  const labels = (t.labels ?? []).map((l) => l.toLowerCase());
  const subject = t.subject ?? "";
  if (labels.some((l) => l.includes("category_forums") || l === "\\forums")) return "forums";
  if (labels.some((l) => l.includes("category_promotions") || l.includes("newsletters"))) return "newsletters";
  if (labels.some((l) => l.includes("category_updates")) || /invoice|receipt|billing|payment|\$\d|order confirm|subscription renew/i.test(subject)) return "receipts";
  if (/unsubscribe|newsletter|weekly digest|daily digest|roundup/i.test(subject)) return "newsletters";
  const from = addressOf(t.participants?.[0] ?? "");
  const local = from.split("@")[0] ?? "";
  if (TOOL_SENDERS.some((s) => from.includes(s)) || /noreply|no-reply|donotreply/.test(from) || ["notifications", "mailer", "bounce"].includes(local)) return "forums";
  return t.unread ? "needs-reply" : "inbox";
}

export const inFilter = (t: ThreadSummary, f: SmartFilter) => f === "inbox" || smartFilterOf(t) === f;

export function unreadCounts(threads: readonly ThreadSummary[]): Record<SmartFilter, number> {
  const out: Record<SmartFilter, number> = { inbox: 0, "needs-reply": 0, receipts: 0, newsletters: 0, forums: 0 };
  for (const t of threads) {
    if (!t.unread) continue;
    out.inbox++;
    const f = smartFilterOf(t);
    if (f !== "inbox") out[f]++;
  }
  return out;
}

// ---- folders

export type FolderClass = "Inbox" | "Sent" | "Drafts" | "Trash" | "Spam" | "Archive" | "Starred" | null;

export function folderDisplayName(f: Pick<MailFolder, "name" | "delimiter">): string {
  const parts = f.name.split(f.delimiter || "/");
  return parts[parts.length - 1] || f.name;
}

export function folderClass(f: Pick<MailFolder, "name" | "delimiter">): FolderClass {
  const n = folderDisplayName(f).toLowerCase();
  if (n === "inbox") return "Inbox";
  if (n.includes("sent")) return "Sent";
  if (n.includes("draft")) return "Drafts";
  if (/trash|deleted|bin/.test(n)) return "Trash";
  if (/spam|junk/.test(n)) return "Spam";
  if (n.includes("archive")) return "Archive";
  if (/star|flag/.test(n)) return "Starred";
  return null;
}

// ---- the list

/**
 * Page 1 over the shown list: the answer first; shown threads it lacks stay
 * below it only when they are older than its last thread (threads newer than
 * that, yet absent, are gone from the server).
 */
export function mergePageOne(shown: readonly ThreadSummary[], page: readonly ThreadSummary[]): ThreadSummary[] {
  if (shown.length <= page.length) return [...page];
  const ids = new Set(page.map((t) => t.id));
  const last = page[page.length - 1];
  const lastUid = last ? Number(last.id) : Infinity;
  const older = shown.filter((t) => !ids.has(t.id) && Number(t.id) < lastUid);
  return [...page, ...older];
}

/** Threads appended from a later page, without duplicates. */
export function appendPage(shown: readonly ThreadSummary[], more: readonly ThreadSummary[]): ThreadSummary[] {
  const ids = new Set(shown.map((t) => t.id));
  return [...shown, ...more.filter((t) => !ids.has(t.id))];
}

export function localFilter(threads: readonly ThreadSummary[], text: string): ThreadSummary[] {
  const q = text.trim().toLowerCase();
  if (!q) return [...threads];
  return threads.filter((t) => [t.subject, t.snippet, ...(t.participants ?? [])].some((s) => (s ?? "").toLowerCase().includes(q)));
}

export const CUT_MARK = "… [CUT — NOT the message]";

// ---- compose

export interface ComposeFields {
  to: string;
  cc: string;
  bcc: string;
  subject: string;
  body: string;
  inReplyTo: string;
  references: string;
  attachments: Array<{ filename: string; mimeType: string; contentBase64: string }>;
  mode?: "new" | "reply" | "forward";
  /** The message a reply answers, by folder and UID. */
  answers?: { folder: string; uid: string } | null;
}

export const emptyCompose = (): ComposeFields => ({ to: "", cc: "", bcc: "", subject: "", body: "", inReplyTo: "", references: "", attachments: [] });

const PATCHABLE = ["to", "cc", "bcc", "subject", "body", "inReplyTo", "references"] as const;

/**
 * `compose(fields)` over an open draft: the given fields are patched in unless
 * a mode other than "new" is given or another recipient is named; then the
 * draft starts again from the given fields, without attachments.
 */
export function composeOver(open: ComposeFields | null, fields: Partial<ComposeFields>): ComposeFields {
  if (!open) return { ...emptyCompose(), ...fields, attachments: fields.attachments ?? [] };
  const otherTo = fields.to !== undefined && fields.to.trim() !== "" && fields.to.trim() !== open.to.trim();
  if ((fields.mode && fields.mode !== "new") || otherTo) return { ...emptyCompose(), ...fields, attachments: [] };
  const next = { ...open };
  for (const k of PATCHABLE) if (fields[k] !== undefined) next[k] = fields[k]!;
  return next;
}

const prefixed = (prefix: "Re: " | "Fwd: ", subject: string) => (subject.toLowerCase().startsWith(prefix.toLowerCase().trim()) ? subject : `${prefix}${subject}`);
export const reSubject = (s: string) => prefixed("Re: ", s);
export const fwdSubject = (s: string) => prefixed("Fwd: ", s);

export interface ReplySource {
  subject: string;
  participants: string[];
  messageId?: string;
  /** The original's text, quoted below the reply. */
  text?: string;
  date?: string;
  /** Where the original is: flagged answered once the reply is sent. */
  folder?: string;
  uid?: string;
}

/** "On <date>, <sender> wrote:" and the text with "> " before each line, below two empty lines for the reply. */
function quoteBelow(src: { from: string; date?: string; text: string }): string {
  const lines = src.text.replace(/\r\n?/g, "\n").replace(/\n+$/, "").split("\n");
  const head = src.date ? `On ${src.date}, ${src.from} wrote:` : `${src.from} wrote:`;
  return ["", "", head, ...lines.map((l) => (l.startsWith(">") ? `>${l}` : `> ${l}`))].join("\n");
}

/**
 * Reply (or Reply All) fields. The threading headers come only from a real
 * Message-ID: a UID or thread id is no such thing, and a wrong one would
 * thread the reply under a stranger's message.
 */
export function replyFields(src: ReplySource, all: boolean, own: readonly string[] = []): Partial<ComposeFields> {
  const to = src.participants[0] ?? "";
  const others = all ? src.participants.slice(1).filter((p) => !own.includes(addressOf(p)) && addressOf(p) !== addressOf(to)) : [];
  const id = src.messageId && /^<[^<>\s]+@[^<>\s]+>$/.test(src.messageId.trim()) ? src.messageId.trim() : "";
  const body = src.text?.trim() ? quoteBelow({ from: to, date: src.date, text: src.text }) : "";
  const answers = src.folder && src.uid ? { folder: src.folder, uid: src.uid } : null;
  return { mode: "reply", to, cc: others.join(", "), subject: reSubject(src.subject), body, inReplyTo: id, references: id, answers };
}

export function forwardBody(t: { from: string; subject: string; lastDate: string; text?: string; snippet?: string; snippetTruncated?: boolean }): string {
  const body = t.text?.trim() ? t.text : `${t.snippet ?? ""}${t.snippetTruncated !== false && t.snippet ? CUT_MARK : ""}`;
  return ["", "---------- Forwarded message ----------", `From: ${t.from}`, `Subject: ${t.subject}`, `Date: ${t.lastDate}`, "", body].join("\n");
}

/**
 * AI output into compose: a JSON object with a text `to`, `subject` or `body`
 * (a fenced json block, then the outermost braces, then the whole text), else
 * header lines at the top, else the whole text as the body.
 */
export function parseAiCompose(text: string): Partial<ComposeFields> {
  const tries: string[] = [];
  const fence = /```json\s*([\s\S]*?)```/i.exec(text);
  if (fence) tries.push(fence[1]!);
  const a = text.indexOf("{");
  const b = text.lastIndexOf("}");
  if (a >= 0 && b > a) tries.push(text.slice(a, b + 1));
  tries.push(text);
  for (const t of tries) {
    try {
      const o = JSON.parse(t) as Record<string, unknown>;
      if (o && typeof o === "object" && ["to", "subject", "body"].some((k) => typeof o[k] === "string")) {
        const out: Partial<ComposeFields> = {};
        for (const k of ["to", "cc", "bcc", "subject", "body"] as const) if (typeof o[k] === "string") out[k] = o[k] as string;
        return out;
      }
    } catch {
      // not this one
    }
  }
  const lines = text.split(/\r?\n/);
  const out: Partial<ComposeFields> = {};
  let i = 0;
  let found = false;
  for (; i < Math.min(lines.length, 10); i++) {
    const m = /^(To|Cc|Bcc|Subject):\s*(.*)$/i.exec(lines[i]!);
    if (!m) break;
    found = true;
    out[m[1]!.toLowerCase() as "to" | "cc" | "bcc" | "subject"] = m[2]!.trim();
  }
  if (found) {
    if (lines[i]?.trim() === "") i++;
    out.body = lines.slice(i).join("\n");
    return out;
  }
  return { body: text };
}

/** 25 MiB of decoded attachments at most. */
export const ATTACHMENT_LIMIT = 25 * 1024 * 1024;
export const decodedSize = (b64: string) => Math.floor(b64.length * 0.75);
export function attachRefusal(existing: ReadonlyArray<{ contentBase64: string }>, name: string, b64: string): string | null {
  const total = existing.reduce((n, a) => n + decodedSize(a.contentBase64), 0) + decodedSize(b64);
  return total > ATTACHMENT_LIMIT ? `"${name}" would push the message over the 25MB attachment limit — not added.` : null;
}

/**
 * A mail date as the user reads it, in their time zone and locale: minutes or
 * hours ago within the last hours, the time today, "Yesterday" and the time,
 * the weekday within a week, else the date. A date that does not read is
 * shown as sent.
 */
export function mailDateText(date: string, now = Date.now(), locale?: string): string {
  const t = Date.parse(date);
  if (!Number.isFinite(t)) return date;
  const ago = now - t;
  const rel = new Intl.RelativeTimeFormat(locale, { numeric: "auto" });
  if (ago >= 0 && ago < 60 * 60_000) return rel.format(-Math.floor(ago / 60_000), "minute");
  const d = new Date(t);
  const day = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((day(new Date(now)) - day(d)) / 86_400_000);
  const time = d.toLocaleTimeString(locale, { hour: "numeric", minute: "2-digit" });
  if (days === 0) return ago < 6 * 3_600_000 ? rel.format(-Math.floor(ago / 3_600_000), "hour") : time;
  if (days === 1) return `${rel.format(-1, "day").replace(/^./, (c) => c.toUpperCase())} ${time}`;
  if (days > 1 && days < 7) return `${d.toLocaleDateString(locale, { weekday: "long" })} ${time}`;
  return d.toLocaleDateString(locale, { year: d.getFullYear() === new Date(now).getFullYear() ? undefined : "numeric", month: "short", day: "numeric" });
}

/** The folder and filter a mail page keeps in its content, or null when it keeps none. */
export function keptView(content: unknown): { currentFolder: string; filter: SmartFilter } | null {
  const c = (content ?? {}) as { currentFolder?: unknown; filter?: unknown };
  if (typeof c.currentFolder !== "string" || !c.currentFolder) return null;
  const filter = SMART_FILTERS.some(([id]) => id === c.filter) ? (c.filter as SmartFilter) : "inbox";
  return { currentFolder: c.currentFolder, filter };
}
