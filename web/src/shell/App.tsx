// The application view of the main window.

import { useEffect } from "react";
import { ActivityDock } from "./ActivityDock";
import { isGlobalApp } from "../store/schema";
import { useWorkspaceStore } from "../store/workspaceStore";
import { installAutoUpdateCheck } from "../settings";
import "./layers.css";
import { AppsRail } from "./AppsRail";
import { bootWorkspace } from "./boot";
import { CanvasHeader } from "./CanvasHeader";
import { loadFocusBlock } from "./focusBlock";
import { CanvasViewport } from "./CanvasViewport";
import { Banners } from "./Banners";
import { GlobalLayers } from "./GlobalLayers";
import { installLowPowerMode, useLayers } from "./layers";
import { LeftPanel } from "./LeftPanel";
import { OverlayHost } from "./OverlayHost";
import { installShortcuts } from "./shortcuts";
import { installTooltips } from "./tooltips";
import { installLinkRouting, installViewportGuard, writePlatformLine } from "./guards";
import { installNavigationEvents, installViewHistory } from "./navigation";
import { PageRail } from "./PageRail";
import { ToastHost } from "./ToastHost";
import { TopBar } from "./TopBar";
import { clearUndoHistory, installUndo } from "./undo";
import { onWorkspaceSwitch } from "../ops/workspaceOps";
import { installPromptLane, PromptBar, setHistoryCommandHandler } from "../prompt";
import { promptHistoryCommand } from "./promptHistory";
import { wirePromptRouter } from "./promptRouting";

export function App() {
  useEffect(() => {
    void writePlatformLine();
    loadFocusBlock();
    const offs = [
      installNavigationEvents(),
      installViewHistory(),
      installUndo(),
      installShortcuts(),
      installTooltips(),
      installLinkRouting(),
      installViewportGuard(),
      installLowPowerMode(),
      installAutoUpdateCheck(),
      onWorkspaceSwitch(clearUndoHistory),
      installPromptLane({ mainWindow: true }),
      wirePromptRouter(),
    ];
    setHistoryCommandHandler(promptHistoryCommand);
    void bootWorkspace();
    return () => offs.forEach((o) => o());
  }, []);
  const kind = useWorkspaceStore((s) => s.packs[s.currentPackId]?.canvasType ?? "doc");
  const focusMode = useLayers((s) => s.focusMode);
  const global = isGlobalApp(kind) || kind === "home";
  const reviewing = useLayers((s) => s.reviewMode);
  return (
    <div className={focusMode ? "app focus" : "app"}>
      {!focusMode && <AppsRail />}
      {!global && <LeftPanel />}
      {(kind === "playground" || !global) && !focusMode && <PageRail />}
      <main className="main">
        {global || focusMode ? <CanvasHeader /> : <TopBar />}
        <CanvasViewport />
        {kind !== "agent" && <PromptBar readOnly={reviewing && !global} />}
        <Banners />
      </main>
      <OverlayHost />
      <GlobalLayers />
      <ActivityDock />
      <ToastHost />
    </div>
  );
}
