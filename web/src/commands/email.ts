// Mail: IMAP reads, SMTP sending, the mail store, its hybrid search and the
// agent mail tools. The IMAP and SMTP commands answer JSON text inside a
// string; these wrappers parse it, so callers get the records.
//
// The IMAP and SMTP calls carry the password ("pass") or a token, so they go
// through the plain invoke: the activity log of logged calls never sees them.
import { invoke as unloggedInvoke, shellInvoke as invoke } from "../core/shell";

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

/** A message row to store; keys are the store's column names. */
export interface NewEmail {
  account_id: string;
  folder: string;
  uid: number;
  thread_id?: string | null;
  from_addr?: string | null;
  from_name?: string | null;
  to_addrs?: string | null;
  subject?: string | null;
  snippet?: string | null;
  date?: number | null;
  unread?: boolean | null;
  has_attach?: boolean | null;
  body_path?: string | null;
  size_bytes?: number | null;
}

export interface EmailListFilter {
  account_id?: string | null;
  folder?: string | null;
  unread_only?: boolean | null;
  from_addr?: string | null;
  date_from?: number | null;
  date_to?: number | null;
  limit?: number | null;
  offset?: number | null;
}

export interface EmailRow {
  id: number;
  account_id: string;
  folder: string;
  uid: number;
  thread_id: string | null;
  from_addr: string | null;
  from_name: string | null;
  to_addrs: string | null;
  subject: string | null;
  snippet: string | null;
  date: number | null;
  unread: boolean;
  has_attach: boolean;
  body_path: string | null;
  size_bytes: number | null;
  added_at: number;
}

export interface EmailSearchHit {
  email: EmailRow;
  semantic_distance: number | null;
  bm25_rank: number | null;
}

export function emailsAdd(e: NewEmail): Promise<number> {
  return invoke<number>("emails_add", { e });
}

export function emailsMarkRead(id: number, read: boolean): Promise<null> {
  return invoke<null>("emails_mark_read", { id, read });
}

export function emailsSetBodyPath(id: number, bodyPath: string): Promise<null> {
  return invoke<null>("emails_set_body_path", { id, bodyPath });
}

export function emailsSoftDelete(id: number): Promise<null> {
  return invoke<null>("emails_soft_delete", { id });
}

export function emailsGet(id: number): Promise<EmailRow | null> {
  return invoke<EmailRow | null>("emails_get", { id });
}

export function emailsGetThread(threadId: string): Promise<EmailRow[]> {
  return invoke<EmailRow[]>("emails_get_thread", { threadId });
}

export function emailsList(filter: EmailListFilter): Promise<EmailRow[]> {
  return invoke<EmailRow[]>("emails_list", { filter });
}

/** Stored mail by meaning and words, best first (k is clamped to 1..100). */
export function emailsSearchHybrid(query: string, k: number): Promise<EmailSearchHit[]> {
  return invoke<EmailSearchHit[]>("emails_search_hybrid", { query, k });
}

/** The agent tool over the hybrid search; every call is audited. */
export function agentSearchEmails(agentId: string, query: string, k: number): Promise<EmailSearchHit[]> {
  return invoke<EmailSearchHit[]>("agent_search_emails", { agentId, query, k });
}

/** The agent tool over a stored thread; every call is audited. */
export function agentGetThread(agentId: string, threadId: string): Promise<EmailRow[]> {
  return invoke<EmailRow[]>("agent_get_thread", { agentId, threadId });
}
