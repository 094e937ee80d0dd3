// Overlay plug-ins: views that open over the canvas (or in a popout window).

import type { ComponentType } from "react";
import { create } from "zustand";

import type { AwaitingOverlay, OverlayAccept } from "../actions/bind";
import { clearDraft, getDraft, isDraftWorthSaving, listDrafts, mayDropAfterSave, registerDraftPredicate, saveDraft } from "../actions/drafts";
import { getPlugin, registerPlugin } from "../actions/registry";
import type { DraftsSource } from "../home";

export interface OverlayProps {
  state: unknown;
  close(): void;
  /** A review card says it awaits acceptance, and how to confirm it; null when it no longer does. */
  awaitAccept?(a: OverlayAccept | null): void;
  /** A view that holds its fields itself puts what was typed back into its state (the draft it leaves). */
  keep?(patch: Record<string, unknown>): void;
}

export interface OverlayPlugin {
  id: string;
  title: string;
  component: ComponentType<OverlayProps>;
  /** The live-view plug-in takes state patches from the main window. */
  liveView?: boolean;
}

const plugins = new Map<string, OverlayPlugin>();
/** An overlay is also a plug-in of the application: the catalogue, Home's drafts and the router see it. */
export function registerOverlayPlugin(p: OverlayPlugin): void {
  plugins.set(p.id, p);
  registerPlugin({ id: p.id, label: p.title, mode: "overlay", uiMode: p.liveView ? "viewer" : "filler", component: p.component });
}
export const overlayPlugin = (id: string) => plugins.get(id);

/**
 * How an overlay keeps a draft. `worth` says whether a state is worth keeping.
 * A view that holds its fields outside the overlay's state gives them with
 * `live`, takes a kept draft back with `restore` (instead of a plain reopen)
 * and lets go of them with `leave` once its overlay closed.
 */
interface OverlayDraftHooks {
  worth: (state: unknown) => boolean;
  live?: () => unknown;
  restore?: (state: unknown) => void;
  leave?: () => void;
}
const draftHooks = new Map<string, OverlayDraftHooks>();
export function keepOverlayDrafts(pluginId: string, hooks: OverlayDraftHooks): void {
  draftHooks.set(pluginId, hooks);
  registerDraftPredicate(pluginId, hooks.worth);
}
/** The state a draft of this overlay keeps: the view's own fields when it holds them. */
const keptState = (o: OverlayInstance): unknown => draftHooks.get(o.pluginId)?.live?.() ?? o.state;

export interface OverlaySize {
  width: number;
  height: number;
}

export interface OverlayInstance {
  instanceId: string;
  pluginId: string;
  state: unknown;
  baseFrame: unknown;
  openedAt?: number;
  /** Opening the same plug-in with the same key replaces that entry. */
  key?: string | null;
  size?: OverlaySize | null;
  /** The prompt run the overlay was opened for. */
  runId?: string | null;
  /** Set by a shown review card: it awaits acceptance, and this confirms it. */
  accept?: OverlayAccept | null;
}

/** More than this many overlays and the oldest that can go are dropped. */
export const MAX_OVERLAYS = 5;

interface OverlayStack {
  stack: OverlayInstance[];
}

/** The one overlay store: the main window's stack, a pop-out's single entry and the test hooks. */
export const useOverlayStack = create<OverlayStack>()(() => ({ stack: [] }));

let counter = 0;
export const newInstanceId = () => `ov-${++counter}-${Date.now().toString(36)}`;

/** A morphview query's overlays are told apart by what they show. */
function defaultKey(pluginId: string, state: unknown): string | null {
  if (pluginId !== MORPHVIEW_PLUGIN || !state || typeof state !== "object") return null;
  const q = ((state as { query?: unknown }).query ?? state) as { tool?: string; render?: string; label?: string };
  return `${q.tool ?? q.render ?? ""}:${q.label ?? ""}`;
}
export const MORPHVIEW_PLUGIN = "morphview";

/** Drops the oldest overlays that may go until the cap holds; one whose draft cannot be kept stays. */
function capped(stack: OverlayInstance[]): OverlayInstance[] {
  const out = [...stack];
  for (let i = 0; out.length > MAX_OVERLAYS && i < out.length - 1; ) {
    const o = out[i]!;
    if (mayDropAfterSave(o.pluginId, keptState(o), o.baseFrame)) {
      out.splice(i, 1);
      draftHooks.get(o.pluginId)?.leave?.();
    } else i++;
  }
  return out;
}

