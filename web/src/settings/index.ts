// What the rest of the page may use of settings. The settings page and the
// activity log are loaded on demand.

import type { CanvasKind } from "../canvas/registry";

export { catalogRows, registerSystemResources } from "./system";
export { registerSettingsResource } from "./resources";
export { registerSettingsSectionView } from "./sectionViews";
export {
  CHIP_PHASES,
  checkForUpdates,
  checkForUpdatesWithNotice,
  installAutoUpdateCheck,
  installUpdate,
  progressText,
  useUpdateStore,
} from "./updates";

export const settingsCanvas: CanvasKind = { type: "settings", label: "Settings", load: () => import("./SettingsCanvas") };
export const loadActivityLog = () => import("./ActivityLog");
