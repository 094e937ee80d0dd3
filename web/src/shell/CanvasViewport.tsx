// The canvas viewport: the current page's canvas inside an error boundary.

import { Component, Suspense, useCallback, useEffect, useMemo, useRef, type ReactNode } from "react";
import { canvasFor, surfacePluginOf, type CanvasHandle, type Registered } from "../canvas/registry";
import { EditorCommits, flushActiveEditor, offerCanvasHandle } from "../canvas/active";
import { setAutosaveHooks } from "../store/saving";
import type { Page } from "../store/schema";
import { isWorkspaceReadOnly, isPlaceholder, useWorkspaceStore } from "../store/workspaceStore";
import { useWorkspaceIndexStore } from "../store/workspaceIndex";
import { createPage, SURFACE_LABELS } from "../ops/navigate";
import { CONTENT_TYPES, isGlobalApp, isGlobalPackId } from "../store/schema";
import { AgentHoldBanner, HeldPageGuard, useAgentHold } from "./AgentHoldBanner";
import { useLayers } from "./layers";

class EditorBoundary extends Component<{ children: ReactNode; resetKey: string }, { failed: boolean }> {
  state = { failed: false };
  static getDerivedStateFromError() {
    return { failed: true };
  }
  componentDidCatch(error: unknown) {
    console.error("[halm] Editor crashed:", error);
  }
  componentDidUpdate(prev: { resetKey: string }) {
    if (prev.resetKey !== this.props.resetKey && this.state.failed) this.setState({ failed: false });
  }
  render() {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="editor-crash" role="alert">
        <h3>The editor encountered an error</h3>
        <p>This may be caused by corrupted document data.</p>
        <button type="button" onClick={() => this.setState({ failed: false })}>
          Try again
        </button>
      </div>
    );
  }
}

/** A content surface with no page of its kind in this workspace: nothing is created until asked. */
function EmptySurface({ canvasType }: { canvasType: string }) {
  const label = SURFACE_LABELS[canvasType] ?? canvasType;
  const noun = canvasType === "doc" ? "document" : label.toLowerCase();
  return (
    <div className="canvas-role empty-surface" data-surface={surfacePluginOf(canvasType)}>
      <h2>{label}</h2>
      <p className="muted">Nothing here yet — this workspace has no {noun} pages.</p>
      <button type="button" className="primary" onClick={() => createPage(canvasType)}>
        Create a {noun}
      </button>
    </div>
  );
}

function Loading() {
  return (
    <div className="canvas-loading" role="status">
      Loading…
    </div>
  );
}

/**
 * One page's editor: commits its changes on the content it last applied and
 * hands its handle to the active-canvas slot while its page is current.
 */
function MountedCanvas({ canvas, page, readOnly, keep = false }: { canvas: Registered; page: Page; readOnly: boolean; keep?: boolean }) {
  const commits = useMemo(() => new EditorCommits(page.id, page.content), [page.id]);
  const initial = useRef(page.content).current;
  const handle = useRef<CanvasHandle | null>(null);
  // Content that changed in the store and is not the editor's own reaches it as an outside change.
  useEffect(() => {
    if (commits.isOwn(page.content)) return;
    commits.adopt(page.content);
    handle.current?.setContent(page.content, { external: true });
  }, [page.content, commits]);
  const handleRef = useCallback(
    (h: CanvasHandle | null) => {
      handle.current = h;
      offerCanvasHandle(page.id, canvas.type, h);
    },
    [page.id, canvas.type],
  );
  // A kept page (one of a kind this build has no editor for) is shown, never written back.
  const onChange = useCallback((content: unknown) => void (keep || commits.commit(content)), [commits, keep]);
  return <canvas.Canvas page={page} initialContent={initial} readOnly={readOnly} surfaceId={page.id} onChange={onChange} handleRef={handleRef} />;
}

setAutosaveHooks({ checkpoint: flushActiveEditor });

export function CanvasViewport() {
  const page = useWorkspaceStore((s) => s.packs[s.currentPackId]);
  const ws = useWorkspaceIndexStore((s) => s.activeWorkspaceId);
  const held = !!useAgentHold(page?.id ?? "");
  const reviewing = useLayers((s) => s.reviewMode);
  if (!page) return <div className="viewport" />;
  const kind = page.canvasType ?? "doc";
  // A kind with no editor of its own shows in the document editor, read-only, so its content survives.
  const own = canvasFor(kind);
  const canvas = own ?? canvasFor("doc");
  const readOnly = (ws !== null && isWorkspaceReadOnly(ws)) || isPlaceholder(page.id) || held || !own || (reviewing && !isGlobalApp(kind) && kind !== "home");
  return (
    <div className="viewport" data-canvas-kind={kind}>
      <AgentHoldBanner pageId={page.id} />
      <HeldPageGuard pageId={page.id}>
        <EditorBoundary resetKey={page.id}>
          {isGlobalPackId(page.id) && (CONTENT_TYPES as readonly string[]).includes(kind) ? (
            <EmptySurface canvasType={kind} />
          ) : canvas ? (
            <Suspense fallback={<Loading />}>
              <MountedCanvas key={page.id} canvas={canvas} page={page} readOnly={readOnly} keep={!own} />
            </Suspense>
          ) : null}
        </EditorBoundary>
      </HeldPageGuard>
    </div>
  );
}
