// What an end-to-end driver sees of the browser's layout: where the chrome
// sits, every frame of the page, and a watch that reports a tab view drawn
// over the chrome (the tab views are native, so the page cannot see them
// itself: a debug endpoint of the shell lists them, when one runs).

import { proxyFetchFor, type ProxyFetch } from "../net/proxyFetch";

/** The chrome of the browser canvas and the frames a driver checks it against. */
export const CHROME_SELECTORS = {
  canvas: '[data-testid="browser-canvas"]',
  urlBar: ".browser-url",
  prompt: '[aria-label="AI prompt"]',
  newTab: ".browser-new-tab",
  aiPanel: ".browser-ai",
  reader: '[data-testid="browser-reader"]',
  playground: "iframe.artifact-frame",
} as const;

/** The chrome a tab view must never cover. */
export const OCCLUDABLE = [CHROME_SELECTORS.urlBar, CHROME_SELECTORS.prompt, CHROME_SELECTORS.newTab];

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

function isShown(el: Element, r: DOMRect): boolean {
  if (r.width <= 0 || r.height <= 0) return false;
  for (let n: Element | null = el; n; n = n.parentElement) {
    const cs = getComputedStyle(n);
    if (cs.display === "none" || cs.visibility === "hidden") return false;
  }
  return true;
}

function boxOf(el: Element): Box & { visible: boolean } {
  const r = el.getBoundingClientRect();
  return { x: Math.round(r.left), y: Math.round(r.top), w: Math.round(r.width), h: Math.round(r.height), visible: isShown(el, r) };
}

export function elementRects(doc: Document = document): { selector: string; found: boolean; rect: (Box & { visible: boolean }) | null }[] {
  return Object.values(CHROME_SELECTORS).map((selector) => {
    const el = doc.querySelector(selector);
    return { selector, found: !!el, rect: el ? boxOf(el) : null };
  });
}

function frameAttrs(f: HTMLIFrameElement) {
  const src = f.getAttribute("src");
  const srcdoc = f.getAttribute("srcdoc");
  let accessible = false;
  try {
    accessible = !!f.contentDocument;
  } catch {
    accessible = false;
  }
  return {
    hasSrc: src !== null && src !== "",
    srcStart: (src ?? "").slice(0, 60),
    hasSrcdoc: srcdoc !== null,
    srcdocLen: srcdoc?.length ?? 0,
    sandbox: f.hasAttribute("sandbox") ? f.getAttribute("sandbox")! : "(none)",
    contentDocAccessible: accessible,
  };
}

export function iframeSnapshot(doc: Document = document) {
  const frames = Array.from(doc.querySelectorAll("iframe"));
  const pg = doc.querySelector<HTMLIFrameElement>(CHROME_SELECTORS.playground);
  return {
    iframes: frames.map((f) => {
      const { visible, ...box } = boxOf(f);
      return { src: f.getAttribute("src") ?? (f.hasAttribute("srcdoc") ? "about:srcdoc" : ""), visible, ...box };
    }),
    pgIframeAttrs: pg ? frameAttrs(pg) : null,
  };
}

// ---- the occlusion watch

export const OCCLUSION_URL = "http://127.0.0.1:9876/test/webviews";
export const PROBE_MS = 500;
export const POLL_MS = 1000;
export const TAB_VIEW_PREFIX = "browser_tab_";

interface ListedView {
  label: string;
  box: Box;
}

const num = (v: unknown): number | null => (typeof v === "number" && Number.isFinite(v) ? v : null);

/** The endpoint's list: an array of views, or {webviews: [...]}; each {label, x, y, width|w, height|h} in device pixels. */
export function readViewList(body: unknown, scale: number): ListedView[] {
  const list = Array.isArray(body) ? body : Array.isArray((body as { webviews?: unknown })?.webviews) ? (body as { webviews: unknown[] }).webviews : [];
  const out: ListedView[] = [];
  for (const v of list) {
    if (!v || typeof v !== "object") continue;
    const o = v as Record<string, unknown>;
    const x = num(o.x), y = num(o.y), w = num(o.width ?? o.w), h = num(o.height ?? o.h);
    if (typeof o.label !== "string" || x === null || y === null || w === null || h === null) continue;
    const s = scale > 0 ? scale : 1;
    out.push({ label: o.label, box: { x: x / s, y: y / s, w: w / s, h: h / s } });
  }
  return out;
}

export const overlaps = (a: Box, b: Box) => a.w > 0 && a.h > 0 && b.w > 0 && b.h > 0 && a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;

const fmtBox = (b: Box) => `{x:${Math.round(b.x)},y:${Math.round(b.y)},w:${Math.round(b.w)},h:${Math.round(b.h)}}`;

/** One line per tab view drawn over a piece of the chrome. */
export function occlusionLines(views: ListedView[], chrome: { selector: string; box: Box }[]): string[] {
  const lines: string[] = [];
  for (const v of views) {
    if (!v.label.startsWith(TAB_VIEW_PREFIX)) continue;
    for (const c of chrome)
      if (overlaps(v.box, c.box)) lines.push(`[halm:occlusion] webview ${v.label} ${fmtBox(v.box)} overlaps chrome ${c.selector} ${fmtBox(c.box)}`);
  }
  return lines;
}

function chromeBoxes(doc: Document): { selector: string; box: Box }[] {
  const out: { selector: string; box: Box }[] = [];
  for (const selector of OCCLUDABLE) {
    const el = doc.querySelector(selector);
    if (!el) continue;
    const { visible, ...box } = boxOf(el);
    if (visible) out.push({ selector, box });
  }
  return out;
}

export interface OcclusionDeps {
  fetch: ProxyFetch;
  log: (line: string) => void;
  scale: () => number;
  doc: Document;
}

async function listViews(d: OcclusionDeps, ms: number): Promise<unknown> {
  const ctl = new AbortController();
  const t = setTimeout(() => ctl.abort(), ms);
  try {
    const r = await d.fetch(OCCLUSION_URL, { signal: ctl.signal, idleTimeoutSecs: 1 });
    if (!r.ok) throw new Error(`status ${r.status}`);
    return await r.json();
  } finally {
    clearTimeout(t);
  }
}

/**
 * Probes the endpoint once; when it answers within the probe time, polls it
 * every second until stopped. Nothing serving the port leaves it idle.
 */
export function startOcclusionWatch(deps: Partial<OcclusionDeps> = {}): { stop(): void; ready: Promise<boolean> } {
  const d: OcclusionDeps = {
    fetch: deps.fetch ?? proxyFetchFor("service"),
    log: deps.log ?? ((l) => console.warn(l)),
    scale: deps.scale ?? (() => window.devicePixelRatio || 1),
    doc: deps.doc ?? document,
  };
  let timer: ReturnType<typeof setInterval> | null = null;
  let stopped = false;
  const check = (body: unknown) => {
    for (const line of occlusionLines(readViewList(body, d.scale()), chromeBoxes(d.doc))) d.log(line);
  };
  const ready = listViews(d, PROBE_MS).then(
    (body) => {
      if (stopped) return false;
      check(body);
      let busy = false;
      timer = setInterval(() => {
        if (busy) return;
        busy = true;
        void listViews(d, POLL_MS)
          .then(check, () => {})
          .finally(() => (busy = false));
      }, POLL_MS);
      return true;
    },
    () => false,
  );
  return {
    ready,
    stop: () => {
      stopped = true;
      if (timer) clearInterval(timer);
    },
  };
}
