// A sealed frame showing sanitised outside HTML (or plain text): sandboxed to
// scripts only, so its document has an opaque origin; no referrer; only the
// frame script runs. It tells the page its height, the links clicked and its
// failures; a message counts only when it comes from this frame's own window
// and has the right shape.

import { useEffect, useRef, useState } from "react";
import { mountSealedFrame, type SealedFrameTransport } from "./sealedFrame";
import { frameDocument, framePolicy, sanitizeHtml, textDocument } from "./sanitize";

import { frameHeight, readFrameMessage, type FrameFailure } from "./frameMessages";

export type { FrameFailure };

export interface SanitizedFrameProps {
  /** An HTML body; sanitised here. */
  html?: string;
  /** A plain-text body, shown when there is no HTML. */
  text?: string;
  /** Widens the frame's policy to https images. */
  showImages?: boolean;
  onLink?: (url: string) => void;
  onFailure?: (f: FrameFailure) => void;
  /** How long the frame may take to report before it counts as never shown. */
  timeoutMs?: number;
  transport?: SealedFrameTransport;
  title?: string;
}

/**
 * Shows sanitised HTML (or text) in `frame` and listens to it; answers the
 * clean-up. Only messages whose source is this frame's own window count.
 */
export function showSanitized(
  frame: HTMLIFrameElement,
  doc: { html?: string; text?: string; showImages?: boolean },
  on: { height?: (h: number) => void; link?: (url: string) => void; failure?: (f: FrameFailure) => void },
  opts: { timeoutMs?: number; transport?: SealedFrameTransport } = {},
): () => void {
  const ctl = new AbortController();
  let close: (() => void) | null = null;
  let heard = false;
  frame.setAttribute("referrerpolicy", "no-referrer");
  const timer = setTimeout(() => {
    if (!heard) on.failure?.("timeout");
  }, opts.timeoutMs ?? 10_000);
  const onMessage = (ev: MessageEvent) => {
    if (!frame.contentWindow || ev.source !== frame.contentWindow) return;
    const m = readFrameMessage(ev.data);
    if (!m) return;
    heard = true;
    if (m.kind === "height") on.height?.(frameHeight(m.height!));
    else if (m.kind === "link") on.link?.(m.url!);
    else on.failure?.(m.kind === "error" ? "script" : "policy");
  };
  window.addEventListener("message", onMessage);
  const policy = framePolicy(!!doc.showImages);
  const html = frameDocument(doc.html ? sanitizeHtml(doc.html, { remoteImages: !!doc.showImages }) : textDocument(doc.text ?? ""), policy);
  mountSealedFrame(frame, { html, policy, sandbox: "allow-scripts" }, { signal: ctl.signal, ...(opts.transport ? { transport: opts.transport } : {}) })
    .then((h) => {
      close = h.close;
    })
    .catch(() => {
      if (!ctl.signal.aborted) on.failure?.("timeout");
    });
  return () => {
    ctl.abort();
    clearTimeout(timer);
    window.removeEventListener("message", onMessage);
    close?.();
  };
}

export function SanitizedFrame({ html, text, showImages = false, onLink, onFailure, timeoutMs = 10_000, transport, title = "Message" }: SanitizedFrameProps) {
  const ref = useRef<HTMLIFrameElement>(null);
  const [height, setHeight] = useState(160);
  const linkRef = useRef(onLink);
  const failRef = useRef(onFailure);
  linkRef.current = onLink;
  failRef.current = onFailure;

  useEffect(() => {
    const frame = ref.current;
    if (!frame) return;
    return showSanitized(
      frame,
      { html, text, showImages },
      { height: setHeight, link: (u) => linkRef.current?.(u), failure: (f) => failRef.current?.(f) },
      { timeoutMs, ...(transport ? { transport } : {}) },
    );
  }, [html, text, showImages, timeoutMs, transport]);

  return <iframe ref={ref} className="sanitized-frame" title={title} referrerPolicy="no-referrer" sandbox="allow-scripts" style={{ width: "100%", height, border: 0 }} />;
}
