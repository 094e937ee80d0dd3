// Every mail operation of the page: the active account's connection (its
// password read from the credential store, or a fresh Google token), the
// network posture first, then one IMAP or SMTP command, backed by the caches.

import {
  imapFetch,
  imapGetMessage,
  imapGetThread,
  imapListFolders,
  imapMarkRead,
  imapSearch,
  imapTestLogin,
  smtpSend,
  smtpTestLogin,
  type EmailAttachmentIn,
  type ImapConn,
  type LossEntry,
  type MailFolder,
  type SendReceipt,
  type SmtpMessage,
  type ThreadSummary,
} from "../commands/email";
import { byId, getAccessToken, setStatus } from "../connections";
import { errorText, isShell } from "../core/shell";
import { recordHealth } from "../net/health";
import { assertEgress, isEgressForbidden } from "../net/posture";
import { activeMailAccount, fromAddressOf, hasMailScope, noMailAccountText, withPasswords, type MailAccount } from "./accounts";
import {
  diskGetMessage,
  diskPutMessage,
  dropFolder,
  listKey,
  memoryGet,
  memoryPut,
  messageKey,
  readThreadList,
  type CachedMessage,
} from "./cache";
import { withPlainSnippets } from "./text";
import { testSeams } from "../core/testSeams";

export const DESKTOP_ONLY = "Mail needs the desktop app: it reads your mailbox over IMAP, which a browser page cannot reach.";
export const RECONNECT_PREFIX = "reconnect: Gmail connection lacks the IMAP scope";

function reconnectText(): string {
  return `${RECONNECT_PREFIX} (full mail access) — sign out and reconnect Gmail in Settings → Accounts.`;
}

/** The connection of an account: its password from the store, or for Google a fresh token. */
export async function connOf(a: MailAccount, which: "imap" | "smtp" = "imap"): Promise<ImapConn> {
  if (a.authMode === "oauth") {
    const o = a.oauthAccountId ? byId(a.oauthAccountId) : undefined;
    if (!o || !hasMailScope(o)) {
      if (o) setStatus(o.id, "error", "Reconnect Gmail — this sign-in has no IMAP access (full mail access was not granted).");
      throw new Error(reconnectText());
    }
    const accessToken = await getAccessToken(o.id);
    const host = which === "imap" ? a.imapHost : a.smtpHost;
    const port = which === "imap" ? a.imapPort : a.smtpPort;
    return { host, port, user: which === "imap" ? a.imapUser : a.smtpUser, pass: "", authType: "xoauth2", accessToken };
  }
  const full = await withPasswords(a);
  return which === "imap"
    ? { host: a.imapHost, port: a.imapPort, user: a.imapUser, pass: full.imapPass }
    : { host: a.smtpHost, port: a.smtpPort, user: a.smtpUser, pass: full.smtpPass };
}

/** The posture, then the active account; fails with the no-account text. */
export function requireAccount(): MailAccount {
  assertEgress("sync");
  if (!isShell()) throw new Error(DESKTOP_ONLY);
  const a = activeMailAccount();
  if (!a) throw new Error(`${noMailAccountText()}.`);
  return a;
}

/** Runs one IMAP command with the active account's connection. */
export async function withImap<T>(run: (conn: ImapConn, account: MailAccount) => Promise<T>): Promise<T> {
  const a = requireAccount();
  return run(await connOf(a), a);
}

// ---- listings

export interface Listing {
  threads: ThreadSummary[];
  total: number;
  loss: LossEntry[];
  uidValidity?: number;
  /** The folder's UIDVALIDITY changed since it was last seen: its UIDs name other messages now. */
  renumbered?: boolean;
}

/** A listing answer is a bare list or `{threads, total, loss}`; both read as the second, snippets as plain text. */
export function normaliseListing(v: unknown): Listing {
  if (Array.isArray(v)) return { threads: withPlainSnippets(v as ThreadSummary[]), total: v.length, loss: [] };
  const o = (v && typeof v === "object" ? v : {}) as Partial<Listing>;
  const threads = Array.isArray(o.threads) ? withPlainSnippets(o.threads) : [];
  const out: Listing = { threads, total: typeof o.total === "number" ? o.total : threads.length, loss: Array.isArray(o.loss) ? o.loss : [] };
  if (typeof o.uidValidity === "number") out.uidValidity = o.uidValidity;
  return out;
}

/** The UIDVALIDITY each folder last answered with, this session. */
const currentUv = new Map<string, number>();

/**
 * Records a folder's UIDVALIDITY as the server just gave it. A change (against
 * this session's or the cached list's) means the UIDs were renumbered: the
 * folder's cached list and messages go.
 */
