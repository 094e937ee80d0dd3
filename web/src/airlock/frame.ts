// The Airlock's frame document: the engine's text, then the boot script that
// speaks the run protocol with the page. The engine either runs in the frame
// ("frame"), is only text that a blob worker starts from ("frame+worker"), or
// both ("frame+split", whose entry hands heavy work to workers).

export type AirlockTier = "frame" | "frame+worker" | "frame+split";

/** Refuses ids the boot script would refuse too: 8 to 64 hexadecimal characters. */
export const isRunId = (id: unknown): id is string => typeof id === "string" && /^[0-9a-f]{8,64}$/i.test(id);

export function newRunId(): string {
  const b = new Uint8Array(16);
  crypto.getRandomValues(b);
  return Array.from(b, (x) => x.toString(16).padStart(2, "0")).join("");
}

// The boot script runs inside the sealed frame; it is plain ES2017 text.
const BOOT = String.raw`(function () {
  "use strict";
  var RUN = __RUN__;
  var TIER = __TIER__;
  if (typeof RUN !== "string" || !/^[0-9a-fA-F]{8,64}$/.test(RUN)) throw new Error("airlock run id must be hex, got " + JSON.stringify(RUN));
  var worker = null;
  var splitWorkers = [];
  var aborted = false;
  function send(m) { m.halmAirlock = 1; m.run = RUN; window.top.postMessage(m, "*"); }
  function errName(e) { var n = e && e.name; return n && n !== "Error" ? n : undefined; }
  function fail(stage, e) { var m = { type: "error", stage: stage, message: String((e && e.message) || e || "unknown error") }; var n = errName(e); if (n) m.name = n; send(m); }
  function engineText() { var el = document.getElementById("halm-airlock-bundle"); return el ? el.textContent : ""; }
  function blobWorker(text) { var url = URL.createObjectURL(new Blob([text], { type: "text/javascript" })); try { return new Worker(url); } finally { URL.revokeObjectURL(url); } }
  var SHIM = ";\n(function(){var p=self;p.onmessage=function(e){var d=e.data;p.postMessage({__airlock:1,type:'hello'});Promise.resolve().then(function(){return p.__airlockImport(d.bytes,d.opts);}).then(function(r){p.postMessage({__airlock:1,type:'result',json:JSON.stringify(r)});},function(err){var n=err&&err.name;p.postMessage({__airlock:1,type:'error',message:String((err&&err.message)||err),name:n&&n!=='Error'?n:undefined});});};})();";
  var SPLIT_SHIM = ";\n(function(){var p=self;p.onmessage=function(e){var d=e.data;Promise.resolve().then(function(){return p[d.fn](d.arg);}).then(function(v){p.postMessage({__airlock:1,type:'result',value:v});},function(err){var n=err&&err.name;p.postMessage({__airlock:1,type:'error',message:String((err&&err.message)||err),name:n&&n!=='Error'?n:undefined});});};})();";
  if (TIER === "frame+split") {
    window.__airlockWorker = function (fn, arg, transfer) {
      return new Promise(function (resolve, reject) {
        var w;
        try { w = blobWorker(engineText() + SPLIT_SHIM); } catch (e) { reject(e); return; }
        splitWorkers.push(w);
        function done() { w.terminate(); var i = splitWorkers.indexOf(w); if (i >= 0) splitWorkers.splice(i, 1); }
        w.onmessage = function (e) { var d = e.data || {}; if (d.__airlock !== 1) return; done(); if (d.type === "result") resolve(d.value); else { var er = new Error(d.message); if (d.name) er.name = d.name; reject(er); } };
        w.onerror = function (e) { if (e && e.preventDefault) e.preventDefault(); done(); reject(new Error((e && e.message) || "worker error")); };
        w.postMessage({ fn: fn, arg: arg }, transfer || []);
      });
    };
  }
  function run(bytes, opts) {
    if (TIER === "frame+worker") {
      var hello = false;
      try { worker = blobWorker(engineText() + SHIM); } catch (e) { fail("worker-spawn", e); return; }
      worker.onmessage = function (e) {
        var d = e.data || {};
        // Libraries inside the engine may post their own messages; only the shim's count.
        if (d.__airlock !== 1) return;
        if (d.type === "hello") { hello = true; return; }
        if (aborted) return;
        if (d.type === "result") send({ type: "result", json: d.json });
        else { var m = { type: "error", stage: "import", message: String(d.message) }; if (d.name) m.name = d.name; send(m); }
      };
      worker.onerror = function (e) { if (e && e.preventDefault) e.preventDefault(); if (aborted) return; fail(hello ? "worker-runtime" : "worker-spawn", (e && e.message) || "worker error"); };
      worker.postMessage({ bytes: bytes, opts: opts }, [bytes.buffer]);
      return;
    }
    Promise.resolve().then(function () { return window.__airlockImport(bytes, opts); }).then(
      function (r) { if (!aborted) send({ type: "result", json: JSON.stringify(r) }); },
      function (e) { if (!aborted) fail("import", e); });
  }
  window.addEventListener("message", function (e) {
    if (e.source !== window.top) return;
    var m = e.data;
    if (!m || m.halmAirlock !== 1 || m.run !== RUN) return;
    if (m.type === "run") run(m.bytes, m.opts || {});
    else if (m.type === "abort") {
      aborted = true;
      if (worker) { worker.terminate(); worker = null; }
      splitWorkers.splice(0).forEach(function (w) { w.terminate(); });
      send({ type: "aborted" });
    }
  });
  send({ type: "ready" });
})();`;

/** The boot script for one run; a run id that is not hex makes the script refuse to start. */
export const bootScript = (runId: string, tier: AirlockTier): string => BOOT.replace("__RUN__", JSON.stringify(runId)).replace("__TIER__", JSON.stringify(tier));

const noScriptClose = (text: string) => text.replace(/<\/script/gi, "<\\/script");

/** The frame document of a run. */
export function frameDocument(engineText: string, tier: AirlockTier, runId: string): string {
  const engine = noScriptClose(engineText);
  const engineEl =
    tier === "frame"
      ? `<script>${engine}</script>`
      : tier === "frame+worker"
        ? `<script type="text/plain" id="halm-airlock-bundle">${engine}</script>`
        : `<script id="halm-airlock-bundle">${engine}</script>`;
  return `<!doctype html><html><head><meta charset="utf-8"><title>Airlock</title></head><body>${engineEl}<script>${noScriptClose(bootScript(runId, tier))}</script></body></html>`;
}
