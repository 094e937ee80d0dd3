// The mail canvas's live state and its operations: the current folder's
// thread list (cached list first, then page 1), paging, search, the
// selected message and its thread, marking read, and the pending open
// request of the home cards and the inbox query.

import { create } from "zustand";
import type { MailFolder, ThreadSummary } from "../commands/email";
import { errorText } from "../core/shell";
import { isEgressForbidden } from "../net/posture";
import { activeMailAccount, ownMailAddresses } from "./accounts";
import { memoryMessages, readThreadList, writeThreadList, type CachedMessage } from "./cache";
import { fetchFolderPage, getMessage, getThread, listFolders, markRead, searchFolder } from "./client";
import { addressOf, appendPage, mergePageOne, nameOf, type SmartFilter } from "./model";
import { testSeams } from "../core/testSeams";

export const OFFLINE_LIST = "Offline mode — showing cached mail. Switch to Online (the mode pill, top-right) to refresh or send.";
const PAGE = 50;

export interface PendingOpen {
  threadId: string;
  folder: string;
  stub?: ThreadSummary;
  reply?: { to: string; subject: string };
  ts: number;
}

export interface InboxState {
  folder: string;
  filter: SmartFilter;
  threads: ThreadSummary[];
  total: number;
  hasMore: boolean;
  loading: boolean;
  error: string | null;
  selectedId: string | null;
  message: CachedMessage | null;
  messageError: string | null;
  thread: CachedMessage[];
  threadLoading: boolean;
  folders: MailFolder[];
  foldersFor: string | null;
  search: string;
  serverSearch: boolean;
  pending: PendingOpen | null;
}

const initial = (): InboxState => ({
  folder: "INBOX",
  filter: "inbox",
  threads: [],
  total: 0,
  hasMore: false,
  loading: false,
  error: null,
  selectedId: null,
  message: null,
  messageError: null,
  thread: [],
  threadLoading: false,
  folders: [],
  foldersFor: null,
  search: "",
  serverSearch: false,
  pending: null,
});

export const useInbox = create<InboxState>()(initial);
const set = (p: Partial<InboxState>) => useInbox.setState(p);
const get = () => useInbox.getState();

const errorOf = (e: unknown) => (isEgressForbidden(e) ? OFFLINE_LIST : errorText(e));

/** Threads marked read here: a listing that left the server before the mark does not make them unread again. */
const readHere = new Set<string>();
const readKey = (folder: string, id: string) => `${folder}\u0000${id}`;
function withLocalReads(folder: string, threads: ThreadSummary[]): ThreadSummary[] {
  return threads.map((t) => (t.unread && readHere.has(readKey(folder, t.id)) ? { ...t, unread: false } : t));
}

/** What the reply of a compose opened from a pending request needs; the canvas hands it in. */
let onPendingReply: (p: { to: string; subject: string }) => void = () => {};
export function setPendingReplyOpener(f: (p: { to: string; subject: string }) => void): void {
  onPendingReply = f;
}

/** Opens a folder: the cached list at once, then page 1 from the server. */
export async function openFolder(folder: string = get().folder): Promise<void> {
  const a = activeMailAccount();
  if (!a) return;
  const changed = folder !== get().folder;
  const pendingId = get().pending?.folder === folder ? get().pending!.threadId : null;
  if (changed) set({ folder, threads: [], total: 0, hasMore: false, selectedId: pendingId, message: null, thread: [], search: "", serverSearch: false });
  // Page 1 leaves first: a cached body opened below waits for its UIDVALIDITY.
  const pageOne = fetchFolderPage(folder, 0, PAGE);
  pageOne.catch(() => {});
  if (changed || get().threads.length === 0) {
    const cached = await readThreadList(a.id, folder);
    if (cached && get().folder === folder && get().threads.length === 0) {
      set({ threads: cached.threads, total: cached.threads.length });
      if (!get().selectedId && cached.threads[0]) void select(cached.threads[0].id, { quiet: true });
    }
  }
  set({ loading: true, error: null, serverSearch: false });
  const asked = get();
  try {
    const r = await pageOne;
    // A search started meanwhile owns the list: the folder's page must not replace its results.
    if (!showingSame(asked)) return;
    // A renumbered folder (its UIDVALIDITY changed) dropped its cache: its old list is not merged,
    // and a message shown under an old UID is another message now.
    const shown = get().message;
    const stale = !!r.renumbered || (r.uidValidity !== undefined && shown?.uidValidity !== undefined && shown.uidValidity !== r.uidValidity);
    if (stale) readHere.clear();
    const page = withLocalReads(folder, r.threads);
    const threads = changed || stale ? page : mergePageOne(get().threads, page);
    const sel = get().selectedId;
    const keep = !stale && sel && (threads.some((t) => t.id === sel) || sel === get().pending?.threadId);
    set({ threads, total: r.total, hasMore: threads.length < r.total, loading: false });
    if (!keep) {
      set({ selectedId: null, message: null, thread: [] });
      if (threads[0]) void select(threads[0].id, { quiet: true });
    } else if (get().message?.id !== sel) void select(sel!, { quiet: true });
    await writeThreadList(a.id, folder, threads, r.uidValidity);
  } catch (e) {
    if (showingSame(asked)) set({ loading: false, error: errorOf(e) });
  }
}

