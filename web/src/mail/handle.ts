// The mail canvas's handle (text and JSON for the assistant, its operations),
// the surface-op "halm:email-op", the AI tools of the rail and the
// "# Active inbox" context.

import { acted, dispatchDomAction, fail, tell, type Outcome } from "../core/actionBus";
import type { CanvasHandle } from "../canvas/registry";
import { ownMailAddresses } from "./accounts";
import { compose } from "./compose";
import { clearSearch, markReadFailureText, markThreadRead, openFolder, select, serverSearch, useInbox } from "./inbox";
import { toast } from "../core/toast";
import { base64Bytes, decodeText } from "./attachments";
import { CUT_MARK, forwardBody, fwdSubject, parseAiCompose, replyFields, type ComposeFields } from "./model";
import type { CachedMessage } from "./cache";

export function canvasText(): string {
  const s = useInbox.getState();
  if (s.message) return `${s.message.subject}\n\n${s.message.bodyText ?? ""}`;
  return s.threads.map((t) => `${t.subject}: ${t.snippet}${t.snippetTruncated !== false && t.snippet ? CUT_MARK : ""}`).join("\n");
}

export function mailHandle(): CanvasHandle {
  return {
    getText: canvasText,
    getJson: () => {
      const s = useInbox.getState();
      return { currentFolder: s.folder, filter: s.filter, selectedId: s.selectedId, threadCount: s.threads.length };
    },
    getSelection: () => null,
    hasSelection: () => false,
    setContent: () => {},
    fetchInbox: () => openFolder(),
    openThread: (id: string) => select(id),
    search: (text: string) => (text.trim() ? serverSearch(text) : clearSearch()),
    compose: (fields: Partial<ComposeFields>) => compose(fields),
  };
}

/** The message's text for a prompt: its body, else the first attachment that decodes as text. */
export function promptText(m: CachedMessage): string | null {
  if (m.bodyText?.trim()) return m.bodyText;
  for (const a of m.attachments ?? []) {
    if (!a.contentB64) continue;
    const t = decodeText(base64Bytes(a.contentB64).subarray(0, 1_048_576));
    if (t?.trim()) return `Attachment "${a.filename}" (${a.mimeType}):\n${t}`;
  }
  if (m.attachments?.length) return `(This email has no text body. Attachments: ${m.attachments.map((a) => a.filename).join(", ")}.)`;
  return null;
}

export const AI_TOOLS: ReadonlyArray<[string, string, string]> = [
  ["draft-reply", "Draft reply", ""],
  ["summarise", "Summarise thread", "Summarise this email in 3-5 short bullets. Surface decisions, asks, and any deadlines."],
  ["actions", "Extract action items", "Extract action items from this email as a checklist. Include who-owns-what and any dates. If there are none, say so plainly."],
  ["translate", "Translate to English", 'Translate the following email to natural English. Preserve formatting. If it\'s already English, say "Already in English."'],
  ["tldr", "TL;DR", "One-sentence TL;DR of this email. Max 25 words."],
];

/** Runs one AI tool over the open message through the prompt bar, past the intent router. */
export function runAiTool(id: string): string {
  const m = useInbox.getState().message;
  const tool = AI_TOOLS.find(([t]) => t === id);
  if (!m || !tool) return "Open an email first to do that.";
  const text = promptText(m);
  if (text === null) return "Nothing to summarise — this email has no text content.";
  const selection = `${m.subject}: ${text.slice(0, 80)}…`;
  if (id === "draft-reply") {
    compose(replyFields({ subject: m.subject, participants: [m.from, ...m.to, ...m.cc], messageId: m.messageId, folder: useInbox.getState().folder, uid: m.id }, false, ownMailAddresses()));
    const prompt = `Draft a concise, friendly reply to this email. Subject: "${m.subject}".\n\n${text}\n\nReturn only the reply body (no greeting line if it would be repetitive, no signature).`;
    void draftIntoCompose(prompt, selection);
    return "prompt submitted";
  }
  dispatchDomAction("halm:run-prompt", { prompt: `${tool[2]}\n\nSubject: ${m.subject}\n\n${text}`, selection, skipQuorin: true });
  return "prompt submitted";
}

