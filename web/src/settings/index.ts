// What the rest of the page may use of settings.

export { ActivityLog } from "./ActivityLog";
export { SettingsCanvas } from "./SettingsCanvas";
export { registerSystemResources } from "./system";
export {
  CHIP_PHASES,
  checkForUpdates,
  checkForUpdatesWithNotice,
  installAutoUpdateCheck,
  installUpdate,
  progressText,
  useUpdateStore,
} from "./updates";
