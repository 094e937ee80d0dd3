// The artifact overlay: an artifact shown over the canvas or in its own
// window — a page popped out, or an artifact an external client rendered that
// is not a page yet. Network grants made here last for this overlay only;
// Keep turns it into a page (from a popout, through the main window).

import { useEffect, useState } from "react";

import { toast } from "../../core/toast";
import { fenceFindings } from "../render";
import { ArtifactFrame } from "./ArtifactFrame";
import { FENCED_ENGINE, normalizeAllowed, type ArtifactContent } from "./content";
import { keepArtifactPack, requestKeep } from "./keep";
import { viewportSize, type Viewport } from "../capture";
import { overlayShowing } from "./overlays";
import "./artifacts.css";

export interface ArtifactOverlayState {
  html: string;
  title?: string;
  pageId?: string;
  origin?: string;
  client?: string;
  viewport?: Viewport;
  allowedDomains?: string[];
  /** In a popout window Keep goes through the main window. */
  inPopout?: boolean;
}

export function ArtifactOverlay({ state, close, inPopout }: { state: unknown; close(): void; inPopout: boolean }) {
  const s = (state ?? {}) as ArtifactOverlayState;
  const [granted, setGranted] = useState<string[]>([]);
  const [reloadKey, setReloadKey] = useState(0);
  const [keeping, setKeeping] = useState(false);
  const content: ArtifactContent = { kind: "html-artifact", html: s.html ?? "", origin: s.origin, client: s.client, engine: { ...FENCED_ENGINE } };
  const allowed = normalizeAllowed([...(s.allowedDomains ?? []), ...granted]);
  const blocked = fenceFindings(content.html, allowed).grantable;
  useEffect(() => (s.pageId ? overlayShowing(s.pageId) : undefined), [s.pageId]);
  const size = overlaySize(s.viewport);
  const keep = async () => {
    setKeeping(true);
    const payload = { html: content.html, title: s.title ?? "Artifact", origin: s.origin, client: s.client, viewport: s.viewport };
    const r = inPopout ? await requestKeep(payload) : keepArtifactPack(payload);
    setKeeping(false);
    toast(r.ok ? "Kept in workspace" : `Couldn't keep: ${r.error}`, 3000);
  };
  return (
    <div className="artifact-overlay artifact-page" data-artifact-overlay>
      <div className="artifact-header">
        {s.origin === "mcp" && <span className="artifact-badge">External{s.client ? ` · via ${s.client}` : ""}</span>}
        <strong className="artifact-overlay-title">{s.title ?? "Artifact"}</strong>
        {blocked.map((h) => (
          <button key={h} type="button" title="Allow for this view only" onClick={() => setGranted((g) => [...g, h])}>
            Allow {h}
          </button>
        ))}
        <span className="artifact-spacer" />
        <button type="button" onClick={() => setReloadKey((k) => k + 1)}>
          Refresh
        </button>
        {!s.pageId && (
          <button type="button" disabled={keeping} onClick={() => void keep()}>
            Keep
          </button>
        )}
        {!inPopout && (
          <button type="button" onClick={close}>
            Close
          </button>
        )}
      </div>
      <div className="artifact-stage" style={size ? { width: `${size.w}px`, height: `${size.h}px`, flex: "none", margin: "0 auto" } : undefined}>
        <ArtifactFrame artifactId={s.pageId ?? `overlay:${s.title ?? ""}`} content={content} allowedDomains={allowed} reloadKey={reloadKey} className="artifact-frame" title={s.title} />
      </div>
    </div>
  );
}

/**
 * The stage's size for an artifact that asks for a viewport: that size, made
 * smaller to fit within 85% of the window with its proportions kept; none
 * without a viewport (the stage fills the overlay).
 */
function overlaySize(viewport: Viewport | undefined, win = { w: window.innerWidth, h: window.innerHeight }): { w: number; h: number } | null {
  if (!viewport) return null;
  const { w, h } = viewportSize(viewport);
  const f = Math.min(1, (win.w * 0.85) / w, (win.h * 0.85) / h);
  return { w: Math.round(w * f), h: Math.round(h * f) };
}

type PopOut = (o: { pageId: string; title: string; content: ArtifactContent }) => void;
let popOut: PopOut | null = null;
/** The shell says how an artifact page pops out into its own window. */
export function setArtifactPopout(f: PopOut | null): void {
  popOut = f;
}
export function artifactPopout(): PopOut | null {
  return popOut;
}
