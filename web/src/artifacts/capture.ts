// PNG capture of an artifact: the document is rendered in an off-screen
// sealed frame with the rasteriser inlined, and the frame posts its own
// picture back. The frame never leaves its sandbox; the page only receives
// a base64 PNG tagged with the capture's token.

import { newToken, renderDocument, loadRuntimesFor, type MediaResolver } from "./render";
import { artifactPolicy, sealedDocument } from "./seal";
import { mountSealedFrame, sourceInsideFrame, type SealedFrameTransport } from "./sealedFrame";
import type { SiteFiles } from "./site";

export type Viewport = { w: number; h: number } | { preset: "16:9" | "1:1" | "phone"; size?: "S" | "M" | "L" };

export const VIEWPORT_PRESETS: Record<"16:9" | "1:1" | "phone", Record<"S" | "M" | "L", [number, number]>> = {
  "16:9": { S: [960, 540], M: [1280, 720], L: [1600, 900] },
  "1:1": { S: [600, 600], M: [800, 800], L: [1000, 1000] },
  phone: { S: [320, 693], M: [390, 845], L: [430, 932] },
};

const clamp = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, Math.round(v)));

/** The pixel size of a viewport (default 1280 × 800). */
export function viewportSize(v: Viewport | null | undefined): { w: number; h: number } {
  if (!v) return { w: 1280, h: 800 };
  if ("preset" in v) {
    const p = VIEWPORT_PRESETS[v.preset];
    if (!p) return { w: 1280, h: 800 };
    const [w, h] = p[v.size ?? "M"] ?? p.M;
    return { w, h };
  }
  if (!Number.isFinite(v.w) || !Number.isFinite(v.h)) return { w: 1280, h: 800 };
  return { w: clamp(v.w, 320, 3840), h: clamp(v.h, 240, 2160) };
}

export interface CaptureInput {
  artifactId: string;
  html: string;
  origin?: string;
  allowedDomains?: readonly string[];
  files?: SiteFiles;
  preFence?: boolean;
  viewport?: Viewport | null;
  mediaResolver?: MediaResolver;
}

export type CaptureResult = { ok: true; pngBase64: string } | { ok: false; kind: "no-document" | "headless" | "rasteriser-unavailable" | "frame-error" | "timeout"; reason: string };

const LIMIT_MS = 12_000;

