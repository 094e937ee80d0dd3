// The Apps canvas: the apps open inline and the gallery beside the installed
// apps with their grants, so a user finds, installs, opens and reins in an
// app on one page.

import type { CanvasProps } from "../canvas/registry";
import { AppInstances, AppsGallery } from "./AppsGallery";
import { InstalledAppsList } from "./InstalledAppsSettings";

export default function AppsCanvas(_props: CanvasProps) {
  return (
    <div className="apps-canvas" data-apps-canvas>
      <div className="apps-canvas-main">
        <AppInstances />
        <AppsGallery withInstances={false} />
      </div>
      <aside className="apps-canvas-side" aria-label="Installed apps">
        <h3>Installed</h3>
        <p className="muted">What each app may do. Remove a grant to have the app ask again.</p>
        <InstalledAppsList />
      </aside>
    </div>
  );
}
