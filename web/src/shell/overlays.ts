// Overlay plug-ins: views that open over the canvas (or in a popout window).

import type { ComponentType } from "react";
import { create } from "zustand";

export interface OverlayProps {
  state: unknown;
  close(): void;
}

export interface OverlayPlugin {
  id: string;
  title: string;
  component: ComponentType<OverlayProps>;
  /** The live-view plug-in takes state patches from the main window. */
  liveView?: boolean;
}

const plugins = new Map<string, OverlayPlugin>();
export const registerOverlayPlugin = (p: OverlayPlugin) => void plugins.set(p.id, p);
export const overlayPlugin = (id: string) => plugins.get(id);

export interface OverlayInstance {
  instanceId: string;
  pluginId: string;
  state: unknown;
  baseFrame: unknown;
}

interface OverlayStack {
  stack: OverlayInstance[];
}

export const useOverlayStack = create<OverlayStack>()(() => ({ stack: [] }));

export function openOverlay(o: OverlayInstance): void {
  useOverlayStack.setState((s) => ({ stack: [...s.stack, o] }));
}

export function closeOverlay(instanceId: string): void {
  useOverlayStack.setState((s) => ({ stack: s.stack.filter((o) => o.instanceId !== instanceId) }));
}

export function patchTopOverlay(patch: Record<string, unknown>): boolean {
  const s = useOverlayStack.getState().stack;
  const top = s[s.length - 1];
  if (!top || !overlayPlugin(top.pluginId)?.liveView || !patch || typeof patch !== "object") return false;
  useOverlayStack.setState({ stack: [...s.slice(0, -1), { ...top, state: { ...(top.state as object), ...patch } }] });
  return true;
}
