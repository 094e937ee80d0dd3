// What sheet import and export offer the end-to-end driver (test mode only):
// a file imported as the editor's picker would import it, and the page on
// screen exported as the export dialog's formats write it.

import { registerTestHooks } from "../services/testBridge";
import { activeCanvas } from "../canvas/active";
import { canvasFor } from "../canvas/registry";

const toB64 = (b: Uint8Array) => {
  let s = "";
  for (let i = 0; i < b.length; i += 32768) s += String.fromCharCode(...b.subarray(i, i + 32768));
  return btoa(s);
};
const fromB64 = (s: string) => Uint8Array.from(atob(s), (c) => c.charCodeAt(0));

export function installSheetioTestHooks(): void {
  registerTestHooks({
    sheetioImport: async (name: string, b64: string) => {
      const a = activeCanvas();
      if (!a || a.kind !== "sheet" || typeof a.handle.importFile !== "function") return { error: "no sheet on screen" };
      return { notice: await (a.handle.importFile as (n: string, b: Uint8Array) => Promise<string | null>)(name, fromB64(b64)) };
    },
    sheetioWarning: async () => {
      const a = activeCanvas();
      if (!a || a.kind !== "sheet") return { error: "no sheet on screen" };
      const { sheetExportWarning } = await import("./io/exports");
      const { normalizeWorkbook } = await import("../workbook");
      return { warning: sheetExportWarning(normalizeWorkbook(a.handle.getJson())) };
    },
    sheetioExport: async (format: string, title: string) => {
      const a = activeCanvas();
      const f = a ? canvasFor(a.kind)?.exportFormats?.find((x) => x.id === format) : undefined;
      if (!a || !f?.handler) return { error: `no ${format} export on screen` };
      try {
        const { blob, filename } = await f.handler(a.handle, title);
        return { filename, type: blob.type, base64: toB64(new Uint8Array(await blob.arrayBuffer())) };
      } catch (e) {
        return { error: e instanceof Error ? e.message : String(e) };
      }
    },
  });
}
