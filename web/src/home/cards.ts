// The rules of the home cards for mail and calendar, apart from their views:
// what the inbox summary says, which event is next, what the agenda marks.

import { clockTime as timeText, timeOf, type ListedEvent } from "../calendar";

// ---- mail (the mail feature hands in its query and connection state)

export interface MailMessage {
  unread: boolean;
  /** Sender name, else empty. */
  fromName?: string;
  fromAddress?: string;
  subject?: string;
}

export type MailConnection = "none" | "connected" | "needs-reconnect";

export interface MailCardsSource {
  connectionState(): MailConnection;
  query(o: { limit: number; unreadOnly?: boolean }): Promise<MailMessage[]>;
  /** Opens the inbox query view. */
  openInbox(o: { limit: number; unreadOnly?: boolean }): void;
  /** Calls back when the connection state changes. */
  subscribe?(onChange: () => void): () => void;
  /** Opens the compose overlay pre-filled from the page on screen (the selection, when there is one). */
  compose?(selection: string): void;
}

let mailSource: MailCardsSource | null = null;
const mailListeners = new Set<() => void>();
/** Until the mail feature registers, the cards show mail as not connected. */
export function setMailCardsSource(s: MailCardsSource | null): void {
  mailSource = s;
  for (const l of mailListeners) l();
}
export const mailCardsSource = () => mailSource;
export function onMailSourceChanged(l: () => void): () => void {
  mailListeners.add(l);
  return () => mailListeners.delete(l);
}

export const senderOf = (m: MailMessage) => m.fromName?.trim() || (m.fromAddress ? m.fromAddress.split("@")[0] : "") || "unknown";

export function cut(text: string, max: number): string {
  const chars = [...text];
  return chars.length > max ? `${chars.slice(0, max - 1).join("")}…` : text;
}

export interface InboxSummary {
  unread: number;
  total: number;
  headline: string;
  header: string;
  senders: string[];
}

export function summarizeInbox(messages: readonly MailMessage[]): InboxSummary {
  const unreadList = messages.filter((m) => m.unread);
  const unread = unreadList.length;
  const total = messages.length;
  const pool = unread ? unreadList : messages;
  const senders: string[] = [];
  for (const m of pool) {
    const s = senderOf(m);
    if (!senders.includes(s)) senders.push(s);
    if (senders.length === 3) break;
  }
  const newest = unreadList[0];
  let headline: string;
  if (!total) headline = "Inbox empty.";
  else if (!unread) headline = "All caught up — nothing unread.";
  else if (unread === 1) headline = `1 unread — “${cut(newest.subject ?? "", 48)}” from ${senderOf(newest)}.`;
  else headline = `${unread} unread — newest from ${senderOf(newest)}.`;
  return { unread, total, headline, header: `${unread} unread · ${total} total`, senders };
}

// ---- calendar

const SOON_MS = 5 * 60_000;

export interface NextEvent {
  event: ListedEvent;
  badge: string;
  line: string;
  tomorrow: boolean;
}


/** The first timed event starting after now − 5 minutes, else tomorrow's first timed event. */
export function nextEvent(today: readonly ListedEvent[], tomorrow: readonly ListedEvent[], now: number): NextEvent | null {
  const timed = (l: readonly ListedEvent[]) => l.filter((e) => !e.allDay && Number.isFinite(timeOf(e.start))).sort((a, b) => timeOf(a.start) - timeOf(b.start));
  const here = timed(today).find((e) => timeOf(e.start) > now - SOON_MS);
  if (here) {
    const s = timeOf(here.start);
    const mins = Math.round((s - now) / 60_000);
    if (mins > 0) return { event: here, badge: `in ${mins}m`, line: `in ${mins} min · ${timeText(s)}`, tomorrow: false };
    const ago = Math.round((now - s) / 60_000);
    return { event: here, badge: "now", line: ago > 0 ? `started ${ago} min ago · ${timeText(s)}` : `in 0 min · ${timeText(s)}`, tomorrow: false };
  }
  const next = timed(tomorrow)[0];
  if (!next) return null;
  return { event: next, badge: "tomorrow", line: `tomorrow · ${timeText(timeOf(next.start))}`, tomorrow: true };
}

export const happeningNow = (e: ListedEvent, now: number) => timeOf(e.start) <= now && timeOf(e.end) > now;

export function agendaRow(e: ListedEvent): { when: string; title: string } {
  return { when: e.allDay ? "All day" : timeText(timeOf(e.start)), title: `${e.title}${e.location ? ` · ${e.location}` : ""}` };
}

// ---- quick actions (the shell hands in what it can open)

/** The quick actions open their cards pre-filled from the current page; compose comes with the mail source. */
export interface QuickActions {
  chartThis?: (selection: string) => void;
  selection?: () => string;
}

let quickActions: QuickActions = {};
export const setQuickActions = (q: QuickActions | null) => void (quickActions = q ?? {});
export const quickActionsOf = () => quickActions;

// ---- drafts (the overlay actions hand them in)

export interface SavedDraft {
  id: string;
  plugin: string;
  icon?: string;
  savedAt: number;
}

export interface DraftsSource {
  list(): SavedDraft[];
  /** Reopens the draft and takes it off the saved list. */
  reopen(id: string): void;
}

let draftsSource: DraftsSource | null = null;
export const setDraftsSource = (s: DraftsSource | null) => void (draftsSource = s);
export const draftsOf = () => draftsSource;

/** The four most recent drafts, newest first. */
export const recentDrafts = (all: readonly SavedDraft[]) => [...all].sort((a, b) => b.savedAt - a.savedAt).slice(0, 4);

export function savedAgo(at: number, now: number): string {
  const s = Math.max(0, Math.floor((now - at) / 1000));
  if (s < 60) return "saved just now";
  if (s < 3600) return `saved ${Math.floor(s / 60)}m ago`;
  if (s < 86_400) return `saved ${Math.floor(s / 3600)}h ago`;
  return `saved ${Math.floor(s / 86_400)}d ago`;
}