/**
 * Whether the list still shows what a listing was asked for: the same folder
 * and search. A search or next page that answers after the user opened
 * another folder or cleared the search is dropped, never shown in its place.
 */
function showingSame(asked: InboxState): boolean {
  const now = get();
  return now.folder === asked.folder && now.search === asked.search;
}

/** The next 50 threads (of the folder, or of the server search shown). */
export async function loadMore(): Promise<void> {
  const s = get();
  if (s.loading || !s.hasMore) return;
  set({ loading: true });
  try {
    const r = s.serverSearch ? await searchFolder(s.search, s.folder, s.threads.length, PAGE, false) : await fetchFolderPage(s.folder, s.threads.length, PAGE);
    if (!showingSame(s)) return;
    const threads = appendPage(get().threads, withLocalReads(s.folder, r.threads));
    set({ threads, total: r.total, hasMore: threads.length < r.total && threads.length > s.threads.length, loading: false });
    const a = activeMailAccount();
    if (a && !s.serverSearch) await writeThreadList(a.id, s.folder, threads, r.uidValidity);
  } catch (e) {
    if (showingSame(s)) set({ loading: false, error: errorOf(e) });
  }
}

/** Enter in the search box: the whole folder on the server. */
export async function serverSearch(text: string): Promise<void> {
  const q = text.trim();
  if (!q) return openFolder();
  set({ loading: true, error: null, search: q });
  const asked = get();
  try {
    const r = await searchFolder(q, asked.folder, 0, PAGE, false);
    if (!showingSame(asked)) return;
    set({ threads: r.threads, total: r.total, hasMore: r.threads.length < r.total, loading: false, serverSearch: true });
    if (r.threads[0]) void select(r.threads[0].id, { quiet: true });
  } catch (e) {
    if (showingSame(asked)) set({ loading: false, error: errorOf(e) });
  }
}

export function clearSearch(): Promise<void> {
  set({ search: "", serverSearch: false, threads: [] });
  return openFolder();
}

/** What a failed mark-read tells the user. */
export const markReadFailureText = (e: unknown) => (isEgressForbidden(e) ? OFFLINE_LIST : `Couldn't mark read: ${errorText(e)}`);

/** Marks a thread read in the list at once and on the server; a failure turns it unread again. */
export async function markThreadRead(id: string): Promise<string> {
  const folder = get().folder;
  const flip = (unread: boolean) => set({ threads: get().threads.map((t) => (t.id === id ? { ...t, unread } : t)) });
  flip(false);
  readHere.add(readKey(folder, id));
  try {
    await markRead(folder, id);
    return "Marked as read";
  } catch (e) {
    readHere.delete(readKey(folder, id));
    flip(true);
    throw e;
  }
}

/**
 * Selects a thread: its message through the read order, and at the same time
 * the rest of its thread; an unread thread is marked read (unless `quiet`, for
 * the first thread a listing selects by itself).
 */
let selectSeq = 0;

