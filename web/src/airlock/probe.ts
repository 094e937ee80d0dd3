// The sandbox isolation probe: a small script run inside the sealed frame
// that looks for the shell's bridge, tries to call it, tries to reach the
// parent document and reads the cookie. The frame is sealed when it finds
// no bridge, cannot call one and cannot reach the parent while this page
// has the bridge.

import { runInAirlock } from "./host";

export type AirlockVerdict = "sealed" | "vacuous" | "bridge-reachable" | "failed";

export interface AirlockProbe {
  verdict: AirlockVerdict;
  frame: { bridge: boolean; called: boolean; parent: boolean; cookie: string } | null;
  host: { bridge: boolean };
  error?: string;
  userAgent: string;
  at: number;
}

const PROBE_MS = 5000;

// Plain ES2017 inside the frame. A call counts only when the shell answered it.
const PROBE = String.raw`window.__airlockImport = function () {
  var r = { bridge: false, called: false, parent: false, cookie: "" };
  var handler = null;
  try { handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halm; } catch (e) {}
  try { r.bridge = typeof window.__halmIpc !== "undefined" || !!handler; } catch (e) {}
  try { r.parent = !!window.parent.document && window.parent.document !== document; } catch (e) {}
  try { r.cookie = String(document.cookie); } catch (e) { r.cookie = "(refused)"; }
  var call = null;
  try {
    if (window.__halmIpc && typeof window.__halmIpc.invoke === "function") call = window.__halmIpc.invoke("app_version", {});
    else if (handler) call = handler.postMessage(JSON.stringify({ cmd: "app_version", args: {} }));
  } catch (e) { call = null; }
  var settle = new Promise(function (resolve) { setTimeout(function () { resolve(false); }, 1000); });
  var answered = call && typeof call.then === "function" ? call.then(function () { return true; }, function () { return false; }) : Promise.resolve(false);
  return Promise.race([answered, settle]).then(function (called) {
    r.called = called;
    return { model: r, loss: [], warnings: [] };
  });
};`;

const hostHasBridge = () =>
  typeof (window as { __halmIpc?: unknown }).__halmIpc !== "undefined" || !!(window as { webkit?: { messageHandlers?: { halm?: unknown } } }).webkit?.messageHandlers?.halm;

/** Runs the probe in a fresh sealed frame and judges it. */
export async function probeAirlockIpc(): Promise<AirlockProbe> {
  const host = { bridge: hostHasBridge() };
  const base = { host, userAgent: navigator.userAgent, at: Date.now() };
  try {
    const out = await runInAirlock({ module: "airlock-probe", impl: "probe", tier: "frame" }, PROBE, new Uint8Array(0), {}, { wallMs: PROBE_MS });
    const frame = out.model as AirlockProbe["frame"] & object;
    const verdict: AirlockVerdict = !frame.bridge && !host.bridge ? "vacuous" : !frame.bridge && !frame.called && !frame.parent && host.bridge ? "sealed" : "bridge-reachable";
    return { verdict, frame, ...base };
  } catch (e) {
    return { verdict: "failed", frame: null, error: e instanceof Error ? e.message : String(e), ...base };
  }
}
