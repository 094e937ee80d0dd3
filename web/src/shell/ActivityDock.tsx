// The agent activity centre in the main window: the chip that opens it, the
// floating panel, and its pop-out window.

import { useAgentActivityCenter, ActivityCenter, setOpen, setExpanded, ACTIVITY_POPOUT_ID } from "../agent/activity";
import { openPopout, raise } from "./popouts";

export async function popOutActivityCenter(): Promise<void> {
  const s = useAgentActivityCenter.getState();
  if (s.isPoppedOut) {
    await raise(ACTIVITY_POPOUT_ID).catch(() => undefined);
    return;
  }
  await openPopout({ instanceId: ACTIVITY_POPOUT_ID, pluginId: ACTIVITY_POPOUT_ID, state: {}, baseFrame: { title: "Agent activity" } }, "Agent activity", {
    width: 520,
    height: 720,
  });
  setOpen(false);
}

/** Opens the centre: raises the pop-out when it is out, else shows the panel expanded. */
export function openActivityCenter(): void {
  if (useAgentActivityCenter.getState().isPoppedOut) {
    void raise(ACTIVITY_POPOUT_ID).catch(() => undefined);
    return;
  }
  setOpen(true);
  setExpanded(true);
}

export function ActivityChip() {
  const running = useAgentActivityCenter((s) => s.agentRunning);
  const count = useAgentActivityCenter((s) => s.agentEvents.length);
  const pending = useAgentActivityCenter((s) => s.pending);
  if (!running && count === 0 && !pending) return null;
  const label = pending ? "Approval needed" : running ? "Agent working" : "Agent activity";
  return (
    <button
      type="button"
      className={`activity-chip${running ? " running" : ""}${pending ? " pending" : ""}`}
      title="Open the agent activity centre"
      onClick={openActivityCenter}
    >
      {label}
    </button>
  );
}

export function ActivityDock() {
  const isOpen = useAgentActivityCenter((s) => s.isOpen);
  const dismissed = useAgentActivityCenter((s) => s.dismissed);
  const poppedOut = useAgentActivityCenter((s) => s.isPoppedOut);
  if (!isOpen || dismissed || poppedOut) return null;
  return (
    <div className="activity-dock">
      <ActivityCenter onPopOut={() => void popOutActivityCenter()} />
    </div>
  );
}
