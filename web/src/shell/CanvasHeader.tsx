// The canvas header: on global canvases, and on every canvas in focus mode.
// The agent chips, activity chip, network pill and theme picker are slots that
// their own parts fill.

import { ActivityChip } from "./ActivityDock";
import { useWorkspaceStore } from "../store/workspaceStore";
import { headerTitle } from "./canvasHeader";
import { FocusButton } from "./FocusButton";
import { HelpButton, HintRow, NextEventChip, surfaceName } from "./HeaderParts";
import { Slot } from "./HeaderSlot";
import { BackForward, ErrorBadge, ModePill, SaveState, ThemeButton, UpdateChip } from "./TopBar";

/** A header slot: what another part registered, else the fallback (or nothing). */
export function CanvasHeader() {
  const page = useWorkspaceStore((s) => s.packs[s.currentPackId]);
  const kind = page?.canvasType ?? "doc";
  const name = surfaceName(kind);
  const title = headerTitle(name, page?.title, kind);
  return (
    <>
      <header className="canvas-header topbar" data-canvas-kind={kind}>
        <div className="left">
          <BackForward />
          <span className="surface-name">{name}</span>
          {title && <span className="page-title">{title}</span>}
          <HelpButton />
          <Slot name="agent-chips" />
          <NextEventChip />
          <Slot name="activity-chip" fallback={ActivityChip} />
        </div>
        <div className="right">
          <SaveState />
          <UpdateChip />
          <ErrorBadge />
          <Slot name="network-pill" fallback={ModePill} />
          <FocusButton />
          <Slot name="theme" fallback={ThemeButton} />
        </div>
      </header>
      <HintRow kind={kind} />
    </>
  );
}