export async function noteUidValidity(accountId: string, folder: string, uv: number | undefined): Promise<boolean> {
  if (uv === undefined) return false;
  const key = listKey(accountId, folder);
  let known = currentUv.get(key);
  if (known === undefined) known = (await readThreadList(accountId, folder))?.uidValidity;
  currentUv.set(key, uv);
  if (known === undefined || known === uv) return false;
  await dropFolder(accountId, folder);
  return true;
}

export const knownUidValidity = (accountId: string, folder: string) => currentUv.get(listKey(accountId, folder));

// Said to the user as it is (Settings and Home show it): what the last read
// brought, in words, never the command's own label.
function report(label: string, r: Listing): void {
  const plural = (n: number, one: string) => `${n} ${one}${n === 1 ? "" : "s"}`;
  const where = label.toUpperCase() === "INBOX" ? "the inbox" : `“${label}”`;
  recordHealth("mail", "ok", label === "search" ? `a search found ${plural(r.total, "message")}` : `${r.threads.length} of ${plural(r.total, "conversation")} shown from ${where}`);
}

function reportFailure(e: unknown): never {
  recordHealth("mail", isEgressForbidden(e) ? "blocked" : "failed", errorText(e));
  throw e;
}

/** Reads the first 20 threads' messages into the caches, at most 4 at once; failures are ignored. */
export async function prefetch(folder: string, ids: readonly string[], read: (folder: string, uid: string) => Promise<unknown> = getMessage): Promise<void> {
  const queue = ids.slice(0, 20);
  const worker = async () => {
    for (let id = queue.shift(); id !== undefined; id = queue.shift()) await read(folder, id).catch(() => {});
  };
  await Promise.all(Array.from({ length: Math.min(4, queue.length) }, worker));
}

/**
 * Listings on their way, by folder: until one answers, the folder's
 * UIDVALIDITY may have changed under the cache, so a cached body waits for it.
 */
const listingsInFlight = new Map<string, Promise<unknown>>();

function listing(label: string, folder: string, run: (conn: ImapConn) => Promise<unknown>): Promise<Listing> {
  const p = (async () => {
    try {
      const a = requireAccount();
      const r = normaliseListing(await run(await connOf(a)));
      if (await noteUidValidity(a.id, folder, r.uidValidity)) r.renumbered = true;
      report(label, r);
      void prefetch(folder, r.threads.map((t) => t.id));
      return r;
    } catch (e) {
      reportFailure(e);
    }
  })();
  const id = activeMailAccount()?.id;
  if (id !== undefined) {
    const key = listKey(id, folder);
    const settled = p.then(
      () => {},
      () => {},
    );
    listingsInFlight.set(key, settled);
    void settled.then(() => {
      if (listingsInFlight.get(key) === settled) listingsInFlight.delete(key);
    });
  }
  return p;
}

export function fetchFolderPage(folder: string, offset = 0, count = 50): Promise<Listing> {
  return listing(folder, folder, (c) => imapFetch(c, folder, offset, count));
}

export function searchFolder(query: string, folder: string, offset = 0, count = 50, raw = false): Promise<Listing> {
  return listing("search", folder, (c) => imapSearch(c, folder, query, { offset, count, raw }));
}

// ---- messages

/**
 * The read order: a memory hit, then a disk hit, answered at once only when it
 * is a whole message read under the folder's current UIDVALIDITY; anything
 * else cached is the fallback for a failed or empty network read.
 */
export async function getMessage(folder: string, uid: string): Promise<CachedMessage> {
  const a = activeMailAccount();
  if (!a) throw new Error(`${noMailAccountText()}.`);
  // A listing on its way may find the folder renumbered (and drop its cache): a cached body is judged after it.
  const listed = listingsInFlight.get(listKey(a.id, folder));
  if (listed) await listed;
  const key = messageKey(a.id, folder, uid);
  const uv = knownUidValidity(a.id, folder);
  const current = (m: CachedMessage) => !!m.messageId && uv !== undefined && m.uidValidity === uv;
  let fallback: CachedMessage | undefined;
  const mem = memoryGet(key);
  if (mem) {
    if (current(mem)) return mem;
    fallback = mem;
  }
  if (!fallback || !current(fallback)) {
    const disk = await diskGetMessage(a.id, folder, uid);
    if (disk) {
      if (current(disk)) {
        memoryPut(key, disk);
        return disk;
      }
      fallback ??= disk;
    }
  }
  // A cached copy under another UIDVALIDITY is another message: never a fallback.
  if (fallback && uv !== undefined && fallback.uidValidity !== undefined && fallback.uidValidity !== uv) fallback = undefined;
  let got: CachedMessage | null;
  try {
    got = await withImap((c) => imapGetMessage(c, folder, uid));
  } catch (e) {
    if (fallback) return fallback;
    throw e;
  }
  if (!got || typeof got !== "object" || !got.id) {
    if (fallback) return fallback;
    throw new Error("Message not found");
  }
  await noteUidValidity(a.id, folder, got.uidValidity);
  memoryPut(key, got);
  await diskPutMessage(a.id, folder, uid, got);
  return got;
}