export async function select(id: string, opts: { quiet?: boolean } = {}): Promise<void> {
  const folder = get().folder;
  // Only the latest selection lands: an earlier read of the same UID may answer later.
  const seq = ++selectSeq;
  const current = () => seq === selectSeq && get().selectedId === id && get().folder === folder;
  const t = get().threads.find((x) => x.id === id);
  set({ selectedId: id, message: null, messageError: null, thread: [], threadLoading: (t?.messageCount ?? 1) > 1 });
  if (t?.unread && !opts.quiet) void markThreadRead(id).catch(() => {});
  const msg = getMessage(folder, id)
    .then((m) => {
      if (current()) set({ message: m });
    })
    .catch((e) => {
      if (current()) set({ messageError: errorOf(e) });
    });
  const thread = getThread(folder, id)
    .then((list) => {
      if (current()) set({ thread: list.filter((m) => m.id !== id), threadLoading: false });
    })
    .catch(() => {
      if (current()) set({ threadLoading: false });
    });
  await Promise.all([msg, thread]);
}

/** The next or previous thread of `visible` (none selected: the first). */
export function step(visible: readonly ThreadSummary[], by: 1 | -1): void {
  if (!visible.length) return;
  const i = visible.findIndex((t) => t.id === get().selectedId);
  const next = i < 0 ? visible[0]! : visible[Math.max(0, Math.min(visible.length - 1, i + by))]!;
  if (next.id !== get().selectedId) void select(next.id);
}

export async function loadFolders(): Promise<void> {
  const a = activeMailAccount();
  if (!a || get().foldersFor === a.id) return;
  set({ foldersFor: a.id });
  try {
    set({ folders: await listFolders() });
  } catch {
    // The rail works without the folder list.
  }
}

// ---- the pending open request

export const PENDING_TTL_MS = 15_000;

export function requestOpen(p: Omit<PendingOpen, "ts" | "folder"> & { folder?: string }): void {
  set({ pending: { ...p, folder: p.folder ?? "INBOX", ts: Date.now() } });
}

/** Carries out the pending request once accounts are loaded; one older than 15 s does nothing. */
export async function takePending(now = Date.now()): Promise<boolean> {
  const p = get().pending;
  if (!p) return false;
  set({ pending: null });
  if (now - p.ts > PENDING_TTL_MS) return false;
  if (p.folder !== get().folder) {
    set({ pending: p });
    await openFolder(p.folder);
    set({ pending: null });
  }
  if (!get().threads.some((t) => t.id === p.threadId) && p.stub) set({ threads: [p.stub, ...get().threads] });
  const t = get().threads.find((x) => x.id === p.threadId);
  void select(p.threadId, { quiet: !t?.unread });
  if (p.reply) onPendingReply(p.reply);
  return true;
}

function _resetInboxForTests(): void {
  readHere.clear();
  diskInbox = [];
  diskInboxOf = null;
  useInbox.setState(initial());
}

// The active account's inbox as last kept on disk, so that suggestions know
// the user's correspondents before the inbox is opened in this session.
let diskInbox: ThreadSummary[] = [];
let diskInboxOf: string | null = null;

/** Reads the active account's cached inbox list for the suggestions (again only when the account changed). */
export async function warmMailContacts(): Promise<void> {
  const id = activeMailAccount()?.id ?? null;
  if (id === diskInboxOf) return;
  diskInboxOf = id;
  const r = id ? await readThreadList(id, "INBOX").catch(() => null) : null;
  if (diskInboxOf === id) diskInbox = r?.threads ?? [];
}

/** Address suggestions: the user's own addresses and the people in the mail loaded or cached here (no invented contacts). */
export function mailContacts(): Array<{ label: string; address: string }> {
  const out = new Map<string, { label: string; address: string }>();
  for (const a of ownMailAddresses()) out.set(a, { label: a, address: a });
  const s = get();
  const messages = [...(s.message ? [s.message] : []), ...memoryMessages()];
  const people = [
    ...s.threads.flatMap((t) => t.participants ?? []),
    ...messages.flatMap((m) => [m.from, ...(m.to ?? []), ...(m.cc ?? [])]),
    ...(diskInboxOf === (activeMailAccount()?.id ?? null) ? diskInbox : []).flatMap((t) => t.participants ?? []),
  ];
  for (const p of people) {
    const address = addressOf(p ?? "").trim();
    const key = address.toLowerCase();
    if (address.includes("@") && !out.has(key)) out.set(key, { label: nameOf(p ?? "") || address, address });
  }
  return [...out.values()];
}

// What tests may reset or replace here; they take it from ./inbox.test-support.
declare global {
  interface HalmTestSeams {
    "mail/inbox": { _resetInboxForTests: typeof _resetInboxForTests };
  }
}
testSeams("mail/inbox", { _resetInboxForTests });
