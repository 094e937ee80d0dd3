// "inbox.query": the inbox as a list for the prompt bar, the home cards and
// the morphview ("from", "about", unread only, today or this week).

import type { ThreadSummary } from "../commands/email";
import { googleLinkState } from "../connections";
import { errorText } from "../core/shell";
import { isEgressForbidden } from "../net/posture";
import { toast } from "../core/toast";
import { activeMailAccount } from "./accounts";
import { fetchFolderPage, searchFolder } from "./client";
import { addressOf, nameOf } from "./model";

export interface InboxArgs {
  from?: string;
  about?: string;
  unreadOnly?: boolean;
  since?: "today" | "this-week";
  limit?: number;
}

export interface InboxRow {
  id: string;
  folder: string;
  sender: string;
  fromName: string;
  fromAddress: string;
  subject: string;
  snippet: string;
  age: string;
  unread: boolean;
  sample?: boolean;
}

export interface InboxResult {
  rows: InboxRow[];
  label: string;
  summary: string;
  notice?: string;
  sample?: boolean;
}

export const OFFLINE_NOTICE = "You're in Offline mode — the inbox can't fetch new mail. Switch to Online (the mode pill, top-right) to refresh.";
export const EXPIRED_NOTICE = "Your email sign-in has expired. Please reconnect — sign out and back in under Settings → Accounts.";
export const UNREACHABLE_NOTICE = "I couldn't reach your inbox just now. Check your connection and try again; if it keeps happening, reconnect under Settings → Accounts.";
export const GOOGLE_EXPIRED_NOTICE = "Your Google sign-in expired — reconnect in Settings → Accounts & Email to see your inbox.";
export const SAMPLE_NOTICE = "No email account is connected — these are sample messages, not your mail. Add an account in Settings → Email Accounts.";
export const QUERY_STATUS = "Searching inbox…";

const AUTH_WORDS = /reconnect|refresh|xoauth2|auth|login|credential|invalid_grant|token|expired|401|403|scope|permission|denied|unauthor/i;

const quote = (s: string) => `"${s.replace(/[\u0000-\u001f\u007f]/g, "").replace(/[\\"]/g, (c) => `\\${c}`)}"`;
const MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"];

export function sinceDate(since: "today" | "this-week", now: Date): Date {
  const d = new Date(now.getFullYear(), now.getMonth(), now.getDate());
  if (since === "this-week") d.setDate(d.getDate() - 7);
  return d;
}

/** The raw IMAP search of a filter, or "" when it has no criteria. */
export function inboxCriteria(a: InboxArgs, now = new Date()): string {
  const parts: string[] = [];
  if (a.unreadOnly) parts.push("UNSEEN");
  if (a.from?.trim()) parts.push(`FROM ${quote(a.from.trim())}`);
  if (a.about?.trim()) parts.push(`TEXT ${quote(a.about.trim())}`);
  if (a.since) {
    const d = sinceDate(a.since, now);
    parts.push(`SINCE ${d.getDate()}-${MONTHS[d.getMonth()]}-${d.getFullYear()}`);
  }
  return parts.join(" ");
}

export function queryLabel(a: InboxArgs): string {
  const words: string[] = [];
  if (a.from) words.push(`from ${a.from}`);
  if (a.about) words.push(`about ${a.about}`);
  if (a.since) words.push(a.since === "today" ? "today" : "this week");
  if (!words.length && !a.unreadOnly) return "Inbox";
  return [a.unreadOnly ? "Unread emails" : "Emails", ...words].join(" ");
}

export function ageText(date: string, now = Date.now()): string {
  const t = Date.parse(date);
  if (!Number.isFinite(t)) return "";
  const m = Math.max(0, Math.floor((now - t) / 60_000));
  if (m < 60) return `${m}m`;
  if (m < 1440) return `${Math.floor(m / 60)}h`;
  if (m < 10080) return `${Math.floor(m / 1440)}d`;
  return new Date(t).toLocaleDateString("en-US", { month: "short", day: "numeric" });
}

