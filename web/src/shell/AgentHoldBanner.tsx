// The banner over a page an agent is writing: the page takes no typing,
// paste or drop until the run stops, and "Take over" stops it.

import type { ReactNode } from "react";
import { takeOver, useHolds } from "../agent";

export function useAgentHold(pageId: string) {
  return useHolds((s) => s.holds[pageId]);
}

export function AgentHoldBanner({ pageId }: { pageId: string }) {
  const hold = useAgentHold(pageId);
  if (!hold) return null;
  return (
    <div className="banner agent-hold" role="status" data-agent-hold={pageId}>
      <span>An agent is writing this page — stop the run to edit.</span>
      <button type="button" disabled={hold.stopping} onClick={() => void takeOver(pageId)}>
        {hold.stopping ? "Stopping…" : "Take over"}
      </button>
    </div>
  );
}

const refuse = (e: { preventDefault(): void; stopPropagation(): void }) => {
  e.preventDefault();
  e.stopPropagation();
};

/** Keeps typing, paste and drop out of a held page. */
export function HeldPageGuard({ pageId, children }: { pageId: string; children: ReactNode }) {
  const held = !!useAgentHold(pageId);
  if (!held) return <>{children}</>;
  return (
    <div
      className="held-page"
      data-held-page={pageId}
      onBeforeInputCapture={refuse}
      onKeyDownCapture={(e) => {
        if (e.metaKey || e.ctrlKey ? e.key.toLowerCase() === "v" || e.key.toLowerCase() === "x" : e.key.length === 1 || e.key === "Backspace" || e.key === "Delete" || e.key === "Enter") refuse(e);
      }}
      onPasteCapture={refuse}
      onCutCapture={refuse}
      onDropCapture={refuse}
      onDragOverCapture={refuse}
    >
      {children}
    </div>
  );
}