/**
 * Draft reply runs in the prompt bar's lane past the router, like the other
 * tools, and its answer goes into the reply opened for it (a queued run's
 * answer only shows in the bar).
 */
async function draftIntoCompose(prompt: string, selection: string): Promise<void> {
  const { runForeground, untag } = await import("../prompt");
  const r = await runForeground({ prompt, selection });
  if (r.kind !== "ran" || r.outcome?.status !== "completed") return;
  const body = untag(r.outcome.result).body;
  if (body.trim()) compose(parseAiCompose(body));
}

/** The assistant's view of the inbox. */
export function contextSummary(): string {
  const s = useInbox.getState();
  const lines = ["# Active inbox", `  view: ${s.folder}`, `  threads: ${s.threads.length}`, `  unread: ${s.threads.filter((t) => t.unread).length}`];
  if (s.search) lines.push(`  search: ${s.search}`);
  const active = s.threads.find((t) => t.id === s.selectedId);
  if (active) lines.push(`  active thread: ${active.id} — ${active.subject}`);
  for (const t of s.threads.slice(0, 15)) lines.push(`  ${t.unread ? "● " : ""}${t.id}: ${t.subject.slice(0, 80)} — ${(t.participants[0] ?? "").slice(0, 60)}`);
  return lines.join("\n");
}

const NOT_WIRED: Record<string, string> = { archive: "Archive", delete: "Delete", "mark-unread": "Mark unread" };

/** "halm:email-op": open, forward, mark-read; archive, delete and mark-unread say they are not wired for IMAP. */
export function emailOp(d: Record<string, unknown>): Outcome {
  const s = useInbox.getState();
  const kind = typeof d.kind === "string" ? d.kind : "";
  if (kind === "open") {
    if (!s.threads.length) return tell("No emails in this folder to open.");
    const said = typeof d.ref === "string" ? d.ref.trim() : "";
    if (!said) return tell("Which email? Say who it is from or what it is about.");
    const matches = (ref: string) => s.threads.find((x) => x.id === ref) ?? s.threads.find((x) => ref && (x.subject.toLowerCase().includes(ref) || x.participants.some((p) => p.toLowerCase().includes(ref))));
    // "the bank" finds "Bank of Example" too.
    const t = matches(said.toLowerCase()) ?? matches(said.toLowerCase().replace(/^(?:the|my|a|an)\s+/, ""));
    if (!t) return tell(`No email matching “${said}” in this folder.`);
    void select(t.id);
    return acted(`opened “${t.subject}”`);
  }
  if (!["forward", "mark-read", ...Object.keys(NOT_WIRED)].includes(kind)) return fail(`unknown email-op kind: ${kind}`);
  const t = s.threads.find((x) => x.id === s.selectedId);
  if (!t) return tell("Open an email first to do that.");
  if (kind === "forward") {
    const m = s.message;
    compose({
      mode: "forward",
      to: typeof d.to === "string" ? d.to : "",
      subject: fwdSubject(m?.subject || t.subject),
      body: forwardBody({ from: m?.from ?? t.participants[0] ?? "", subject: t.subject, lastDate: t.lastDate, text: m?.bodyText ?? "", snippet: t.snippet, snippetTruncated: t.snippetTruncated }),
    });
    return acted("forward compose opened");
  }
  if (kind === "mark-read") {
    // The row turns read at once; the server's answer decides, and a refusal is said, not swallowed.
    void markThreadRead(t.id).then(
      (said) => toast(said, 2500),
      (e) => toast(markReadFailureText(e), 4000, { important: true }),
    );
    return acted("mark-read dispatched");
  }
  return tell(`"${NOT_WIRED[kind]}" isn't wired for IMAP accounts yet — use your mail provider for now.`);
}
