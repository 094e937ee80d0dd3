// What document import and export offer the end-to-end driver (test mode
// only): a file imported as the picker would land it, a page exported as the
// export dialog would write it, and the Airlock's worker tier proved on a
// parse that never ends. The libraries load on first use.

import { registerTestHooks } from "../../services/testBridge";

const toB64 = (b: Uint8Array) => {
  let s = "";
  for (let i = 0; i < b.length; i += 32768) s += String.fromCharCode(...b.subarray(i, i + 32768));
  return btoa(s);
};
const fromB64 = (s: string) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));

/** An engine that never finishes, and one that answers at once: the worker tier's proof. */
const HANG_ENGINE = "self.__airlockImport = function () { for (;;) {} };";
const ECHO_ENGINE = "self.__airlockImport = function (bytes) { return { model: { n: bytes.length, worker: typeof document === 'undefined' }, loss: [], warnings: [] }; };";

export function installDocioTestHooks(): void {
  registerTestHooks({
    docioImportBytes: async (name: string, b64: string) => {
      const [{ importBytes }, { landPickedImport }, { installDocumentEngines }] = await Promise.all([import("./importer"), import("./landing"), import("./engines")]);
      installDocumentEngines();
      try {
        const r = await importBytes(fromB64(b64), name);
        const landing = landPickedImport(r, { name, bytes: Math.floor((b64.length * 3) / 4) });
        return { ...landing, title: r.title, via: r.via, loss: r.loss ?? [], warnings: r.warnings };
      } catch (e) {
        const err = e as { name?: string; code?: string; message?: string };
        return { error: err.message ?? String(e), code: err.code ?? null, name: err.name ?? null };
      }
    },
    docioExportPage: async (format: "pdf" | "docx" | "md" | "html" | "latex", scope: "page" | "book" = "page") => {
      const { exportDocument } = await import("../export/formats");
      try {
        const { blob, filename, loss } = await exportDocument(format, scope);
        return { filename, loss, base64: toB64(new Uint8Array(await blob.arrayBuffer())) };
      } catch (e) {
        return { error: e instanceof Error ? e.message : String(e) };
      }
    },
    docioAirlockProbe: async (which: "hang" | "echo", wallMs = 3000) => {
      const { runInAirlock, AirlockError } = await import("../../airlock");
      // A page timer keeps counting while the engine runs: a parse that held the main thread would stop it.
      let ticks = 0;
      const timer = setInterval(() => ticks++, 100);
      const started = performance.now();
      try {
        const out = await runInAirlock({ module: "probe", impl: "js-airlock-worker@1", tier: "frame+worker", fileName: "probe.bin" }, which === "hang" ? HANG_ENGINE : ECHO_ENGINE, new Uint8Array([1, 2, 3]), {}, { wallMs });
        return { ok: out, ticks, ms: Math.round(performance.now() - started) };
      } catch (e) {
        return e instanceof AirlockError ? { refusal: e.refusal, message: e.message, ticks, ms: Math.round(performance.now() - started) } : { error: String(e) };
      } finally {
        clearInterval(timer);
      }
    },
    docioFrames: () => document.querySelectorAll("iframe[data-airlock]").length,
  });
}
