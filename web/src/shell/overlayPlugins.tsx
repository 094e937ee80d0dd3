// The overlay plug-ins of this build.

import { ActivityLog } from "../settings";
import { registerOverlayPlugin, type OverlayProps } from "./overlays";
import { SWITCHER_PLUGIN, WorkspaceSwitcher } from "./WorkspaceSwitcher";

function PayloadView({ state }: OverlayProps) {
  return (
    <pre className="payload-view" data-payload>
      {JSON.stringify(state, null, 2)}
    </pre>
  );
}

export function registerBuiltInOverlays(): void {
  registerOverlayPlugin({ id: "audit.history", title: "Activity Log", component: () => <ActivityLog /> });
  registerOverlayPlugin({ id: "state.view", title: "State", component: PayloadView, liveView: true });
  registerOverlayPlugin({ id: SWITCHER_PLUGIN, title: "Switch workspace", component: WorkspaceSwitcher });
}