export function openOverlayFor(
  pluginId: string,
  state: unknown,
  baseFrame: unknown,
  opts: { key?: string | null; runId?: string | null } = {},
): string {
  const instanceId = newInstanceId();
  openOverlay({ instanceId, pluginId, state, baseFrame, key: opts.key ?? defaultKey(pluginId, state), runId: opts.runId ?? null });
  return instanceId;
}

export function openOverlay(o: OverlayInstance): void {
  const entry: OverlayInstance = { openedAt: Date.now(), key: null, size: null, runId: null, ...o };
  useOverlayStack.setState((s) => {
    const same =
      entry.key != null ? s.stack.find((x) => x.pluginId === entry.pluginId && x.key === entry.key) : undefined;
    if (same) {
      return { stack: [...s.stack.filter((x) => x !== same), { ...entry, size: entry.size ?? same.size ?? null }] };
    }
    return { stack: capped([...s.stack, entry]) };
  });
}

export const getTopOverlay = (): OverlayInstance | undefined => {
  const s = useOverlayStack.getState().stack;
  return s[s.length - 1];
};

/**
 * Closes an overlay (the top one by default). A state worth keeping is saved
 * as a draft first; when that fails the overlay stays open and this answers false.
 */
export function closeOverlay(instanceId?: string, opts: { saveDraft?: boolean } = {}): boolean {
  const stack = useOverlayStack.getState().stack;
  const o = instanceId === undefined ? stack[stack.length - 1] : stack.find((x) => x.instanceId === instanceId);
  if (!o) return false;
  if ((opts.saveDraft ?? true) && !mayDropAfterSave(o.pluginId, keptState(o), o.baseFrame)) return false;
  useOverlayStack.setState((s) => ({ stack: s.stack.filter((x) => x.instanceId !== o.instanceId) }));
  if (!useOverlayStack.getState().stack.some((x) => x.pluginId === o.pluginId)) draftHooks.get(o.pluginId)?.leave?.();
  return true;
}

export const closeAllOverlays = () => useOverlayStack.setState({ stack: [] });

function update(instanceId: string, f: (o: OverlayInstance) => OverlayInstance): void {
  useOverlayStack.setState((s) => ({ stack: s.stack.map((o) => (o.instanceId === instanceId ? f(o) : o)) }));
}

export const patchOverlayState = (instanceId: string, patch: Record<string, unknown>) =>
  update(instanceId, (o) => ({ ...o, state: { ...(o.state as object), ...patch } }));

export const setOverlayAccept = (instanceId: string, accept: OverlayAccept | null) => update(instanceId, (o) => ({ ...o, accept }));

/** The top overlay awaiting acceptance, for the prompt bar. */
export const topAwaitingOverlay: AwaitingOverlay = {
  top: () => getTopOverlay()?.accept ?? null,
  close: () => {
    const top = getTopOverlay();
    if (top?.accept) closeOverlay(top.instanceId);
  },
  subscribe: (f) => useOverlayStack.subscribe(f),
};

/** null clears the size back to the plug-in's own. */
export const resizeOverlay = (instanceId: string, size: OverlaySize | null) => update(instanceId, (o) => ({ ...o, size }));

/** At page hide: every open overlay worth keeping leaves a draft. */
export function flushOverlayDrafts(): void {
  for (const o of useOverlayStack.getState().stack) {
    const state = keptState(o);
    if (isDraftWorthSaving(o.pluginId, state)) saveDraft(o.pluginId, state, o.baseFrame);
  }
}

export function patchTopOverlay(patch: Record<string, unknown>): boolean {
  const s = useOverlayStack.getState().stack;
  const top = s[s.length - 1];
  if (!top || !overlayPlugin(top.pluginId)?.liveView || !patch || typeof patch !== "object") return false;
  useOverlayStack.setState({ stack: [...s.slice(0, -1), { ...top, state: { ...(top.state as object), ...patch } }] });
  return true;
}

/** The saved drafts as Home's Continue card lists them; reopening takes a draft off the list. */
export const overlayDraftsSource: DraftsSource = {
  list: () =>
    listDrafts().map((d) => ({
      id: d.pluginId,
      plugin: getPlugin(d.pluginId)?.label ?? overlayPlugin(d.pluginId)?.title ?? d.pluginId,
      icon: getPlugin(d.pluginId)?.icon,
      savedAt: d.savedAt,
    })),
  reopen(id) {
    const d = getDraft(id);
    if (!d) return;
    clearDraft(id);
    const restore = draftHooks.get(id)?.restore;
    if (restore) restore(d.state);
    else openOverlayFor(id, d.state, d.baseFrame);
  },
};
