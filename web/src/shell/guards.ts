// Main-window services of the application view: the platform line, link
// routing to the system browser, and the viewport guard.

import { platformEnv } from "../commands/app";
import { openExternalOrReport } from "../connections";
import { windowInnerSize } from "../commands/plugins";
import { isShell } from "../core/shell";

export async function writePlatformLine(): Promise<void> {
  if (!isShell()) return;
  try {
    const p = await platformEnv();
    console.info(`[platform] os=${p.os} display-server=${p.displayServer} x11-available=${p.x11Available} GDK_BACKEND=${p.gdkBackend ?? "<unset>"}`);
  } catch {
    // no line
  }
}

/** Clicks on http(s) links open in the system browser, unless marked internal. */
export function installLinkRouting(): () => void {
  const on = (ev: MouseEvent) => {
    const a = (ev.target as Element | null)?.closest?.("a[href]") as HTMLAnchorElement | null;
    if (!a) return;
    const href = a.getAttribute("href") ?? "";
    if (!/^https?:\/\//i.test(href) || a.dataset.internal === "true") return;
    ev.preventDefault();
    ev.stopPropagation();
    void openExternalOrReport(href);
  };
  document.addEventListener("click", on, true);
  return () => document.removeEventListener("click", on, true);
}

/** A mismatch between the page's size and the window's that needs a re-layout, or null. */
export function staleViewport(dom: { w: number; h: number }, native: { w: number; h: number }): boolean {
  return Math.abs(dom.w - native.w) > 8 || Math.abs(dom.h - native.h) > 48;
}

/** Every 15 s, on focus and when visible: a page whose size lags the window's is logged and laid out again. */
export function installViewportGuard(): () => void {
  if (!isShell()) return () => {};
  let running = false;
  let lastKey = "";
  const check = async () => {
    if (running) return;
    running = true;
    try {
      const native = await windowInnerSize();
      const ratio = window.devicePixelRatio || 1;
      const n = { w: Math.round(native.width / ratio), h: Math.round(native.height / ratio) };
      const dom = { w: window.innerWidth, h: window.innerHeight };
      if (!staleViewport(dom, n)) {
        lastKey = "";
        return;
      }
      const key = `${dom.w - n.w}:${dom.h - n.h}:${n.w}x${n.h}`;
      if (key !== lastKey) {
        lastKey = key;
        console.warn(`[viewport-guard] stale viewport: dom=${dom.w}x${dom.h} native=${n.w}x${n.h} — forcing re-layout`);
      }
      // The window's size is not the page's to set: what lays itself out from
      // the window's size measures again.
      window.dispatchEvent(new Event("resize"));
    } catch {
      // ignored
    } finally {
      running = false;
    }
  };
  const t = setInterval(() => void check(), 15000);
  const onFocus = () => void check();
  const onVis = () => document.visibilityState === "visible" && void check();
  window.addEventListener("focus", onFocus);
  document.addEventListener("visibilitychange", onVis);
  return () => {
    clearInterval(t);
    window.removeEventListener("focus", onFocus);
    document.removeEventListener("visibilitychange", onVis);
  };
}
