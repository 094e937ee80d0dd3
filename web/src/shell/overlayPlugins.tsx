// The overlay plug-ins of this build.

import { lazy, Suspense } from "react";
import { loadActivityLog } from "../settings";
import { registerOverlayPlugin, type OverlayProps } from "./overlays";
import { AgentMarkdown } from "../agent/activity";
import { SWITCHER_PLUGIN, WorkspaceSwitcher } from "./WorkspaceSwitcher";
import { ArtifactOverlay, setArtifactPopout } from "../artifacts/pages";
import { openPopout, popoutId, popoutLabel, raise } from "./popouts";
import { loadAppsGallery, setBridgeViewHost } from "../mcp";
import { keepOverlayDrafts, MORPHVIEW_PLUGIN } from "./overlays";
import { closeCompose, compose, COMPOSE_PLUGIN, useCompose } from "../mail";
import { loadMorphView, type MorphQuery } from "../morphview";

function PayloadView({ state }: OverlayProps) {
  return (
    <pre className="payload-view" data-payload>
      {JSON.stringify(state, null, 2)}
    </pre>
  );
}

// Overlays whose views load the first time one opens.
const ActivityLog = lazy(loadActivityLog);
const AppsGallery = lazy(() => loadAppsGallery().then((m) => ({ default: m.AppsGallery })));
const MorphView = lazy(() => loadMorphView().then((m) => ({ default: m.MorphView })));
const loading = <p className="muted loading">Loading…</p>;

/** A summary the agent narrated instead of rendering a report. */
function SummaryView({ state }: OverlayProps) {
  const text = (state as { text?: unknown } | null)?.text;
  return <div className="summary-view">{typeof text === "string" ? <AgentMarkdown text={text} /> : null}</div>;
}

export function registerBuiltInOverlays(): void {
  registerOverlayPlugin({
    id: "audit.history",
    title: "Activity Log",
    component: () => (
      <Suspense fallback={loading}>
        <ActivityLog />
      </Suspense>
    ),
  });
  registerOverlayPlugin({ id: "state.view", title: "State", component: PayloadView, liveView: true });
  registerOverlayPlugin({ id: SWITCHER_PLUGIN, title: "Switch workspace", component: WorkspaceSwitcher });
  // Artifacts over the canvas or in their own window (also external clients' renders).
  registerOverlayPlugin({ id: "artifact", title: "Artifact", component: ({ state, close }) => <ArtifactOverlay state={state} close={close} inPopout={popoutId() !== null} /> });
  setArtifactPopout(({ pageId, title, content }) => {
    const instanceId = `artifact.${pageId}`;
    // A page already popped out is brought forward instead of opened twice.
    void raise(instanceId).catch(() =>
      openPopout({ instanceId, pluginId: "artifact", state: { pageId, title, html: content.html, origin: content.origin, client: content.client, viewport: content.viewport, allowedDomains: content.allowedDomains }, baseFrame: { title } }, title),
    );
  });
  registerOverlayPlugin({ id: "prompt.summary", title: "Summary", component: SummaryView });
  registerOverlayPlugin({
    id: MCP_GALLERY_PLUGIN,
    title: "MCP Apps",
    component: () => (
      <Suspense fallback={loading}>
        <AppsGallery />
      </Suspense>
    ),
  });
  // Views of the morphview engine, over the canvas or in their own window.
  registerOverlayPlugin({
    id: MORPHVIEW_PLUGIN,
    title: "View",
    component: ({ state }) => (
      <Suspense fallback={loading}>
        <MorphView query={(state as { query: MorphQuery }).query} />
      </Suspense>
    ),
  });
  // Views an outside MCP host asks for open in pop-outs of their own.
  let external = 0;
  setBridgeViewHost({
    showView: async (query, title) => {
      const instanceId = `mcpview.${Date.now().toString(36)}.${++external}`;
      await openPopout({ instanceId, pluginId: MORPHVIEW_PLUGIN, state: { query }, baseFrame: { title } }, title);
      return popoutLabel(instanceId);
    },
  });
}

export const MCP_GALLERY_PLUGIN = "mcpapps.gallery";

const blank = (v: unknown) => typeof v !== "string" || v.trim() === "";

/** A mail draft is worth keeping once any address, the subject or the body has text, or a file is attached. */
function composeWorthKeeping(state: unknown): boolean {
  if (!state || typeof state !== "object") return false;
  const d = state as Record<string, unknown>;
  return ["to", "cc", "subject", "body"].some((k) => !blank(d[k])) || (Array.isArray(d.attachments) && d.attachments.length > 0);
}

/** A meeting card is worth keeping once it has a title of its own. */
function scheduleWorthKeeping(state: unknown): boolean {
  const title = (state as { title?: unknown } | null)?.title;
  return !blank(title) && String(title).trim() !== "New meeting";
}

/**
 * The draft guards: a half-written mail or meeting that is closed, pushed off
 * the stack or left when the page hides is kept in Drafts. Compose holds its
 * fields in its own store, so its draft is read from there and given back to it.
 */
export function registerOverlayDraftGuards(): void {
  keepOverlayDrafts(COMPOSE_PLUGIN, {
    worth: composeWorthKeeping,
    live: () => useCompose.getState().draft,
    restore: (state) => compose(state as Parameters<typeof compose>[0]),
    leave: closeCompose,
  });
  keepOverlayDrafts("calendar.schedule", { worth: scheduleWorthKeeping });
}
