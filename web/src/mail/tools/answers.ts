// The shapes of the mail tools' answers and the texts they check: the agent
// name, the reference answer a search gives (so a cut preview can never pass
// for the message), the content answer a read gives, the promised-attachment
// check, the headless footer and HTML-to-text, and exact-text draft edits.

import { CUT_PREVIEW_MARK } from "../../agent/loop/mailNote";
import type { MailAttachment, MailMessage, ThreadSummary } from "../../commands/email";

export const T = {
  search: "agent_tools_email_inbox_search_both",
  fetch: "agent_tools_email_inbox_fetch_both",
  thread: "agent_tools_email_inbox_get_thread_headed",
  folders: "agent_tools_email_inbox_list_folders_headed",
  attachment: "agent_tools_email_attachment_read_both",
  send: "agent_tools_email_send_email_headed",
  sendNow: "agent_tools_email_send_email_now_headless",
  editDraft: "agent_tools_email_edit_draft_headed",
  trail: "agent_tools_trail_recent_both",
} as const;

// ---- the agent name

/** Why an agent name cannot be logged, or null. */
export function agentNameProblem(v: unknown): string | null {
  const s = typeof v === "string" ? v.trim() : "";
  if (!s) return "agent_name is empty";
  if (s.length > 64) return "agent_name >64 chars";
  if (/[\r\n]/.test(s)) return "agent_name contains CR/LF";
  if (!/^[\x20-\x7e]+$/.test(s)) return "agent_name has non-printable-ASCII chars";
  return null;
}

export const invalidAgentName = (tool: string, reason: string) => `(${tool}: invalid agent_name — ${reason})`;

// ---- references

export const REFS_NOTE =
  'These are REFERENCES to messages, not the messages. `preview` is a cut peek at the body. To answer anything about what a message SAYS, call `agent_tools_email_inbox_fetch_both` with that ref\'s `id` and quote from the "read_content" result. A count of matches is not an answer.';

/** A thread's preview: a cut one says so and names the read that gives the message. */
export function previewOf(t: Pick<ThreadSummary, "id" | "snippet" | "snippetTruncated">): { preview: string; preview_truncated: boolean } {
  const cut = t.snippetTruncated !== false;
  return { preview: cut ? `${t.snippet ?? ""}… ${CUT_PREVIEW_MARK} Read it: ${T.fetch} id="${t.id}"` : (t.snippet ?? ""), preview_truncated: cut };
}

export function refsAnswer(threads: readonly ThreadSummary[], total: number, offset: number): string {
  const refs = threads.map((t) => ({
    id: t.id,
    subject: t.subject,
    participants: t.participants,
    last_date: t.lastDate,
    unread: t.unread,
    ...previewOf(t),
  }));
  return JSON.stringify({ result_kind: "matched_refs", note: REFS_NOTE, total, offset, returned: refs.length, refs });
}

// ---- content

export const READ_NOTE = "This IS the fetched message body — the only shape a content answer may be quoted from.";
export const matchedNote = (n: number) =>
  `Your search matched ${n} message(s) — few enough that they were READ for you. This IS the fetched content of every match: quote from it directly; no further fetch is needed.`;

export interface AttachmentHandle {
  filename: string;
  mimeType: string;
  size: number;
  contentId?: string;
  bytes_inlined: false;
  read_with: string;
}

export function handleOf(uid: string, a: MailAttachment): AttachmentHandle {
  return {
    filename: a.filename,
    mimeType: a.mimeType,
    size: a.size,
    ...(a.contentId ? { contentId: a.contentId } : {}),
    bytes_inlined: false,
    read_with: `${T.attachment} {uid: "${uid}", filename: "${a.filename}"}`,
  };
}

/** The message with its attachments as handles: the bytes never go to the model. */
export function messageForModel(m: MailMessage): Omit<MailMessage, "attachments"> & { attachments: AttachmentHandle[] } {
  return { ...m, attachments: (m.attachments ?? []).map((a) => handleOf(m.id, a)) };
}

export function contentAnswer(messages: readonly MailMessage[], matched?: { total: number; offset: number; returned: number }): string {
  return JSON.stringify({
    result_kind: "read_content",
    note: matched ? matchedNote(matched.total) : READ_NOTE,
    read: messages.map(messageForModel),
    ...(matched ? { matched } : {}),
  });
}

