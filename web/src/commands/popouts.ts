// Popout windows of the view overlays.

import { invoke } from "../core/shell";

export interface PopOverlayArgs {
  instanceId: string;
  label: string;
  payload: string;
  title: string | null;
  width: number | null;
  height: number | null;
}
export const popOverlay = (a: PopOverlayArgs) => invoke<null>("pop_overlay", { ...a });
export const raisePopout = (viewId: string) => invoke<null>("raise_popout", { viewId });
export const fitPopout = (viewId: string, width: number, height: number) =>
  invoke<null>("fit_popout", { viewId, width, height });
export const closePopout = (viewId: string) => invoke<null>("close_popout", { viewId });
export const listPopouts = () => invoke<string[]>("list_popouts");
