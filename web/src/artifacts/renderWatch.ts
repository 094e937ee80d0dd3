// The render watch: a sealed frame that loads the watch script tells the page
// whether its document came up, threw, or was refused by its own policy. The
// mail viewer and the importer's sandbox use it; messages are believed only
// with their mark, well-formed fields and a source inside the frame.

import { sourceInsideFrame } from "./sealedFrame";

export type RenderFailureKind = "empty" | "script-error" | "csp" | "timeout";

export interface RenderFailure {
  kind: RenderFailureKind;
  message: string;
}

export interface RenderWatchOptions {
  consumer: string;
  subject: string;
  frame: HTMLIFrameElement;
  inputSize?: number;
  expectEmpty?: boolean;
  readyLimitMs?: number;
  onFailure?: (f: RenderFailure) => void;
  onReady?: (info: { elements: number; textChars: number; media: number; late: boolean }) => void;
  log?: (level: "error" | "warn" | "info", line: string) => void;
  /** Where messages arrive (the window the frame is in). */
  target?: Window;
}

/** The script a watched document carries; it posts to the top window. */
export const WATCH_SCRIPT = `(function(){
function post(m){m.halmAirlockRender=1;try{top.postMessage(m,"*")}catch(e){}}
addEventListener("error",function(e){if(e.target!==window&&!(e instanceof ErrorEvent))return;post({kind:"error",message:String(e.message||"error"),source:e.filename||"",line:e.lineno||0})});
addEventListener("unhandledrejection",function(e){var r=e.reason;post({kind:"error",message:String(r&&r.message?r.message:r)})});
document.addEventListener("securitypolicyviolation",function(e){post({kind:"csp",directive:String(e.effectiveDirective||e.violatedDirective||""),blocked:String(e.blockedURI||"")})});
function count(){var b=document.body,els=0,chars=0,media=0;if(b){var all=b.getElementsByTagName("*");
for(var i=0;i<all.length;i++){var t=all[i].tagName.toLowerCase();if(t==="script"||t==="style")continue;els++;if(t==="img"||t==="svg"||t==="video"||t==="canvas"||t==="picture")media++}
var w=document.createTreeWalker(b,NodeFilter.SHOW_TEXT),n;while((n=w.nextNode())){var p=n.parentNode&&n.parentNode.nodeName.toLowerCase();if(p==="script"||p==="style")continue;chars+=n.nodeValue.replace(/\\s+/g,"").length}}
post({kind:"ready",elements:els,textChars:chars,media:media})}
if(document.readyState==="loading")document.addEventListener("DOMContentLoaded",count);else count();
window.__halmBoot=function(f){try{f()}catch(e){post({kind:"error",message:String(e&&e.message||e),source:"boot"})}};
})();`;

type WatchMessage =
  | { kind: "ready"; elements: number; textChars: number; media: number }
  | { kind: "error"; message: string; source?: string; line?: number }
  | { kind: "csp"; directive: string; blocked: string };

/** A well-formed watch message, or null. */
export function readWatchMessage(v: unknown): WatchMessage | null {
  if (!v || typeof v !== "object") return null;
  const m = v as Record<string, unknown>;
  if (m.halmAirlockRender !== 1) return null;
  const fin = (x: unknown) => typeof x === "number" && Number.isFinite(x);
  if (m.kind === "ready" && fin(m.elements) && fin(m.textChars) && fin(m.media))
    return { kind: "ready", elements: m.elements as number, textChars: m.textChars as number, media: m.media as number };
  if (m.kind === "error" && typeof m.message === "string")
    return { kind: "error", message: m.message, source: typeof m.source === "string" ? m.source : undefined, line: fin(m.line) ? (m.line as number) : undefined };
  if (m.kind === "csp" && typeof m.directive === "string" && typeof m.blocked === "string") return { kind: "csp", directive: m.directive, blocked: m.blocked };
  return null;
}

const counters = new Map<string, number>();

function defaultLog(level: "error" | "warn" | "info", line: string) {
  (level === "error" ? console.error : level === "warn" ? console.warn : console.info)(line);
}

/** Starts watching; answers the function that stops it. */
export function startRenderWatch(o: RenderWatchOptions): () => void {
  const limit = o.readyLimitMs ?? 8000;
  const log = o.log ?? defaultLog;
  const target = o.target ?? window;
  const started = Date.now();
  const reported = new Set<RenderFailureKind>();
  let ready = false;
  let timedOut = false;
  const fail = (kind: RenderFailureKind, message: string, detail: string) => {
    if (reported.has(kind)) return;
    reported.add(kind);
    const key = `${o.consumer}/${kind}`;
    const count = (counters.get(key) ?? 0) + 1;
    counters.set(key, count);
    const line = `render-failure consumer=${o.consumer} kind=${kind} subject=${o.subject} detail=${JSON.stringify(detail)} afterMs=${Date.now() - started} count=${count}`;
    log(kind === "empty" ? "warn" : "error", line);
    o.onFailure?.({ kind, message });
  };
  const onMessage = (ev: MessageEvent) => {
    const m = readWatchMessage(ev.data);
    if (!m || !sourceInsideFrame(o.frame, ev.source)) return;
    if (m.kind === "ready") {
      if (ready) return;
      ready = true;
      clearTimeout(timer);
      if (m.textChars === 0 && m.media === 0) {
        const size = o.inputSize !== undefined ? `${o.inputSize} characters in, ` : "";
        const text = `the frame came up but the document holds no text and no images (${size}${m.elements} elements, nothing to show)`;
        if (o.expectEmpty) log("info", `render-empty consumer=${o.consumer} subject=${o.subject} (expected)`);
        else fail("empty", text, `${m.elements} elements`);
      }
      o.onReady?.({ elements: m.elements, textChars: m.textChars, media: m.media, late: timedOut });
      return;
    }
    if (m.kind === "error") {
      const at = `${m.source ? ` at ${m.source}` : ""}${m.line ? `:${m.line}` : ""}`;
      fail("script-error", `a script inside the frame threw: ${m.message}${at}`, m.message);
      return;
    }
    if (m.blocked === "inline" || m.blocked === "eval" || m.blocked === "wasm-eval") {
      fail("csp", `the frame's own policy refused its inline content (${m.directive}, blocked ${m.blocked}) — the document does not run under the policy it was sealed with`, `${m.directive} ${m.blocked}`);
    } else {
      log("info", `render-denied consumer=${o.consumer} subject=${o.subject} directive=${m.directive} blocked=${m.blocked}`);
    }
  };
  target.addEventListener("message", onMessage);
  const timer = setTimeout(() => {
    if (ready) return;
    timedOut = true;
    fail("timeout", `the frame sent no ready signal within ${limit} ms — it never came up`, `${limit} ms`);
  }, limit);
  return () => {
    clearTimeout(timer);
    target.removeEventListener("message", onMessage);
  };
}
