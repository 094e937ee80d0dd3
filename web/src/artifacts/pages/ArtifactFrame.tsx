// One artifact in a sealed frame: rendered with its notice and support,
// reporting to the render registry, telling its host the content height and
// the site page a "halm-page:" link asks for.

import { useEffect, useRef, type CSSProperties } from "react";

import { mediaUrls } from "../media";
import { isIframeDiagnostic, renderRegistry, renderSealed } from "../render";
import { mountSealedFrame, reserveFrame, sourceInsideFrame } from "../sealedFrame";
import { isPreFence, type ArtifactContent } from "./content";

export interface ArtifactFrameProps {
  artifactId: string;
  content: ArtifactContent;
  /** Allowed hosts to use instead of the stored ones (an overlay's session grants). */
  allowedDomains?: readonly string[];
  page?: string;
  compact?: boolean;
  /** Changes remount the frame (Refresh). */
  reloadKey?: number;
  title?: string;
  className?: string;
  style?: CSSProperties;
  onHeight?: (px: number) => void;
  onNavigate?: (path: string) => void;
}

export function ArtifactFrame(p: ArtifactFrameProps) {
  const ref = useRef<HTMLIFrameElement>(null);
  const onHeight = useRef(p.onHeight);
  const onNavigate = useRef(p.onNavigate);
  onHeight.current = p.onHeight;
  onNavigate.current = p.onNavigate;
  const allowed = p.allowedDomains ?? p.content.allowedDomains ?? [];
  const allowedKey = allowed.join(" ");

  useEffect(() => {
    const frame = ref.current;
    if (!frame) return;
    const ctl = new AbortController();
    const unmounted = renderRegistry.frameMounted();
    let close: (() => void) | null = null;
    let lastHeight = 0;
    const onMessage = (ev: MessageEvent) => {
      if (!isIframeDiagnostic(ev.data) || !sourceInsideFrame(frame, ev.source)) return;
      if (renderRegistry.file(ev.data) !== p.artifactId) return;
      const d = ev.data;
      if ((d.stage === "iframe-load-complete" || d.stage === "iframe-height") && typeof d.docHeight === "number") {
        if (Math.abs(d.docHeight - lastHeight) >= 8) {
          lastHeight = d.docHeight;
          onHeight.current?.(d.docHeight);
        }
      }
      if (d.stage === "navigate" && typeof d.path === "string") onNavigate.current?.(d.path);
    };
    window.addEventListener("message", onMessage);
    // Held from here: the document this effect's clean-up closed stays on show
    // while the next one is built, instead of an emptied frame whose blank
    // load WebKit can let win over the new document's.
    const release = reserveFrame(frame);
    (async () => {
      const media = await mediaUrls(p.content.html, p.content);
      if (ctl.signal.aborted) return;
      const token = renderRegistry.begin(p.artifactId);
      const doc = await renderSealed({
        html: p.content.html,
        origin: p.content.origin,
        allowedDomains: allowed,
        renderToken: token,
        mediaResolver: (h) => media.get(h),
        preFence: isPreFence(p.content),
        files: p.content.files,
        options: { page: p.page, entryName: p.content.entryName, noticeCompact: p.compact },
      });
      if (ctl.signal.aborted) return;
      const mounted = mountSealedFrame(frame, doc, { signal: ctl.signal });
      release();
      close = (await mounted).close;
    })()
      .catch((e) => {
        if (!ctl.signal.aborted) console.error("[artifact] the frame could not be mounted:", e);
      })
      .finally(release);
    return () => {
      ctl.abort();
      window.removeEventListener("message", onMessage);
      close?.();
      unmounted();
    };
    // The frame is rebuilt when what it shows changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [p.artifactId, p.content.html, p.content.files, p.content.entryName, allowedKey, p.page, p.compact, p.reloadKey]);

  return <iframe ref={ref} className={p.className} style={p.style} title={p.title ?? "Artifact"} sandbox="allow-scripts" />;
}