// ---- the promised but missing attachment

const CLAIMS: readonly RegExp[] = [
  /\bplease find (?:the )?attached\b/i,
  /\bfind attached\b/i,
  /\battached (?:is|are|here|below)\b/i,
  /\bI(?:'|’)ve attached\b/i,
  /\bI have attached\b/i,
  /\bI am attaching\b/i,
  /\bI(?:'|’)m attaching\b/i,
  /\battaching (?:it|them|the \w+)/i,
  /\bsee (?:the )?attach(?:ed|ments?)\b/i,
  /\b(?:is|are) attached\b(?!\s+(?:to|in|on|with)\b)/i,
  /\b(?:is|are) enclosed\b/i,
  /\benclosed (?:is|are)\b/i,
  /\battachments? below\b/i,
  /\bas an? (?:attachment|attached file)\b/i,
];

/** The phrase of a body that promises an attachment, or null. */
export function attachmentClaim(body: string): string | null {
  for (const re of CLAIMS) {
    const m = re.exec(body);
    if (m) return m[0];
  }
  return null;
}

export const UNBACKED_CLAIM = "email/unbacked-attachment-claim";
export const unbackedClaimText = (phrase: string) =>
  `the body says "${phrase}" but nothing is attached — the mail would promise a file it does not carry. Attach it (attachments: [{doc_id}], [{file}] or [{trail}]) or reword the body so it does not claim an attachment, then send again`;

// ---- headless sends

/** "[agent:…]" tags at the start of a subject are the stamp's business, not the subject's. */
export const stripAgentTags = (subject: string) => subject.replace(/^(?:\s*\[agent:[^\]]*\])+\s*/i, "");

export function sendsAsHtml(body: string, format: unknown): boolean {
  if (format === "html") return true;
  if (format === "text") return false;
  const t = body.trimStart();
  return /^<[a-z!][^>]*>/i.test(t) && (/<\/[a-z][^>]*>/i.test(t) || /<(?:br|hr|img|meta|link)\b[^>]*>/i.test(t));
}

export const footerText = (agent: string) => `— sent autonomously by Halm agent "${agent}" [hop=1]`;

const escHtml = (s: string) => s.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

export function withFooter(body: string, agent: string, html: boolean): string {
  if (!html) return `${body.replace(/\s+$/, "")}\n\n${footerText(agent)}`;
  const p = `<p style="font-size:11px;color:#888">${escHtml(footerText(agent))}</p>`;
  return /<\/body>/i.test(body) ? body.replace(/<\/body>/i, `${p}</body>`) : `${body}${p}`;
}

export { htmlToText } from "../text";

// ---- draft edits

export interface DraftEdit {
  old_string: string;
  new_string: string;
}

/** Applies the edits in order; each must find its text exactly once. */
export function applyDraftEdits(body: string, edits: readonly DraftEdit[]): { body: string; applied: number; skipped: string[] } {
  let out = body;
  let applied = 0;
  const skipped: string[] = [];
  edits.forEach((e, i) => {
    const label = `edit ${i + 1}`;
    if (typeof e?.old_string !== "string" || e.old_string === "" || typeof e.new_string !== "string") {
      skipped.push(`${label}: needs a non-empty old_string and a new_string`);
      return;
    }
    const first = out.indexOf(e.old_string);
    if (first < 0) {
      skipped.push(`${label}: old_string not found in the draft`);
      return;
    }
    if (out.indexOf(e.old_string, first + 1) >= 0) {
      skipped.push(`${label}: old_string occurs more than once — include more context`);
      return;
    }
    out = out.slice(0, first) + e.new_string + out.slice(first + e.old_string.length);
    applied++;
  });
  return { body: out, applied, skipped };
}

/** A name the model gave, fit for a MIME header: no folder, no control characters. */
export function safeFileName(name: string, fallback = "document"): string {
  const base = name.split(/[\\/]/).pop() ?? "";
  const clean = base.replace(/[\u0000-\u001f\u007f]/g, "").replace(/^\.+/, "").trim();
  return clean || fallback;
}

/** "<first n>…" when cut. */
export const firstChars = (s: string, n: number) => ([...s].length > n ? `${[...s].slice(0, n).join("")}…` : s);
