// The overlay stack of the main window: the top overlay over the canvas.

import { useCallback } from "react";
import type { OverlayAccept } from "../actions/bind";
import { closeOverlay, overlayPlugin, patchOverlayState, setOverlayAccept, useOverlayStack } from "./overlays";

export function OverlayHost() {
  const stack = useOverlayStack((s) => s.stack);
  const top = stack[stack.length - 1];
  const id = top?.instanceId;
  // Stable per entry: a card sets its hook once when shown and clears it when it goes.
  const awaitAccept = useCallback((a: OverlayAccept | null) => {
    if (id) setOverlayAccept(id, a);
  }, [id]);
  const keep = useCallback((patch: Record<string, unknown>) => {
    if (id) patchOverlayState(id, patch);
  }, [id]);
  if (!top) return null;
  const p = overlayPlugin(top.pluginId);
  if (!p) return null;
  return (
    <div className="overlay-backdrop" onMouseDown={(e) => e.target === e.currentTarget && closeOverlay(top.instanceId)}>
      <div
        className="overlay"
        role="dialog"
        aria-label={p.title}
        data-overlay-id={top.instanceId}
        style={top.size ? { width: top.size.width, height: top.size.height, maxWidth: "none", maxHeight: "none" } : undefined}
      >
        <header>
          <strong>{p.title}</strong>
          <button type="button" className="icon" aria-label="Close" onClick={() => closeOverlay(top.instanceId)}>
            ×
          </button>
        </header>
        <p.component state={top.state} close={() => closeOverlay(top.instanceId)} awaitAccept={awaitAccept} keep={keep} />
      </div>
    </div>
  );
}
