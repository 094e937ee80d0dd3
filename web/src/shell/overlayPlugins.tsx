// The overlay plug-ins of this build.

import { lazy, Suspense } from "react";
import { loadActivityLog } from "../settings";
import { registerOverlayPlugin, type OverlayProps } from "./overlays";
import { AgentMarkdown } from "../agent/activity";
import { SWITCHER_PLUGIN, WorkspaceSwitcher } from "./WorkspaceSwitcher";
import { ArtifactOverlay, setArtifactPopout } from "../artifacts/pages";
import { openPopout, popoutId, popoutLabel, raise } from "./popouts";
import { AppsGallery, setBridgeViewHost } from "../mcp";
import { MORPHVIEW_PLUGIN } from "./overlays";
import { MorphView, type MorphQuery } from "../morphview";

function PayloadView({ state }: OverlayProps) {
  return (
    <pre className="payload-view" data-payload>
      {JSON.stringify(state, null, 2)}
    </pre>
  );
}

const ActivityLog = lazy(loadActivityLog);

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
      <Suspense fallback={<p className="muted loading">Loading…</p>}>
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
  registerOverlayPlugin({ id: MCP_GALLERY_PLUGIN, title: "MCP Apps", component: AppsGallery });
  // Views of the morphview engine, over the canvas or in their own window.
  registerOverlayPlugin({ id: MORPHVIEW_PLUGIN, title: "View", component: ({ state }) => <MorphView query={(state as { query: MorphQuery }).query} /> });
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