function rowOf(t: ThreadSummary, folder: string, now: number, sample = false): InboxRow {
  const p = t.participants?.[0] ?? "";
  const fromAddress = addressOf(p);
  const fromName = nameOf(p);
  return { id: t.id, folder, sender: fromName || fromAddress, fromName, fromAddress, subject: t.subject, snippet: t.snippet, age: ageText(t.lastDate, now), unread: t.unread, ...(sample ? { sample: true } : {}) };
}

const matchesFrom = (r: InboxRow, from: string) => {
  const q = from.trim().toLowerCase();
  return r.fromAddress.includes(q) || r.fromName.toLowerCase().includes(q);
};

/** Ten sample messages for the query with no account: plainly samples, from example.com. */
export function sampleThreads(now = Date.now()): ThreadSummary[] {
  const s = (i: number, name: string, subject: string, snippet: string, hoursAgo: number, unread: boolean): ThreadSummary => ({
    id: `sample-${i}`,
    subject: `Sample: ${subject}`,
    participants: [`${name} <${name.split(" ")[0]!.toLowerCase()}@example.com>`],
    lastDate: new Date(now - hoursAgo * 3_600_000).toUTCString(),
    snippet,
    snippetTruncated: false,
    unread,
    labels: [],
    messageCount: 1,
  });
  return [
    s(1, "Avery Sample", "Welcome to Halm Mail", "This is a sample message shown because no account is connected.", 1, true),
    s(2, "Blake Sample", "Quarterly planning notes", "A sample of a planning thread.", 3, true),
    s(3, "Casey Sample", "Lunch on Friday?", "A sample invitation.", 5, false),
    s(4, "Devon Sample", "Invoice 1042", "A sample receipt.", 20, true),
    s(5, "Emery Sample", "Weekly digest", "A sample newsletter.", 30, false),
    s(6, "Finley Sample", "Design review", "A sample review request.", 50, false),
    s(7, "Gray Sample", "Travel itinerary", "A sample itinerary.", 70, false),
    s(8, "Harper Sample", "Project update", "A sample status update.", 100, true),
    s(9, "Indigo Sample", "Photos from the trip", "A sample with pictures.", 130, false),
    s(10, "Jordan Sample", "Re: Contract draft", "A sample reply.", 160, false),
  ];
}

export function inboxNoticeFor(e: unknown): string {
  if (isEgressForbidden(e)) return OFFLINE_NOTICE;
  return AUTH_WORDS.test(errorText(e)) ? EXPIRED_NOTICE : UNREACHABLE_NOTICE;
}

function summaryOf(n: number, label: string, notice?: string): string {
  const words = label === "Inbox" ? "" : ` — ${label}`;
  return `${n} email${n === 1 ? "" : "s"}${words}${notice ? ` · ${notice}` : ""}`;
}

