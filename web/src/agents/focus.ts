// Which agent the agents canvas shows when it is opened on one (an agent just
// created from the prompt, one held in a rail), or whether it opens on its
// new-agent form. The request waits here because the canvas may not be mounted
// yet; the canvas takes it once, so a later visit keeps whatever the user picked.

import { create } from "zustand";
import { acted, noop, onDomAction } from "../core/actionBus";

export const FOCUS_AGENT_EVENT = "halm:agent-canvas-focus-agent";

export const useAgentFocus = create<{ id: string | null; newForm: boolean; seq: number }>()(() => ({ id: null, newForm: false, seq: 0 }));

export const focusAgentOnCanvas = (id: string) => useAgentFocus.setState((s) => ({ id, newForm: false, seq: s.seq + 1 }));

/** Asks the canvas to open on its new-agent form. */
export const focusNewAgentForm = () => useAgentFocus.setState((s) => ({ id: null, newForm: true, seq: s.seq + 1 }));

/** The waiting request, cleared as it is read; null when there is none. */
export function takeAgentFocus(): { id: string } | { newForm: true } | null {
  const { id, newForm } = useAgentFocus.getState();
  if (!id && !newForm) return null;
  useAgentFocus.setState({ id: null, newForm: false });
  return newForm ? { newForm: true } : { id: id! };
}

/** The page event other canvases raise to show an agent. */
export const listenForAgentFocus = () =>
  onDomAction<{ id?: unknown }>(FOCUS_AGENT_EVENT, (ev) => {
    if (typeof ev.detail?.id !== "string" || !ev.detail.id) return noop("no agent named");
    focusAgentOnCanvas(ev.detail.id);
    return acted("showing the agent");
  });
