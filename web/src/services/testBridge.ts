// The page's test bridge: a test driver sends "test:<topic>" core events, the
// page acts on its own stores and answers with a snapshot of its visible
// state (`test_set_state`). Installed only when the core runs in test mode
// (the core refuses its test commands otherwise; the page asks it once).

import { testSetState, testWritePng } from "../commands/app";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { isShell, listen } from "../core/shell";

const log = areaLogger("halm:bridge");

export type Snapshot = Record<string, unknown>;
export type SnapshotPart = () => Snapshot;
export type TestHandler = (payload: Record<string, unknown>) => void | Promise<void>;

const parts = new Map<string, SnapshotPart>();
const hooks: Record<string, unknown> = {};
const handlers = new Map<string, TestHandler>();
let active = false;
let mutated = false;
let lastSnapshot: Snapshot | null = null;
const onActive: (() => void)[] = [];
const hookLoaders: (() => Promise<unknown>)[] = [];
// Set once the bridge has decided: later loaders run at once (test mode) or never.
let hooksDecided = false;

/** Adds fields to every snapshot (the workspace, the shell and the canvases each add theirs). */
export function registerSnapshotPart(name: string, part: SnapshotPart): void {
  parts.set(name, part);
}

/** Functions an end-to-end driver may call directly; exposed only in test mode. */
export function registerTestHooks(h: Record<string, unknown>): void {
  Object.assign(hooks, h);
  // A feature that loads after the bridge is up adds its hooks to the live bridge.
  const live = (window as unknown as { __halmTest?: Record<string, unknown> }).__halmTest;
  if (active && live) Object.assign(live, h);
}

/**
 * Test hooks that stay out of the start-up chunk: loaded only in test mode,
 * and all of them before the bridge shows, so a driver that sees the bridge
 * sees every hook.
 */
export function loadTestHooksWith(load: () => Promise<unknown>): void {
  if (!hooksDecided) hookLoaders.push(load);
  else if (active) load().catch((e) => console.error("[halm:bridge] test hooks failed to load:", e));
}

/** Handles one test event; the page sends a fresh snapshot after it. */
export function registerTestHandler(event: string, handler: TestHandler): void {
  handlers.set(event, handler);
  if (active) attach(event);
}

export function isTestBridgeActive(): boolean {
  return active;
}

/** Runs `fn` once the bridge is installed (at once when it already is); never outside test mode. */
export function whenTestBridgeActive(fn: () => void): void {
  if (active) fn();
  else onActive.push(fn);
}

/** The last snapshot sent (for drivers that read the page directly). */
export function lastTestSnapshot(): Snapshot | null {
  return lastSnapshot;
}

export function buildSnapshot(): Snapshot {
  const s: Snapshot = {};
  for (const [name, part] of parts) {
    try {
      Object.assign(s, part());
    } catch (e) {
      log.warn(`snapshot part ${name} failed:`, e);
    }
  }
  s.viewport = { w: window.innerWidth, h: window.innerHeight };
  s.timestamp = Date.now();
  return s;
}

export async function sendSnapshot(): Promise<void> {
  if (!active) return;
  const state = buildSnapshot();
  lastSnapshot = state;
  try {
    await testSetState(state);
  } catch {
    // ignored
  }
}

const attached = new Set<string>();
function attach(event: string): void {
  if (attached.has(event)) return;
  attached.add(event);
  void listen<Record<string, unknown>>(event, ({ payload }) => {
    const h = handlers.get(event);
    if (!h) return;
    if (event !== "test:state:refresh" && event !== "test:screenshot:dom") mutated = true;
    void (async () => {
      try {
        await h(payload && typeof payload === "object" ? payload : {});
      } catch (e) {
        log.warn(`${event} failed:`, e);
      }
      await sendSnapshot();
    })();
  });
}

/** After the first mutating test event, snapshots also follow store changes. */
export function snapshotSoon(delays: number[] = [0]): void {
  if (!active || !mutated) return;
  for (const d of delays) setTimeout(() => void sendSnapshot(), d);
}

