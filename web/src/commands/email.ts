// Mail: IMAP reads and SMTP sending. The IMAP and SMTP commands answer JSON
// text inside a string; these wrappers parse it, so callers get the records.
//
// The IMAP and SMTP calls carry the password ("pass") or a token, so they go
// through the plain invoke: the activity log of logged calls never sees them.
import { invoke as unloggedInvoke } from "../core/shell";

/** Server and account of every IMAP command. `authType` "xoauth2" selects XOAUTH2. */
export interface ImapConn {
  host: string;
  port: number;
  user: string;
  pass: string;
  authType?: string | null;
  accessToken?: string | null;
}

export interface LossEntry {
  featureId: string;
  action: "dropped" | "degraded";
  detail: string;
}

export interface ThreadSummary {
  id: string;
  labels: string[];
  lastDate: string;
  messageCount: number;
  participants: string[];
  snippet: string;
  snippetTruncated: boolean;
  subject: string;
  unread: boolean;
}

export interface SummaryPage {
  loss?: LossEntry[];
  threads: ThreadSummary[];
  total: number;
  /** The folder's UIDVALIDITY: UIDs name the same messages only while it stays the same. */
  uidValidity?: number;
}

export interface MailAttachment {
  filename: string;
  mimeType: string;
  size: number;
  contentId?: string;
  /** Absent when the attachment was not inlined. */
  contentB64?: string;
}

export interface MailMessage {
  id: string;
  messageId: string;
  threadId: string;
  from: string;
  to: string[];
  cc: string[];
  date: string;
  subject: string;
  bodyHtml: string;
  bodyText: string;
  attachments: MailAttachment[];
  loss?: LossEntry[];
  /** The folder's UIDVALIDITY when the message was read. */
  uidValidity?: number;
}

export interface MailFolder {
  attributes: string[];
  delimiter: string;
  name: string;
}

async function imapJson<T>(cmd: string, args: Record<string, unknown>): Promise<T> {
  return JSON.parse(await unloggedInvoke<string>(cmd, args)) as T;
}

/** A page of the newest messages of a folder, newest first. */
export function imapFetch(conn: ImapConn, folder: string, offset: number, count: number): Promise<SummaryPage> {
  return imapJson("imap_fetch", { ...conn, folder, offset, count });
}

/** A page of the messages matching a free query (or raw IMAP search keys). */
export function imapSearch(
  conn: ImapConn,
  folder: string,
  query: string,
  opts: { offset?: number; count?: number; raw?: boolean } = {},
): Promise<SummaryPage> {
  return imapJson("imap_search", { ...conn, folder, query, ...opts });
}

/** The messages sharing the subject of message `uid` (at most 25), oldest UID first. */
export function imapGetThread(conn: ImapConn, folder: string, uid: string): Promise<MailMessage[]> {
  return imapJson("imap_get_thread", { ...conn, folder, uid });
}

/** One whole message; its \Seen flag is left as it was. */
export function imapGetMessage(conn: ImapConn, folder: string, uid: string): Promise<MailMessage> {
  return imapJson("imap_get_message", { ...conn, folder, uid });
}

/** The selectable folders of the account. */
export function imapListFolders(conn: ImapConn): Promise<MailFolder[]> {
  return imapJson("imap_list_folders", { ...conn });
}

/** Sets \Seen on one message; resolves with "ok". */
export function imapMarkRead(conn: ImapConn, folder: string, uid: string): Promise<string> {
  return unloggedInvoke<string>("imap_mark_read", { ...conn, folder, uid });
}

/** Connects, logs in and out; resolves with "ok". Ignores the network posture. */
export function imapTestLogin(conn: ImapConn): Promise<string> {
  return unloggedInvoke<string>("imap_test_login", { ...conn });
}

/** Connects, secures and authenticates with the SMTP server as a send would, sending nothing; resolves with "ok". */
export function smtpTestLogin(conn: ImapConn): Promise<string> {
  return unloggedInvoke<string>("smtp_test_login", { ...conn });
}

/** One attachment to send; `contentBase64` is standard, padded Base64 without line breaks. */
export interface EmailAttachmentIn {
  filename: string;
  mimeType: string;
  contentBase64: string;
}

export interface SmtpMessage {
  from: string;
  to: string;
  cc: string;
  bcc?: string | null;
  subject: string;
  bodyHtml: string;
  bodyText: string;
  inReplyTo: string;
  references?: string | null;
  xHalmAgent: string;
  attachments?: EmailAttachmentIn[] | null;
  /** The From display name, encoded by the core when it needs to be. */
  fromName?: string | null;
  /** Where the sent message is filed (the \Sent folder when none is named) and which message it answers. */
  sentCopy?: SentCopy | null;
}

interface SentCopy extends ImapConn {
  sentFolder?: string | null;
  answeredFolder?: string | null;
  answeredUid?: string | null;
}

export interface SendReceipt {
  messageId: string | null;
  loss: LossEntry[];
}

/** Composes and sends one message: implicit TLS on port 465, STARTTLS otherwise. */
export async function smtpSend(conn: ImapConn, message: SmtpMessage): Promise<SendReceipt> {
  return imapJson("smtp_send", { ...conn, ...message });
}

