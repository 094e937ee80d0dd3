// The compose overlay: To, Cc, Bcc, Subject, Body and attachments; Send runs
// the send function.

import { useEffect, useRef, useState } from "react";
import { toast } from "../core/toast";
import { attachFile, closeCompose, sendEmail, updateDraft, useCompose } from "./compose";
import { sizeText } from "./attachments";
import { decodedSize } from "./model";
import { emailSuggestions } from "../calendar";

const lastPart = (v: string) => v.split(/[,;]/).pop() ?? "";

export function ComposeOverlay({ close }: { state: unknown; close: () => void }) {
  const { draft, note } = useCompose();
  const [busy, setBusy] = useState(false);
  const [errors, setErrors] = useState<Record<string, string>>({});
  const [problem, setProblem] = useState("");
  const bodyRef = useRef<HTMLTextAreaElement>(null);
  const replying = draft?.mode === "reply";
  // A reply is written above the quoted original: the cursor starts at the top of the body.
  useEffect(() => {
    const el = bodyRef.current;
    if (!replying || !el) return;
    el.focus();
    el.setSelectionRange(0, 0);
    el.scrollTop = 0;
  }, [replying, draft?.inReplyTo, draft?.subject]);
  if (!draft) return null;
  const field = (key: "to" | "cc" | "bcc" | "subject", label: string, placeholder: string) => (
    <label className="compose-field">
      <span>{label}</span>
      <input data-field={key} value={draft[key]} placeholder={placeholder} list={key === "subject" ? undefined : "mail-contacts"} onChange={(e) => updateDraft({ [key]: e.target.value })} />
      {errors[key] && <em className="field-error">{errors[key]}</em>}
    </label>
  );
  const send = async () => {
    setBusy(true);
    setProblem("");
    const r = await sendEmail({ ...draft });
    setBusy(false);
    if (r.ok) {
      toast(r.summary ?? "Sent", 4000);
      closeCompose();
      close();
      return;
    }
    setErrors(r.errors ?? {});
    setProblem(r.error ?? "");
  };
  return (
    <div className="compose" data-mode={draft.mode ?? "new"}>
      {note && <p className="muted compose-note">{note}</p>}
      <datalist id="mail-contacts">
        {emailSuggestions(lastPart(draft.to)).map((c) => (
          <option key={c.address} value={c.address}>
            {c.label}
          </option>
        ))}
      </datalist>
      {field("to", "To", "")}
      {field("cc", "Cc", "(optional — comma-separated)")}
      {field("bcc", "Bcc", "(optional — hidden from other recipients)")}
      {field("subject", "Subject", "(optional)")}
      <label className="compose-field">
        <span>Body</span>
        <textarea ref={bodyRef} data-field="body" rows={12} value={draft.body} placeholder="Your message…" onChange={(e) => updateDraft({ body: e.target.value })} />
        {errors.body && <em className="field-error">{errors.body}</em>}
      </label>
      <div className="compose-attachments">
        {draft.attachments.map((a, i) => (
          <span key={`${a.filename}-${i}`} className="chip">
            📎 {a.filename} ({sizeText(decodedSize(a.contentBase64))})
            <button type="button" aria-label={`Remove ${a.filename}`} onClick={() => updateDraft({ attachments: draft.attachments.filter((_, j) => j !== i) })}>
              ×
            </button>
          </span>
        ))}
        <label className="compose-attach">
          Attach
          <input
            type="file"
            multiple
            data-field="attach"
            onChange={async (e) => {
              for (const f of [...(e.target.files ?? [])]) {
                const refused = await attachFile(f);
                if (refused) toast(refused, 5000);
              }
              e.target.value = "";
            }}
          />
        </label>
      </div>
      {problem && <p className="error">{problem}</p>}
      <div className="compose-actions">
        <button type="button" className="primary" disabled={busy} onClick={() => void send()}>
          {busy ? "Sending…" : "Send"}
        </button>
        <button
          type="button"
          onClick={() => {
            closeCompose();
            close();
          }}
        >
          Discard
        </button>
      </div>
    </div>
  );
}
