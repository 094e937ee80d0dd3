// The settings page: its sections by route.

import { ActivityLog } from "./ActivityLog";

export function SettingsCanvas() {
  return (
    <div className="settings-canvas">
      <ActivityLog />
    </div>
  );
}
