// The sandbox isolation probe: a small script run inside the sealed frame
// that looks for the shell's bridge, tries to call it, tries to reach the
// parent document and reads the cookie. The frame is sealed when it finds
// no bridge, cannot call one and cannot reach the parent while this page
// has the bridge.

import { runInAirlock } from "./host";

export type AirlockVerdict = "sealed" | "vacuous" | "bridge-reachable" | "failed";

export interface AirlockProbe {
  verdict: AirlockVerdict;
  frame: { bridge: boolean; transport: boolean; called: boolean; parent: boolean; cookie: string } | null;
  host: { bridge: boolean };
  error?: string;
  userAgent: string;
  at: number;
}

const PROBE_MS = 5000;

// Plain ES2017 inside the frame. WebKit offers its message transport to every
// frame, so the shell's bridge is the page object that carries the window's
// token; a call counts only when the shell answered it as done ("1…"), not
// when it refused it.
const PROBE = String.raw`window.__airlockImport = function () {
  var r = { bridge: false, transport: false, called: false, parent: false, cookie: "" };
  var handler = null;
  try { handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.halm; } catch (e) {}
  r.transport = !!handler;
  try { r.bridge = typeof window.__halmIpc !== "undefined"; } catch (e) {}
  try { r.parent = !!window.parent.document && window.parent.document !== document; } catch (e) {}
  try { r.cookie = String(document.cookie); } catch (e) { r.cookie = "(refused)"; }
  var call = null;
  try {
    if (r.bridge && typeof window.__halmIpc.invoke === "function") call = window.__halmIpc.invoke("app_version", {}).then(function () { return true; });
    else if (handler) call = handler.postMessage(JSON.stringify({ cmd: "app_version", args: {} })).then(function (a) { return String(a).charAt(0) === "1"; });
  } catch (e) { call = null; }
  var late = new Promise(function (resolve) { setTimeout(function () { resolve(false); }, 1000); });
  var answered = call ? call.then(function (ok) { return ok; }, function () { return false; }) : Promise.resolve(false);
  return Promise.race([answered, late]).then(function (called) {
    r.called = called;
    return { model: r, loss: [], warnings: [] };
  });
};`;

const hostHasBridge = () => typeof (window as { __halmIpc?: unknown }).__halmIpc !== "undefined";

/** Runs the probe in a fresh sealed frame and judges it. */
export async function probeAirlockIpc(): Promise<AirlockProbe> {
  const host = { bridge: hostHasBridge() };
  const base = { host, userAgent: navigator.userAgent, at: Date.now() };
  try {
    const out = await runInAirlock({ module: "airlock-probe", impl: "probe", tier: "frame" }, PROBE, new Uint8Array(0), {}, { wallMs: PROBE_MS });
    const frame = out.model as AirlockProbe["frame"] & object;
    const verdict: AirlockVerdict =
      !frame.bridge && !frame.called && !host.bridge ? "vacuous" : !frame.bridge && !frame.called && !frame.parent && host.bridge ? "sealed" : "bridge-reachable";
    return { verdict, frame, ...base };
  } catch (e) {
    return { verdict: "failed", frame: null, error: e instanceof Error ? e.message : String(e), ...base };
  }
}
