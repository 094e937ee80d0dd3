// Compose: the open draft, the prompt patterns that open it, its pre-fill,
// attaching files under the 25 MiB rule, and the send function.

import { create } from "zustand";
import { errorText } from "../core/shell";
import { activeMailAccount, noMailAccountText } from "./accounts";
import { sendDraft, sendFailureText, splitAddresses } from "./client";
import { attachRefusal, composeOver, type ComposeFields } from "./model";

export const COMPOSE_PLUGIN = "compose";
export const SEND_FUNCTION = "compose.agent_tools_email_send_email_headed";

/** `runId`: the prompt run whose tool opened the draft, when one did. */
export const useCompose = create<{ draft: ComposeFields | null; note: string; runId?: string | null }>()(() => ({ draft: null, note: "" }));

/** Opens the overlay with `fields`, or patches or resets the open draft; the shell shows it. */
let showOverlay: () => void = () => {};
export function setComposeShower(f: () => void): void {
  showOverlay = f;
}

export function compose(fields: Partial<ComposeFields>, note = ""): void {
  useCompose.setState((s) => ({ draft: composeOver(s.draft, fields), note: note || (s.draft ? s.note : "") }));
  showOverlay();
}

export function closeCompose(): void {
  useCompose.setState({ draft: null, note: "", runId: null });
}

export function updateDraft(patch: Partial<ComposeFields>): void {
  useCompose.setState((s) => (s.draft ? { draft: { ...s.draft, ...patch } } : s));
}

/** Reads a file into the draft; answers the refusal or failure text, or null when it was added. */
export async function attachFile(file: File): Promise<string | null> {
  let b64: string;
  try {
    const bytes = new Uint8Array(await file.arrayBuffer());
    let bin = "";
    for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    b64 = btoa(bin);
  } catch (e) {
    return `Couldn't read the file — ${errorText(e)}`;
  }
  const d = useCompose.getState().draft;
  if (!d) return null;
  const refused = attachRefusal(d.attachments, file.name, b64);
  if (refused) return refused;
  updateDraft({ attachments: [...d.attachments, { filename: file.name, mimeType: file.type || "application/octet-stream", contentBase64: b64 }] });
  return null;
}

export interface SendResult {
  ok: boolean;
  errors?: Record<string, string>;
  error?: string;
  output?: { messageId: string; sentAt: string };
  summary?: string;
}

function answersOf(v: unknown): { folder: string; uid: string } | null {
  const o = v as { folder?: unknown; uid?: unknown } | null;
  return o && typeof o.folder === "string" && typeof o.uid === "string" && o.uid ? { folder: o.folder, uid: o.uid } : null;
}

const cut = (s: string, n: number) => ([...s].length > n ? `${[...s].slice(0, n).join("")}…` : s);

/** The send function: recipients normalised, the body required, then SMTP. */
export async function sendEmail(input: Record<string, unknown>): Promise<SendResult> {
  const to = splitAddresses(input.to).text;
  const cc = splitAddresses(input.cc).text;
  const bcc = splitAddresses(input.bcc).text;
  const body = typeof input.body === "string" ? input.body : "";
  const subject = typeof input.subject === "string" ? input.subject : "";
  if (!to) return { ok: false, errors: { to: "Missing recipient (to)" } };
  if (!body.trim()) return { ok: false, errors: { body: "Cannot send an empty email (body is required)" } };
  if (!activeMailAccount()) return { ok: false, error: `${noMailAccountText()}.` };
  const attachments = Array.isArray(input.attachments) ? (input.attachments as ComposeFields["attachments"]) : [];
  let receipt: Awaited<ReturnType<typeof sendDraft>>;
  try {
    receipt = await sendDraft({
      to,
      cc,
      bcc,
      subject,
      bodyText: body,
      inReplyTo: typeof input.inReplyTo === "string" ? input.inReplyTo : "",
      references: typeof input.references === "string" ? input.references : "",
      attachments,
      answers: answersOf(input.answers),
    });
  } catch (e) {
    return { ok: false, error: sendFailureText(errorText(e)) };
  }
  const now = Date.now();
  const n = attachments.length;
  // Sent, but not filed in Sent or the original not marked answered: the user should know.
  const unfiled = (receipt?.loss ?? []).filter((l) => l.featureId === "email.send.sent-copy" || l.featureId === "email.send.answered").map((l) => l.detail);
  return {
    ok: true,
    output: { messageId: `smtp-${now}`, sentAt: new Date(now).toISOString() },
    summary: `Sent to ${to} — ${cut(subject || "No subject", 40)}${n ? ` (+${n} attachment${n === 1 ? "" : "s"})` : ""}${unfiled.length ? `. ${unfiled.join("; ")}` : ""}`,
  };
}

/** The prompt patterns that open compose, and what each pre-fills. */
export const COMPOSE_PATTERNS: ReadonlyArray<[RegExp, (m: RegExpExecArray) => Partial<ComposeFields> & { useSelection?: boolean }]> = [
  [/^\s*(?:e-?mail|mail)\s+(?:this|it)\s+to\s+(\S+@\S+)\s*$/i, (m) => ({ to: m[1]!, useSelection: true })],
  [
    /^\s*(?:send|compose|write|draft)\s+(?:an?\s+)?(?:e-?mail|mail|message)\s+to\s+(.+?)(?:\s+(?:about|regarding|re)\s+(.+))?\s*$/i,
    (m) => ({ to: m[1]!, ...(m[2] ? { subject: m[2] } : {}) }),
  ],
  [/^\s*reply\s+(?:to\s+this|it)\s*$/i, () => ({ mode: "reply" })],
];

export function composePrefill(prompt: string, args: Record<string, unknown>, selection: string, baseText: string, baseTitle: string): { fields: Partial<ComposeFields>; note: string } {
  const str = (k: string) => (typeof args[k] === "string" ? (args[k] as string) : undefined);
  const fields: Partial<ComposeFields> = {};
  let wantsSelection = false;
  for (const [re, f] of COMPOSE_PATTERNS) {
    const m = re.exec(prompt);
    if (!m) continue;
    const { useSelection, ...rest } = f(m);
    Object.assign(fields, rest);
    wantsSelection = !!useSelection;
    break;
  }
  for (const k of ["to", "subject", "cc", "bcc", "inReplyTo", "references"] as const) {
    const v = str(k);
    if (v !== undefined) fields[k] = v;
  }
  let note = "";
  const body = str("body");
  if (body !== undefined) fields.body = body;
  else if (selection.trim()) {
    fields.body = selection;
    note = `Body pre-filled from your selection in “${baseTitle}”.`;
  } else if (baseText.trim() && (wantsSelection || fields.mode !== "reply")) {
    // Whatever opened compose from a page writes about that page: its text is the draft's start.
    fields.body = baseText.slice(0, 1500);
    if (wantsSelection) note = `Body pre-filled from your selection in “${baseTitle}”.`;
  }
  return { fields, note };
}