function clickByText(sel?: unknown, text?: unknown): boolean {
  if (typeof sel === "string" && sel) {
    const el = document.querySelector(sel) as HTMLElement | null;
    if (el) {
      el.click();
      return true;
    }
  }
  if (typeof text !== "string" || !text) return false;
  const want = text.toLowerCase();
  const all = Array.from(document.querySelectorAll<HTMLElement>("button, [role=button], a, [title], [aria-label]"));
  const matches = all.filter((el) =>
    [el.textContent, el.getAttribute("title"), el.getAttribute("aria-label")].some((t) => t?.toLowerCase().includes(want)),
  );
  const pick = matches.find((el) => el.closest("[role=dialog]")) ?? matches[0];
  pick?.click();
  return !!pick;
}

export const DOM_SHOT_TIMEOUT_MS = 4000;

/** Races a promise against a time limit; the loser's rejection names the limit. */
export function withTimeout<T>(p: Promise<T>, ms: number, what: string): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const t = setTimeout(() => reject(new Error(`${what} timed out after ${ms}ms`)), ms);
    p.then(
      (v) => {
        clearTimeout(t);
        resolve(v);
      },
      (e) => {
        clearTimeout(t);
        reject(e);
      },
    );
  });
}

/** Renders the page (no frames, fonts skipped, pixel ratio 1) and writes it through the core. */
export async function screenshotDom(outPath: string): Promise<void> {
  try {
    const { toPng } = await import("html-to-image");
    const dataUrl = await withTimeout(
      toPng(document.body, {
        pixelRatio: 1,
        skipFonts: true,
        filter: (n) => !(n instanceof HTMLIFrameElement),
        backgroundColor: getComputedStyle(document.body).backgroundColor || "#ffffff",
      }),
      DOM_SHOT_TIMEOUT_MS,
      "toPng",
    );
    await testWritePng(outPath, dataUrl);
  } catch (e) {
    console.warn("[halm:bridge] dom screenshot failed:", e instanceof Error ? e.message : String(e));
  }
}

function builtInHandlers(): void {
  registerTestHandler("test:screenshot:dom", (p) => (typeof p.out === "string" && p.out ? screenshotDom(p.out) : undefined));
  registerTestHandler("test:state:refresh", () => {});
  registerTestHandler("test:click", (p) => {
    if (!clickByText(p.selector, p.text)) log.warn(`test:click found nothing for ${String(p.selector ?? p.text)}`);
  });
  registerTestHandler("test:scroll", (p) => {
    const sel = typeof p.selector === "string" ? p.selector : "[data-photo-grid]";
    const el = document.querySelector(sel) as HTMLElement | null;
    if (!el) return;
    const max = Math.max(0, el.scrollHeight - el.clientHeight);
    const top = typeof p.frac === "number" ? p.frac * max : typeof p.top === "number" ? p.top : 0;
    el.scrollTop = Math.min(max, Math.max(0, top));
  });
}

/** Installs the bridge when the core answers that it runs in test mode. */
export async function installTestBridge(): Promise<boolean> {
  if (active || !isShell()) return active;
  try {
    await testSetState({ probe: true });
  } catch {
    hooksDecided = true;
    hookLoaders.length = 0;
    return false; // not in test mode: no listeners at all
  }
  hooksDecided = true;
  for (const r of await Promise.allSettled(hookLoaders.splice(0).map((load) => load())))
    if (r.status === "rejected") console.error("[halm:bridge] test hooks failed to load:", r.reason);
  try {
    active = true;
    builtInHandlers();
    for (const event of handlers.keys()) attach(event);
    window.addEventListener("resize", () => snapshotSoon([0, 200]));
    (window as unknown as { __halmTest: unknown }).__halmTest = { ...hooks, snapshot: buildSnapshot, last: lastTestSnapshot };
    for (const fn of onActive.splice(0)) {
      try {
        fn();
      } catch (e) {
        log.warn("a start-in-test-mode step failed:", e);
      }
    }
  } catch (e) {
    console.error("[halm:bridge] install failed:", e);
  }
  return active;
}