let rasteriser: Promise<string> | null = null;
function loadRasteriser(): Promise<string> {
  rasteriser ??= import("../../node_modules/html-to-image/dist/html-to-image.js?raw").then((m) =>
    m.default.replace(/^[ \t]*\/\/[#@] sourceMappingURL=.*$/gm, "").replace(/<\/(script)/gi, "<\\/$1"),
  );
  rasteriser.catch(() => {
    rasteriser = null;
  });
  return rasteriser;
}

/**
 * The script that waits for the document to settle, draws the body and posts
 * the PNG. A picture from a host that never answers holds back the load
 * event, so the drawing starts 4 s in at the latest. WebKit leaves pictures
 * inside the rasteriser's SVG unpainted (canvases become pictures there), so
 * canvases and pictures are drawn again over the result at their places.
 */
export function shootScript(token: string): string {
  return `(function(){
var T=${JSON.stringify(token)},R=2;
function send(m){m._halm_artifact_capture=T;try{top.postMessage(m,"*")}catch(e){}}
function placeholder(){return "data:image/gif;base64,R0lGODlhAQABAAAAACH5BAEKAAEALAAAAAABAAEAAAICTAEAOw=="}
function overlay(out){var g=out.getContext("2d"),b=document.body.getBoundingClientRect();
var els=document.body.querySelectorAll("canvas, img");for(var i=0;i<els.length;i++){var el=els[i],r=el.getBoundingClientRect();
if(!r.width||!r.height)continue;if(el.tagName==="IMG"&&!(el.complete&&el.naturalWidth))continue;
try{g.drawImage(el,(r.left-b.left)*R,(r.top-b.top)*R,r.width*R,r.height*R)}catch(e){}}return out}
var started=false;function go(){if(started)return;started=true;setTimeout(function(){
var raf=window.requestAnimationFrame;var tick=setInterval(function(){try{raf&&raf(function(){})}catch(e){}},16);
if(!window.htmlToImage){clearInterval(tick);return send({error:"the rasteriser did not load in the capture frame"})}
var opts={pixelRatio:R,fetchRequestInit:{signal:AbortSignal.timeout?AbortSignal.timeout(3000):undefined},imagePlaceholder:placeholder()};
var p;try{p=window.htmlToImage.toCanvas(document.body,opts).then(function(c){return overlay(c).toDataURL("image/png")})}
catch(e){clearInterval(tick);return send({error:"rasterise threw: "+(e&&e.message||e)})}
p.then(function(u){clearInterval(tick);var i=typeof u==="string"?u.indexOf(","):-1;if(i<0||u.length<=i+1)return send({error:"the rasteriser returned no image data"});send({png:u.slice(i+1)})},
function(e){clearInterval(tick);send({error:"rasterise failed: "+(e&&e.message||e)})})},600)}
addEventListener("load",go);setTimeout(go,4000);
})();`;
}

function insertBeforeBodyEnd(html: string, block: string): string {
  const i = html.toLowerCase().lastIndexOf("</body");
  return i < 0 ? html + block : html.slice(0, i) + block + html.slice(i);
}

function hiddenWhen(atMount: boolean, atEnd: boolean, throughout: boolean): string | null {
  if (throughout) return "throughout";
  if (atMount) return "when the frame was mounted";
  if (atEnd) return "when the bound expired";
  return null;
}

export async function captureArtifactPng(input: CaptureInput, deps: { transport?: SealedFrameTransport; limitMs?: number } = {}): Promise<CaptureResult> {
  if (!input.html || input.html.trim() === "") return { ok: false, kind: "no-document", reason: "the artifact has no document to render" };
  if (typeof document === "undefined" || !document.body) return { ok: false, kind: "headless", reason: "there is no document body to mount a capture frame in" };
  let lib: string;
  try {
    lib = await loadRasteriser();
  } catch (e) {
    return { ok: false, kind: "rasteriser-unavailable", reason: `the rasteriser could not be loaded: ${String(e instanceof Error ? e.message : e)}` };
  }
  const token = newToken("c");
  const withShoot = insertBeforeBodyEnd(input.html, `<script id="halm-capture-rasteriser">${lib}</script><script id="halm-capture-shoot">${shootScript(token)}</script>`);
  await loadRuntimesFor(input.html);
  const doc = renderDocument({ html: withShoot, allowedDomains: input.allowedDomains, renderToken: null, mediaResolver: input.mediaResolver, preFence: input.preFence, files: input.files });
  const { w, h } = viewportSize(input.viewport);
  const frame = document.createElement("iframe");
  frame.setAttribute("aria-hidden", "true");
  frame.tabIndex = -1;
  frame.style.cssText = `position:fixed;left:-100000px;top:0;width:${w}px;height:${h}px;opacity:0;pointer-events:none;border:0`;
  document.body.appendChild(frame);
  const hiddenAtMount = document.visibilityState === "hidden";
  let everVisible = !hiddenAtMount;
  const onVis = () => {
    if (document.visibilityState !== "hidden") everVisible = true;
  };
  document.addEventListener("visibilitychange", onVis);
  let close: (() => void) | null = null;
  try {
    const result = new Promise<CaptureResult>((resolve) => {
      const onMessage = (ev: MessageEvent) => {
        const d = ev.data as { _halm_artifact_capture?: unknown; png?: unknown; error?: unknown } | null;
        if (!d || d._halm_artifact_capture !== token || !sourceInsideFrame(frame, ev.source)) return;
        finish(typeof d.png === "string" ? { ok: true, pngBase64: d.png } : { ok: false, kind: "frame-error", reason: String(d.error ?? "the capture frame reported no picture") });
      };
      const limit = deps.limitMs ?? LIMIT_MS;
      const timer = setTimeout(() => {
        const hiddenNow = document.visibilityState === "hidden";
        const when = hiddenWhen(hiddenAtMount, hiddenNow, hiddenAtMount && hiddenNow && !everVisible);
        const extra = when
          ? ` — the app window was hidden ${when} (document.visibilityState "hidden"), which starves a frame's paint clock; that is a snapshot failure, not a verdict on the document`
          : "";
        finish({ ok: false, kind: "timeout", reason: `the capture frame did not report within ${limit} ms${extra}` });
      }, limit);
      const finish = (r: CaptureResult) => {
        clearTimeout(timer);
        window.removeEventListener("message", onMessage);
        resolve(r);
      };
      window.addEventListener("message", onMessage);
    });
    const handle = await mountSealedFrame(frame, sealedDocument(doc, artifactPolicy(input.allowedDomains ?? [])), { transport: deps.transport });
    close = handle.close;
    return await result;
  } catch (e) {
    return { ok: false, kind: "frame-error", reason: String(e instanceof Error ? e.message : e) };
  } finally {
    document.removeEventListener("visibilitychange", onVis);
    close?.();
    frame.remove();
  }
}
