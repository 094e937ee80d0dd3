declare const __HALM_BUILD_SHA__: string;
declare const __HALM_BUILD_TIME__: string;
declare const __HALM_ZANU_HUB_URL__: string;
declare const __HALM_MCP_REGISTRY_URL__: string;
declare const __HALM_HOME_URL__: string;
/** Router overrides fixed when the page is built ("" when unset). */
declare const __QUORIN_TAU_ANN__: string;
declare const __QUORIN_ANN_FLOOR__: string;
declare const __QUORIN_SURFACE_ANN__: string;
declare const __HALM_ACTION_MAX_DEPTH__: string;

/** An importer engine's script text, bundled by the build for the Airlock. */
declare module "virtual:airlock-engine/*" {
  const text: string;
  export default text;
}
declare module "virtual:pdfjs-data" {
  /** Base64 file contents by name: PDF.js's packed CMaps and its standard fonts. */
  const data: { cMapUrl: Record<string, string>; standardFontDataUrl: Record<string, string> };
  export default data;
}

/** PDF.js's worker handler, bundled into the pdf-import engine and run in its thread. */
declare module "pdfjs-dist/legacy/build/pdf.worker.mjs";

/** The raw inflater of pako 1.x (the copy JSZip itself inflates with). */
declare module "pako" {
  export class Inflate {
    constructor(options?: { raw?: boolean; chunkSize?: number });
    onData: (chunk: Uint8Array) => void;
    push(data: Uint8Array, mode: boolean): boolean;
  }
}
