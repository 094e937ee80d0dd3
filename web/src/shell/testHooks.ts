// What the shell offers the test bridge: popouts, view history and updates.

import { registerSnapshotPart, registerTestHandler, registerTestHooks } from "../services/testBridge";
import { activeCanvas } from "../canvas/active";
import { canvasFor } from "../canvas/registry";
import { checkForUpdates, installUpdate, useUpdateStore } from "../settings";
import { useViewHistory, historyStep } from "./navigation";
import { openSurface } from "../ops/navigate";
import { openPopout, raise } from "./popouts";
import { useOverlayStack } from "./overlays";

export function installShellTestHooks(): void {
  registerSnapshotPart("overlays", () => ({ overlays: useOverlayStack.getState().stack.map((o) => ({ pluginId: o.pluginId })) }));
  registerTestHandler("test:overlay:close", () => useOverlayStack.setState({ stack: [] }));
  registerTestHooks({
    openPopout: (instanceId: string, pluginId: string, state: unknown, title?: string) => openPopout({ instanceId, pluginId, state, baseFrame: { title } }, title),
    raisePopout: (instanceId: string) => raise(instanceId),
    openSurface: (kind: string) => openSurface(kind),
    historyStep: (by: -1 | 1) => historyStep(by),
    // What the prompt runner does with an answer: the canvas on screen takes it.
    acceptCanvasAnswer: (answer: string) => {
      const a = activeCanvas();
      const kind = a ? canvasFor(a.kind) : undefined;
      if (!a || !kind?.accept) return false;
      kind.accept(a.handle, answer);
      return true;
    },
    viewHistory: () => useViewHistory.getState(),
    checkForUpdates: () => checkForUpdates(true),
    installUpdate: () => installUpdate(),
    updateState: () => {
      const { phase, version, error, downloadUrl } = useUpdateStore.getState();
      return { phase, version, error, downloadUrl };
    },
  });
}
