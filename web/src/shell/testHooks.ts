// What the shell offers the test bridge: popouts, view history and updates.

import { registerSnapshotPart, registerTestHandler, registerTestHooks } from "../services/testBridge";
import { checkForUpdates, installUpdate, useUpdateStore } from "../settings";
import { useViewHistory, historyStep } from "./navigation";
import { openSurface } from "../ops/navigate";
import { openPopout, raise } from "./popouts";
import { useOverlayStack } from "./overlays";
import { installDocTestHooks } from "../doc/testHooks";

export function installShellTestHooks(): void {
  installDocTestHooks();
  registerSnapshotPart("overlays", () => ({ overlays: useOverlayStack.getState().stack.map((o) => ({ pluginId: o.pluginId })) }));
  registerTestHandler("test:overlay:close", () => useOverlayStack.setState({ stack: [] }));
  registerTestHooks({
    openPopout: (instanceId: string, pluginId: string, state: unknown, title?: string) => openPopout({ instanceId, pluginId, state, baseFrame: { title } }, title),
    raisePopout: (instanceId: string) => raise(instanceId),
    openSurface: (kind: string) => openSurface(kind),
    historyStep: (by: -1 | 1) => historyStep(by),
    viewHistory: () => useViewHistory.getState(),
    checkForUpdates: () => checkForUpdates(true),
    installUpdate: () => installUpdate(),
    updateState: () => {
      const { phase, version, error, downloadUrl } = useUpdateStore.getState();
      return { phase, version, error, downloadUrl };
    },
  });
}
