// The entry module: installs the page's services in a fixed order (a failing
// step logs and leaves the rest running), then renders the root.

// Fonts come from the asset table (Latin and Latin Extended); the page loads
// nothing from outside its own origin.
import "@fontsource/inter/latin-400.css";
import "@fontsource/inter/latin-ext-400.css";
import "@fontsource/inter/latin-500.css";
import "@fontsource/inter/latin-ext-500.css";
import "@fontsource/inter/latin-600.css";
import "@fontsource/inter/latin-ext-600.css";
import "@fontsource/jetbrains-mono/latin-400.css";
import "@fontsource/jetbrains-mono/latin-ext-400.css";
import "@fontsource/jetbrains-mono/latin-500.css";
import "@fontsource/jetbrains-mono/latin-ext-500.css";
import "@fontsource/jetbrains-mono/latin-700.css";
import "@fontsource/jetbrains-mono/latin-ext-700.css";
import "@fontsource/jetbrains-mono/latin-400-italic.css";
import "@fontsource/jetbrains-mono/latin-ext-400-italic.css";
import "@fontsource/lora/latin-400.css";
import "@fontsource/lora/latin-ext-400.css";
import "@fontsource/lora/latin-500.css";
import "@fontsource/lora/latin-ext-500.css";
import "@fontsource/lora/latin-600.css";
import "@fontsource/lora/latin-ext-600.css";
import "@fontsource/lora/latin-400-italic.css";
import "@fontsource/lora/latin-ext-400-italic.css";
import "@fontsource/lora/latin-500-italic.css";
import "@fontsource/lora/latin-ext-500-italic.css";
import "@fontsource/playfair-display/latin-700.css";
import "@fontsource/playfair-display/latin-ext-700.css";
import "@fontsource/playfair-display/latin-800.css";
import "@fontsource/playfair-display/latin-ext-800.css";
import "@fontsource/playfair-display/latin-400-italic.css";
import "@fontsource/playfair-display/latin-ext-400-italic.css";
import "@fontsource/playfair-display/latin-700-italic.css";
import "@fontsource/playfair-display/latin-ext-700-italic.css";
import "./styles.css";

import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { installActivityCapture } from "./core/diagnostics/capture";
import { installDiagnosticsBridge } from "./services/diagnosticsBridge";
import { installErrorClassifier } from "./core/diagnostics/classifier";
import { installCrashRecorder, installDiagPersistence } from "./core/diagnostics/events";
import { invoke, isShell, shellInvoke } from "./core/shell";
import { readAudit } from "./core/activity";
import { dispatchDomAction } from "./core/actionBus";
import { readDurableFile, writeDurableFile } from "./services/durable";
import { installTestBridge, loadTestHooksWith, registerTestHooks } from "./services/testBridge";
import { registerBuiltInCanvases } from "./shell/canvases";
import { registerToolTableLoader } from "./agent/tools/registry";
import { App } from "./shell/App";
import { registerBuiltInOverlays, registerOverlayDraftGuards } from "./shell/overlayPlugins";
import { openOverlay } from "./shell/overlays";
import { startRouter } from "./router";
import { isPopout } from "./shell/popouts";
import { PopoutRoot } from "./shell/PopoutRoot";
import { registerSystemResources } from "./settings";
import { followGrantedFoldersInAssetScope } from "./files";
import { startAi } from "./ai";
import { startConnections } from "./connections";
import { openSettings } from "./ops/navigate";
import { installDocModel } from "./docs";
import { installDropGuard } from "./shell/dropGuard";
import { installQuitFlush } from "./shell/quitFlush";
import { mcpPinnedApps } from "./shell/PinnedApps";
import { setPinnedAppsSource } from "./shell/seams";
import { openPageStore } from "./store/sharedPageStore";
import { installPageTrash, sweepTrash } from "./store/workspaceTrash";
import { committedLandings, installAgentRuntime } from "./agent";
import { installAgentTools } from "./agent/activity";
import { setLedgerSource } from "./shell/undo";
import { installRetireOnLeave } from "./ops/atlas";
import { installViewSettings } from "./canvas/viewSettings";
import { initMemoryStore, installMemoryTools } from "./memory";
import { flushOverlayDrafts } from "./shell/overlays";
import { installAppActions } from "./shell/appActions";
import { startMcp } from "./mcp";
import { MCP_GALLERY_PLUGIN } from "./shell/overlayPlugins";
import { defineProbeAck, shellModuleLoaded, startScriptBeat, writeBuildLine } from "./shell/startup";

// How long each step's own work takes, for one start-up line once they have run.
const stepTimes: Array<[string, number]> = [];

