// One message: its header, the sealed frame of its body with the remote-image
// banner and the render-failure banners, its attachments, and the rest of
// its thread.

import { useEffect, useState } from "react";
import { SanitizedFrame, type FrameFailure } from "../artifacts/SanitizedFrame";
import { hasRemoteImages, hasVisibleContent, sanitizeHtml } from "../artifacts/sanitize";
import type { MailAttachment } from "../commands/email";
import { openExternalOrReport } from "../connections";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { saveExport } from "../store/workspaceFiles";
import { base64Bytes, previewKind, previewText, safeFileName, sizeText } from "./attachments";
import type { CachedMessage } from "./cache";
import { mailDateText, nameOf } from "./model";

const FAILURES: Record<FrameFailure | "empty", string> = {
  timeout: "The protected view for this message never came up.",
  script: "The protected view hit a script error while showing this message.",
  policy: "The protected view refused part of its own document while showing this message.",
  empty: "This message has nothing to show after sanitising — no text and no images.",
};

function openLink(url: string): void {
  if (!/^(?:https?|mailto):/i.test(url)) return;
  void openExternalOrReport(url);
}

function Attachment({ a }: { a: MailAttachment }) {
  const [preview, setPreview] = useState<string | null | undefined>(undefined);
  const canPreview = !!a.contentB64 && previewKind(a) !== null;
  const download = async () => {
    if (!a.contentB64) return;
    try {
      await saveExport(base64Bytes(a.contentB64), safeFileName(a.filename), a.mimeType || "application/octet-stream", { door: "email-attachment-save", subject: "workspace" });
    } catch (e) {
      toast(`Couldn't save the attachment — ${errorText(e)}`, 5000);
    }
  };
  return (
    <li className="mail-attachment">
      <span className="name">{a.filename}</span> <span className="muted">{a.mimeType} · {sizeText(a.size)}</span>
      {!a.contentB64 ? (
        <span className="muted"> — too large to inline</span>
      ) : (
        <>
          {canPreview && (
            <button type="button" onClick={() => void previewText(a).then((t) => setPreview(t))}>
              Preview
            </button>
          )}
          <button type="button" onClick={() => void download()}>
            Download
          </button>
        </>
      )}
      {preview === null && <p className="muted">No text preview for this file.</p>}
      {typeof preview === "string" && <pre className="mail-attachment-preview">{preview}</pre>}
    </li>
  );
}

export function Attachments({ list }: { list: readonly MailAttachment[] }) {
  if (!list.length) return null;
  return (
    <div className="mail-attachments">
      <strong>
        📎 {list.length} attachment{list.length === 1 ? "" : "s"}
      </strong>
      <ul>
        {list.map((a, i) => (
          <Attachment key={`${a.filename}-${i}`} a={a} />
        ))}
      </ul>
    </div>
  );
}

/** The body: HTML in the sealed frame, else text; a banner when the frame failed or had nothing left. */
export function MessageBody({ m }: { m: CachedMessage }) {
  const [images, setImages] = useState(false);
  const [failure, setFailure] = useState<FrameFailure | "empty" | null>(null);
  useEffect(() => {
    setImages(false);
    setFailure(null);
  }, [m.id, m.uidValidity]);
  const html = m.bodyHtml ?? "";
  const text = m.bodyText ?? "";
  const remote = !!html && hasRemoteImages(html);
  useEffect(() => {
    if (html && !hasVisibleContent(sanitizeHtml(html))) setFailure("empty");
  }, [html]);
  if (!html && !text.trim()) {
    const n = m.attachments?.length ?? 0;
    return n ? <p className="muted">No message text — the content is {n === 1 ? "in the attachment below" : `in the ${n} attachments below`}.</p> : <p className="muted">(No message text.)</p>;
  }
  return (
    <div className="mail-body">
      {remote && (
        <div className="mail-image-banner" role="status">
          {images ? "Remote images are shown for this message." : "Remote images are blocked for privacy."}{" "}
          <button type="button" onClick={() => setImages(!images)}>
            {images ? "Hide images" : "Show images"}
          </button>
        </div>
      )}
      {failure && (
        <div className="mail-render-failure banner warn" role="alert" data-failure={failure}>
          <strong>{FAILURES[failure]}</strong>{" "}
          {failure === "empty"
            ? "If the sender’s message was not blank, please report it with the line below."
            : "This is a render failure in Halm, not an empty message — please report it with the line below."}
          <code className="report-line">mail-render:{failure} uid={m.id}</code>
        </div>
      )}
      {html && failure !== "empty" ? (
        <SanitizedFrame html={html} showImages={images} onLink={openLink} onFailure={(f) => setFailure((old) => old ?? f)} />
      ) : !html ? (
        <div className="mail-text">
          {text.split(/\n\s*\n/).map((p, i) => (
            <p key={i}>{p}</p>
          ))}
        </div>
      ) : null}
    </div>
  );
}

function ThreadItem({ m }: { m: CachedMessage }) {
  const [open, setOpen] = useState(false);
  return (
    <li className="mail-thread-item">
      <button type="button" className="link" onClick={() => setOpen(!open)}>
        <strong>{nameOf(m.from) || m.from}</strong> <span className="muted">{(m.bodyText ?? "").slice(0, 100)}</span> <span className="muted" title={m.date}>
          {mailDateText(m.date)}
        </span>
      </button>
      {open && (
        <>
          <MessageBody m={m} />
          <Attachments list={m.attachments ?? []} />
        </>
      )}
    </li>
  );
}

export function ThreadSection({ list, loading }: { list: readonly CachedMessage[]; loading: boolean }) {
  if (loading && !list.length) return <p className="muted">Loading thread…</p>;
  if (!list.length) return null;
  return (
    <section className="mail-thread">
      <h4>
        Thread ({list.length} {list.length === 1 ? "reply" : "replies"})
      </h4>
      <ul>
        {list.map((m) => (
          <ThreadItem key={m.id} m={m} />
        ))}
      </ul>
    </section>
  );
}
