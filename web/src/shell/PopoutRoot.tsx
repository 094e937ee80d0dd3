// A popout window: the payload's overlay plug-in, alone; the window closes
// itself when its overlay stack empties.

import { useEffect, useState } from "react";
import { ActivityCenter, ACTIVITY_POPOUT_ID, broadcastPort, eventPort, setCardAnswers, startPopoutMirror } from "../agent/activity";
import { windowClose } from "../commands/plugins";
import { scopedListen } from "../core/shell";
import { overlayPlugin, patchTopOverlay, useOverlayStack } from "./overlays";
import { popoutId, popoutLabel, readPopoutPayload, scheduleAutoFit } from "./popouts";
import { ToastHost } from "./ToastHost";
import { areaLogger } from "../core/diagnostics/areaLogger";

const log = areaLogger("popout");

/** The agent activity centre as the whole window, mirrored from the main window. */
function ActivityPopout() {
  useEffect(() => {
    const port = broadcastPort() ?? eventPort("main");
    const mirror = startPopoutMirror(port);
    const before = setCardAnswers(mirror.answers);
    window.addEventListener("pagehide", mirror.stop);
    log.info("opened the agent activity centre");
    return () => {
      window.removeEventListener("pagehide", mirror.stop);
      mirror.stop();
      setCardAnswers(before);
    };
  }, []);
  return (
    <div className="popout" data-popout={ACTIVITY_POPOUT_ID}>
      <ActivityCenter fullWindow />
      <ToastHost />
    </div>
  );
}

export function PopoutRoot() {
  return popoutId() === ACTIVITY_POPOUT_ID ? <ActivityPopout /> : <OverlayPopout />;
}

function OverlayPopout() {
  const stack = useOverlayStack((s) => s.stack);
  const [opened, setOpened] = useState(false);
  const id = popoutId() ?? "";
  useEffect(() => {
    const p = readPopoutPayload();
    if (p) {
      let shown = "";
      try {
        shown = JSON.stringify(p.state).slice(0, 200);
      } catch {
        shown = "(state)";
      }
      log.info(`opened ${p.pluginId} ${shown}`);
      useOverlayStack.setState({ stack: [{ instanceId: id, pluginId: p.pluginId, state: p.state, baseFrame: p.baseFrame }] });
      setOpened(true);
    }
    const off = scopedListen<Record<string, unknown>>("halm:popout-update", ({ payload }) => {
      patchTopOverlay(payload);
    });
    const stopFit = scheduleAutoFit(popoutLabel(id), () => {
      const s = useOverlayStack.getState().stack;
      return !!s.length && !!overlayPlugin(s[s.length - 1].pluginId)?.liveView;
    });
    return () => {
      off();
      stopFit();
    };
  }, [id]);
  useEffect(() => {
    if (opened && stack.length === 0) void windowClose();
  }, [opened, stack.length]);
  const top = stack[stack.length - 1];
  const plugin = top ? overlayPlugin(top.pluginId) : undefined;
  return (
    <div className="popout" data-popout={id} data-plugin={top?.pluginId ?? ""}>
      {plugin && top ? (
        <>
          <header className="popout-head">
            <strong>{plugin.title}</strong>
            <button type="button" className="icon" aria-label="Close" onClick={() => useOverlayStack.setState({ stack: stack.slice(0, -1) })}>
              ×
            </button>
          </header>
          <plugin.component state={top.state} close={() => useOverlayStack.setState({ stack: stack.slice(0, -1) })} />
        </>
      ) : null}
      <ToastHost />
    </div>
  );
}