function step(name: string, run: () => unknown): void {
  const t0 = performance.now();
  try {
    const r = run();
    if (r && typeof (r as Promise<unknown>).catch === "function") {
      (r as Promise<unknown>).catch((e) => console.error(`[halm:startup] ${name} failed:`, e));
    }
  } catch (e) {
    console.error(`[halm:startup] ${name} failed:`, e);
  } finally {
    stepTimes.push([name, performance.now() - t0]);
  }
}

step("diagnostics bridge", installDiagnosticsBridge);
step("crash recorder", installCrashRecorder);
step("error classifier", installErrorClassifier);
step("drop guard", installDropGuard);
step("diagnostics persistence", installDiagPersistence);
step("activity capture", installActivityCapture);
step("build line", writeBuildLine);
if (isShell()) {
  step("probe acknowledgement", defineProbeAck);
  step("shell module", shellModuleLoaded);
}
step("script beat", startScriptBeat);
step("quit flush", installQuitFlush);
step("test bridge", () => {
  registerTestHooks({ shellInvoke, invoke, readAudit, dispatchDomAction, readDurableFile, writeDurableFile });
  // Loaded in test mode only, before the bridge shows.
  loadTestHooksWith(() => import("./ops/testHooks").then((m) => m.installWorkspaceTestHooks()));
  loadTestHooksWith(() => import("./shell/testHooks").then((m) => m.installShellTestHooks()));
  loadTestHooksWith(() => import("./workbook/testHooks").then((m) => m.installWorkbookTestHooks()));
  loadTestHooksWith(() => import("./doc/artifactTools/testHooks").then((m) => m.installArtifactTestHooks()));
  loadTestHooksWith(() => import("./doc/import/testHooks").then((m) => m.installDocioTestHooks()));
  loadTestHooksWith(() => import("./sheets").then((m) => m.installSheetioTestHooks()));
  return installTestBridge();
});
step("agent runtime", () => {
  installAgentRuntime();
  setLedgerSource(committedLandings);
});
step("agent tools", () => {
  installAgentTools(isPopout() ? "popout" : "main");
  // The document export and import tools.
  registerToolTableLoader("doc-io", () => import("./doc/agent/tools").then((m) => m.docIoToolTable));
});
step("canvases", registerBuiltInCanvases);
if (isShell()) step("granted folders in the asset scope", followGrantedFoldersInAssetScope);
if (!isPopout()) {
  step("page trash", installPageTrash);
  step("empty pages left behind", installRetireOnLeave);
  // Off the start-up path: what has been in the Trash for 30 days goes.
  step("trash sweep", () => setTimeout(() => void sweepTrash(), 10000));
}
step("overlays", registerBuiltInOverlays);
step("settings resources", registerSystemResources);
if (!isPopout()) step("AI providers", startAi);
if (!isPopout()) step("app actions", installAppActions);
if (!isPopout())
  step("intent router", () =>
    startRouter({ openActivityLog: () => openOverlay({ instanceId: `ov-log-${Date.now().toString(36)}`, pluginId: "audit.history", state: null, baseFrame: null }) }),
  );
if (!isPopout()) step("connections", () => startConnections({ openSettings: (section) => void openSettings(section) }));
if (!isPopout())
  step("MCP", () => {
    startMcp({
      openSettings: () => void openSettings("mcp"),
      openGallery: () => openOverlay({ instanceId: `ov-mcpapps-${Date.now().toString(36)}`, pluginId: MCP_GALLERY_PLUGIN, state: null, baseFrame: { title: "MCP Apps" } }),
    });
    setPinnedAppsSource(mcpPinnedApps());
  });
step("document model", installDocModel);
step("theme and canvas width", installViewSettings);
step("memory", () => {
  installMemoryTools();
  if (!isPopout()) return initMemoryStore();
});
step("overlay drafts", () => {
  registerOverlayDraftGuards();
  window.addEventListener("pagehide", flushOverlayDrafts);
  document.addEventListener("visibilitychange", () => document.visibilityState === "hidden" && flushOverlayDrafts());
});

// The store's opening is a chain of round trips to the core; started here it
// runs while the first frame is drawn instead of after it. The mount awaits
// the same opening (a failed one is retried there).
if (isShell() && !isPopout()) void openPageStore().catch(() => undefined);

{
  const total = stepTimes.reduce((sum, [, ms]) => sum + ms, 0);
  const slow = stepTimes.filter(([, ms]) => ms >= 2).map(([name, ms]) => `${name} ${Math.round(ms)} ms`);
  console.info(`[halm:startup] page steps: ${Math.round(total)} ms in all${slow.length ? `; ${slow.join(", ")}` : ""}`);
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      {isPopout() ? <PopoutRoot /> : <App />}
    </StrictMode>,
  );
}