export async function getThread(folder: string, uid: string): Promise<CachedMessage[]> {
  const r = await withImap((c) => imapGetThread(c, folder, uid));
  return Array.isArray(r) ? r : [];
}

export const listFolders = (): Promise<MailFolder[]> => withImap((c) => imapListFolders(c));
export const markRead = (folder: string, uid: string): Promise<string> => withImap((c) => imapMarkRead(c, folder, uid));

/** "Test connection" of the account editor: the IMAP login, then the SMTP one; ignores the posture, as the core does. */
export async function testLogin(imap: ImapConn, smtp: ImapConn): Promise<string> {
  if (!isShell()) throw new Error("Test connection only works in the desktop app (browser CORS blocks raw IMAP).");
  try {
    await imapTestLogin(imap);
  } catch (e) {
    throw new Error(`IMAP ${errorText(e)}`);
  }
  return smtpTestLogin(smtp);
}

/** A failed send's text with what to change to make it work. */
export function sendFailureText(error: string): string {
  const where = "in Settings → Accounts & Email";
  if (/^SMTP [a-z]+: authentication failed/i.test(error)) return `${error} — check the SMTP user and password ${where}.`;
  if (/^SMTP [a-z]+: the server (?:does not offer STARTTLS|offers no authentication|offers none of)/i.test(error))
    return `${error} — this SMTP server cannot take a secure login: check the SMTP host and port (465 or 587) ${where}.`;
  if (/^SMTP [a-z]+: (?:message refused|RCPT TO|MAIL FROM)/i.test(error)) return `${error} — the server refused the message or a recipient: check the addresses.`;
  if (/^SMTP [a-z]+:/i.test(error)) return `${error} — check the SMTP host and port ${where}.`;
  if (/^Invalid from\b/.test(error)) return `${error} — set the From address ${where}.`;
  return error;
}

// ---- sending

export interface Draft {
  to: string;
  cc?: string;
  bcc?: string;
  subject: string;
  bodyText: string;
  bodyHtml?: string;
  inReplyTo?: string;
  references?: string;
  xHalmAgent?: string;
  attachments?: EmailAttachmentIn[];
  /** The message this one replies to: flagged answered once this is sent. */
  answers?: { folder: string; uid: string } | null;
}

const noFromAddressText = (login: string) =>
  `No From address: the login “${login}” is not an email address. Set the From address of this account in Settings → Accounts & Email.`;

/** The SMTP arguments of a draft from an account; the posture is checked first. */
export async function buildSendArgs(a: MailAccount, d: Draft): Promise<{ conn: ImapConn; message: SmtpMessage }> {
  assertEgress("sync");
  const from = fromAddressOf(a);
  if (!from) throw new Error(noFromAddressText(a.imapUser));
  const conn = await connOf(a, "smtp");
  // The Sent copy and the answered flag go through the IMAP login, which may differ from the SMTP one.
  const imap = await connOf(a, "imap");
  return {
    conn,
    message: {
      from,
      fromName: a.displayName || null,
      sentCopy: { ...imap, sentFolder: a.sentFolder || null, answeredFolder: d.answers?.folder ?? null, answeredUid: d.answers?.uid ?? null },
      to: d.to,
      cc: d.cc ?? "",
      bcc: d.bcc ?? "",
      subject: d.subject,
      bodyHtml: d.bodyHtml ?? "",
      bodyText: d.bodyText,
      inReplyTo: d.inReplyTo ?? "",
      references: d.references ?? "",
      xHalmAgent: d.xHalmAgent ?? "",
      attachments: d.attachments ?? [],
    },
  };
}

export async function sendDraft(d: Draft): Promise<SendReceipt> {
  const a = requireAccount();
  const { conn, message } = await buildSendArgs(a, d);
  return smtpSend(conn, message);
}

// ---- addresses

/** Texts or lists (nested lists flatten), split on commas, semicolons and line breaks, trimmed, de-duplicated. */
export function splitAddresses(value: unknown): { list: string[]; text: string } {
  const out: string[] = [];
  const walk = (v: unknown) => {
    if (Array.isArray(v)) v.forEach(walk);
    else if (typeof v === "string")
      for (const part of v.split(/[,;\r\n]+/)) {
        const t = part.trim();
        if (t && !out.includes(t)) out.push(t);
      }
  };
  walk(value);
  return { list: out, text: out.join(", ") };
}

function _resetClientForTests(): void {
  currentUv.clear();
  listingsInFlight.clear();
}

// What tests may reset or replace here; they take it from ./client.test-support.
declare global {
  interface HalmTestSeams {
    "mail/client": { _resetClientForTests: typeof _resetClientForTests };
  }
}
testSeams("mail/client", { _resetClientForTests });
