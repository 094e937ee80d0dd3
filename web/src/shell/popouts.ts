// Popout windows: opening a view instance in its own window, and the page
// start of such a window (payload, updates from the main window, auto-fit).

import { emitTo } from "../commands/plugins";
import { fitPopout, popOverlay, raisePopout } from "../commands/popouts";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { errorText, isShell } from "../core/shell";
import { sessionGet } from "../core/storage/local";
import { KEYS } from "../core/storage/registry";
import type { OverlayInstance } from "./overlays";

const log = areaLogger("popout");

export function isPopout(): boolean {
  try {
    return new URLSearchParams(window.location.search).has("popout");
  } catch {
    return false;
  }
}

export function popoutId(): string | null {
  try {
    return new URLSearchParams(window.location.search).get("popout");
  } catch {
    return null;
  }
}

/** "popout-" and the instance id with every "." and "-" made "_". */
export const popoutLabel = (instanceId: string) => `popout-${instanceId.replace(/[.-]/g, "_")}`;

export interface PopoutPayload {
  pluginId: string;
  state: unknown;
  baseFrame: { title?: string } | null;
}

export async function openPopout(o: OverlayInstance, title?: string, size?: { width: number; height: number }): Promise<void> {
  if (!isShell()) {
    console.warn("[popout] popping out is a no-op in web mode");
    return;
  }
  const frame = (o.baseFrame ?? null) as { title?: string } | null;
  const t = (title ?? frame?.title ?? "").trim();
  const payload: PopoutPayload = { pluginId: o.pluginId, state: o.state, baseFrame: frame };
  await popOverlay({
    instanceId: o.instanceId,
    label: popoutLabel(o.instanceId),
    payload: JSON.stringify(payload),
    title: t || null,
    width: size?.width ?? null,
    height: size?.height ?? null,
  });
}

export const raise = (instanceId: string) => raisePopout(popoutLabel(instanceId));

/** Sends a state patch to one popout window. */
export const sendPopoutUpdate = (label: string, patch: Record<string, unknown>) => emitTo(label, "halm:popout-update", patch);

export function readPopoutPayload(): PopoutPayload | null {
  const raw = sessionGet(KEYS.popoutPayload);
  if (!raw) {
    log.warn("no payload found in sessionStorage");
    return null;
  }
  try {
    return JSON.parse(raw) as PopoutPayload;
  } catch {
    log.warn("no payload found in sessionStorage");
    return null;
  }
}

/** The size a popout should grow to, or null when its content fits (24 px slack, 32 px hysteresis). */
export function fitTarget(
  client: { w: number; h: number },
  overflow: { x: number; y: number },
  largest: { w: number; h: number },
): { w: number; h: number } | null {
  if (overflow.x < 24 && overflow.y < 24) return null;
  const want = { w: Math.ceil(client.w + overflow.x), h: Math.ceil(client.h + overflow.y) };
  if (want.w - largest.w <= 32 && want.h - largest.h <= 32) return null;
  return { w: Math.max(largest.w, want.w), h: Math.max(largest.h, want.h) };
}

function measureOverflow(): { x: number; y: number } {
  let x = 0;
  let y = 0;
  const vw = document.documentElement.clientWidth;
  const vh = document.documentElement.clientHeight;
  for (const el of Array.from(document.querySelectorAll("body *"))) {
    const r = (el as HTMLElement).getBoundingClientRect();
    x = Math.max(x, r.right - vw, (el as HTMLElement).scrollWidth - (el as HTMLElement).clientWidth);
    y = Math.max(y, r.bottom - vh, (el as HTMLElement).scrollHeight - (el as HTMLElement).clientHeight);
  }
  return { x: Math.max(0, x), y: Math.max(0, y) };
}

/** Grows the popout window to its content at 250, 900 and 1600 ms after mount. */
export function scheduleAutoFit(label: string, skip: () => boolean): () => void {
  let largest = { w: document.documentElement.clientWidth, h: document.documentElement.clientHeight };
  const timers = [250, 900, 1600].map((ms) =>
    setTimeout(() => {
      if (skip()) return;
      const t = fitTarget({ w: document.documentElement.clientWidth, h: document.documentElement.clientHeight }, measureOverflow(), largest);
      if (!t) return;
      largest = t;
      fitPopout(label, t.w, t.h).catch((e) => console.warn("[popout] fit_popout failed:", errorText(e)));
    }, ms),
  );
  return () => timers.forEach(clearTimeout);
}
