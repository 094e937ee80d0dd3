// The AI layer's start-up.

import { isShell } from "../core/shell";
import { applyStoredNetworkMode } from "../net/posture";
import { watchDaemonUrl } from "./daemon";
import { warmHubCatalog } from "./hub";
import { HUB_RESEARCH_PROVIDER, registerResearchSearchProvider } from "./search";
import { loadAiSecrets } from "./settings";
import { installAiTestHooks } from "./testHooks";

/** Re-applies the posture, reads the keys, syncs the daemon URL and warms the hub catalogue. */
export async function startAi(): Promise<void> {
  applyStoredNetworkMode();
  installAiTestHooks();
  registerResearchSearchProvider(HUB_RESEARCH_PROVIDER);
  if (!isShell()) return;
  watchDaemonUrl();
  await loadAiSecrets();
  await warmHubCatalog();
}