export async function inboxQuery(raw: Record<string, unknown>, now = new Date()): Promise<InboxResult> {
  const a: InboxArgs = {
    ...(typeof raw.from === "string" && raw.from.trim() ? { from: raw.from.trim() } : {}),
    ...(typeof raw.about === "string" && raw.about.trim() ? { about: raw.about.trim() } : {}),
    ...(raw.unreadOnly === true ? { unreadOnly: true } : {}),
    ...(raw.since === "today" || raw.since === "this-week" ? { since: raw.since } : {}),
  };
  const limit = typeof raw.limit === "number" && raw.limit > 0 ? Math.floor(raw.limit) : 25;
  const label = queryLabel(a);
  const filter = (rows: InboxRow[]) => (a.from ? rows.filter((r) => matchesFrom(r, a.from!)) : rows).slice(0, limit);
  if (!activeMailAccount()) {
    if (googleLinkState("mail") === "needs-reconnect") return { rows: [], label, notice: GOOGLE_EXPIRED_NOTICE, summary: summaryOf(0, label, GOOGLE_EXPIRED_NOTICE) };
    const since = a.since ? sinceDate(a.since, now).getTime() : 0;
    const about = a.about?.toLowerCase();
    const rows = filter(
      sampleThreads(now.getTime())
        .filter((t) => (!a.unreadOnly || t.unread) && Date.parse(t.lastDate) >= since && (!about || `${t.subject} ${t.snippet}`.toLowerCase().includes(about)))
        .map((t) => rowOf(t, "INBOX", now.getTime(), true)),
    );
    return { rows, label, notice: SAMPLE_NOTICE, sample: true, summary: summaryOf(rows.length, label, SAMPLE_NOTICE) };
  }
  const criteria = inboxCriteria(a, now);
  const count = a.from ? 200 : Math.max(limit, 50);
  try {
    const r = criteria ? await searchFolder(criteria, "INBOX", 0, count, true) : await fetchFolderPage("INBOX", 0, count);
    const rows = filter(r.threads.map((t) => rowOf(t, "INBOX", now.getTime())));
    return { rows, label, summary: summaryOf(rows.length, label) };
  } catch (e) {
    const notice = inboxNoticeFor(e);
    if (notice === OFFLINE_NOTICE) toast("You're in Offline mode — the inbox can't fetch new mail; cached mail still shows in Mail. Switch to Online (the mode pill, top-right) to refresh.", 5000);
    return { rows: [], label, notice, summary: summaryOf(0, label, notice) };
  }
}

/** The phrases that open the query view, by pattern id, and the filter each gives. */
export const INBOX_PATTERNS: ReadonlyArray<[string, RegExp, (m: RegExpExecArray) => InboxArgs]> = [
  ["inbox.what_unread", /^\s*what\s+unread\s+(?:e-?mails?|mail|messages)\s+do\s+i\s+have\s*\??$/i, () => ({ unreadOnly: true })],
  ["inbox.unread", /^\s*(?:show|list|get)?\s*(?:me\s+)?(?:my\s+)?unread\s+(?:e-?mails?|mail|messages)\s*$/i, () => ({ unreadOnly: true })],
  ["inbox.sender_window", /^\s*(?:show\s+(?:me\s+)?)?(\S+)\s+(?:e-?mails?|mail)\s+(today|this\s+week)\s*$/i, (m) => ({ from: m[1]!, since: windowOf(m[2]!) })],
  ["inbox.from", /^\s*(?:show\s+(?:me\s+)?)?(?:e-?mails?|mail|messages)\s+from\s+(.+?)(?:\s+(today|this\s+week))?\s*$/i, (m) => ({ from: m[1]!, ...(m[2] ? { since: windowOf(m[2]) } : {}) })],
  ["inbox.about", /^\s*(?:show\s+(?:me\s+)?)?(?:e-?mails?|mail|messages)\s+(?:about|regarding|re)\s+(.+?)\s*$/i, (m) => ({ about: m[1]! })],
  ["inbox.window", /^\s*(?:show\s+(?:me\s+)?)?(?:e-?mails?|mail|messages)\s+(?:received\s+)?(today|this\s+week|last\s+week)\s*$/i, (m) => ({ since: windowOf(m[1]!) })],
  ["inbox.recent", /^\s*(?:show\s+(?:me\s+)?)?(?:my\s+)?(?:recent|latest|new)\s+(?:e-?mails?|mail|messages)\s*$/i, () => ({})],
];

const windowOf = (text: string): "today" | "this-week" => (/week/i.test(text) ? "this-week" : "today");

export function inboxPatternOf(prompt: string): { id: string; args: InboxArgs } | null {
  for (const [id, re, args] of INBOX_PATTERNS) {
    const m = re.exec(prompt);
    if (m) return { id, args: args(m) };
  }
  return null;
}
