import { execFileSync } from "node:child_process";
import react from "@vitejs/plugin-react";
import { existsSync, readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { defineConfig, type Plugin } from "vite";

// The build identity: a short commit id ("-dirty" when the tree has changes)
// and the build time, compiled into the page and written into its meta tags.
function buildId(): string {
  try {
    const sha = execFileSync("git", ["rev-parse", "--short=10", "HEAD"], { encoding: "utf8" }).trim();
    const dirty = execFileSync("git", ["status", "--porcelain", "--", "."], { encoding: "utf8" }).trim() !== "";
    return dirty ? `${sha}-dirty` : sha;
  } catch {
    return "unknown";
  }
}
const BUILD_SHA = process.env.HALM_BUILD_SHA || buildId();
const BUILD_TIME = new Date().toISOString().replace(/\.\d{3}Z$/, "Z");

function buildMeta(): Plugin {
  return {
    name: "halm-build-meta",
    transformIndexHtml(html) {
      return html.replace("%HALM_BUILD_SHA%", BUILD_SHA).replace("%HALM_BUILD_TIME%", BUILD_TIME);
    },
  };
}

// The faces the first screen sets text in. Preloaded, they are fetched beside
// the script instead of after the first layout, so the page is not laid out
// and matched against system fallbacks first and then again as each arrives.
// Fonts used later load when they are first needed.
const FIRST_SCREEN_FONTS = [
  "inter-latin-400-normal",
  "inter-latin-ext-400-normal",
  "inter-latin-500-normal",
  "inter-latin-ext-500-normal",
  "inter-latin-600-normal",
  "inter-latin-ext-600-normal",
  "jetbrains-mono-latin-400-normal",
  "jetbrains-mono-latin-ext-400-normal",
  "playfair-display-latin-700-normal",
  "playfair-display-latin-ext-700-normal",
];

export function preloadedFonts(fileNames: string[]): string[] {
  return FIRST_SCREEN_FONTS.flatMap((face) => fileNames.filter((f) => new RegExp(`^assets/${face}-[\\w-]{8}\\.woff2$`).test(f)));
}

function preloadFirstScreenFonts(): Plugin {
  return {
    name: "halm-preload-fonts",
    apply: "build",
    transformIndexHtml: {
      order: "post",
      handler(_html, ctx) {
        const files = preloadedFonts(Object.keys(ctx.bundle ?? {}));
        return files.map((f) => ({
          tag: "link",
          attrs: { rel: "preload", as: "font", type: "font/woff2", href: `/${f}`, crossorigin: "" },
          injectTo: "head" as const,
        }));
      },
    },
  };
}

// Importer engines run inside the Airlock as one script text each: the module
// "virtual:airlock-engine/<name>" answers that text, bundled on demand.
const AIRLOCK_ENGINES: Record<string, string> = {
  "docx-import": "src/doc/import/engines/docx.ts",
  "pdf-import": "src/doc/import/engines/pdf.ts",
  "xlsx-import": "src/sheets/io/engine.ts",
  "pptx-import": "src/slides/io/engine.ts",
};

// PDF.js's CMaps and standard fonts, as base64 texts by file name, so the
// "pdf-import" engine reads them without a fetch (its frame allows none).
export function pdfjsDataModule(): import("esbuild").Plugin {
  return {
    name: "pdfjs-data",
    setup(b) {
      b.onResolve({ filter: /^virtual:pdfjs-data$/ }, () => ({ path: "pdfjs-data", namespace: "pdfjs-data" }));
      b.onLoad({ filter: /.*/, namespace: "pdfjs-data" }, async () => {
        const { readdirSync, readFileSync } = await import("node:fs");
        const root = resolve(__dirname, "node_modules/pdfjs-dist");
        const table = (dir: string, keep: RegExp) =>
          Object.fromEntries(readdirSync(resolve(root, dir)).filter((f) => keep.test(f)).map((f) => [f, readFileSync(resolve(root, dir, f)).toString("base64")]));
        const data = { cMapUrl: table("cmaps", /\.bcmap$/), standardFontDataUrl: table("standard_fonts", /\.(pfb|ttf)$/) };
        return { contents: `export default ${JSON.stringify(data)};`, loader: "js" };
      });
    },
  };
}

export function airlockEngines(): Plugin {
  const PREFIX = "virtual:airlock-engine/";
  return {
    name: "halm-airlock-engines",
    resolveId: (id) => (id.startsWith(PREFIX) ? `\0${id}` : undefined),
    async load(id) {
      if (!id.startsWith(`\0${PREFIX}`)) return undefined;
      const entry = AIRLOCK_ENGINES[id.slice(PREFIX.length + 1)];
      if (!entry) throw new Error(`no Airlock engine ${id}`);
      const { build } = await import("esbuild");
      const out = await build({
        entryPoints: [resolve(__dirname, entry)],
        bundle: true,
        format: "iife",
        platform: "browser",
        target: "es2020",
        write: false,
        minify: true,
        metafile: true,
        define: { "process.env.NODE_ENV": '"production"', global: "globalThis" },
        plugins: [pdfjsDataModule()],
      });
      // Inputs of other namespaces ("pdfjs-data:…") are not files to watch.
      for (const f of Object.keys(out.metafile.inputs)) if (!/^[\w-]+:/.test(f)) this.addWatchFile(resolve(__dirname, f));
      return `export default ${JSON.stringify(out.outputFiles[0].text)};`;
    },
  };
}

// Files the page loads at run time by fixed paths: the text reader's worker,
// its LSTM cores and the English data under "/tesseract/"; the model
// runtime's loader and binary under "/ort/"; the face models under
// "/models/face/": YuNet and SFace only when they are in the source tree, and
// always the packaged detector, landmarks and recogniser with the
// WebAssembly binaries of their TensorFlow.js under "/tfjs/" (see
// models/face/README.md).
const PDFJS_DIR = "pdfjs";
const PDFJS_DATA: Array<[string, RegExp]> = [
  ["cmaps", /\.bcmap$/],
  ["standard_fonts", /\.(pfb|ttf)$/],
  ["iccs", /\.icc$/],
  ["wasm", /^(jbig2|openjpeg|qcms_bg)\.wasm$/],
];
const FACE_MODELS = ["face_detection_yunet_2023mar.onnx", "face_recognition_sface_2021dec.onnx"];
const PACKAGED_FACE_NETS = ["ssd_mobilenetv1_model", "face_landmark_68_model", "face_recognition_model"];
const TFJS_WASM = ["tfjs-backend-wasm.wasm", "tfjs-backend-wasm-simd.wasm", "tfjs-backend-wasm-threaded-simd.wasm"];
function runtimeFiles(): Array<[string, string]> {
  const nm = (p: string) => resolve(__dirname, "node_modules", p);
  const files: Array<[string, string]> = [
    [nm("tesseract.js/dist/worker.min.js"), "tesseract/worker.min.js"],
    ...["lstm", "simd-lstm", "relaxedsimd-lstm"].map((v): [string, string] => [nm(`tesseract.js-core/tesseract-core-${v}.wasm.js`), `tesseract/tesseract-core-${v}.wasm.js`]),
    [nm("@tesseract.js-data/eng/4.0.0_best_int/eng.traineddata.gz"), "tesseract/eng.traineddata.gz"],
  ];
  for (const f of ["ort-wasm-simd-threaded.mjs", "ort-wasm-simd-threaded.wasm"]) files.push([nm(`onnxruntime-web/dist/${f}`), `ort/${f}`]);
  // The PDF preview's engine: its worker, CMaps, standard fonts, colour
  // profiles and image decoders (the scripting engine is left out: PDFs never run).
  files.push([nm("pdfjs-dist/legacy/build/pdf.worker.min.mjs"), `${PDFJS_DIR}/pdf.worker.min.mjs`]);
  for (const [dir, keep] of PDFJS_DATA) {
    for (const f of readdirSync(nm(`pdfjs-dist/${dir}`))) if (keep.test(f)) files.push([nm(`pdfjs-dist/${dir}/${f}`), `${PDFJS_DIR}/${dir}/${f}`]);
  }
  const models = FACE_MODELS.map((m) => resolve(__dirname, "models/face", m));
  if (models.every((m) => existsSync(m))) FACE_MODELS.forEach((m, i) => files.push([models[i]!, `models/face/${m}`]));
  for (const n of PACKAGED_FACE_NETS)
    for (const f of [`${n}-weights_manifest.json`, `${n}.bin`]) files.push([nm(`@vladmandic/face-api/model/${f}`), `models/face/${f}`]);
  for (const f of TFJS_WASM) files.push([nm(`@tensorflow/tfjs-backend-wasm/dist/${f}`), `tfjs/${f}`]);
  return files;
}
function runtimeAssets(): Plugin {
  return {
    name: "halm-runtime-assets",
    apply: "build",
    generateBundle() {
      for (const [from, to] of runtimeFiles()) this.emitFile({ type: "asset", fileName: to, source: readFileSync(from) });
    },
  };
}

// The build output is compressed into the program's asset table; the page is
// served from the app's own origin, so absolute paths work everywhere.
export default defineConfig({
  base: "/",
  plugins: [react(), buildMeta(), preloadFirstScreenFonts(), airlockEngines(), runtimeAssets()],
  define: {
    __HALM_BUILD_SHA__: JSON.stringify(BUILD_SHA),
    __HALM_BUILD_TIME__: JSON.stringify(BUILD_TIME),
    __HALM_ZANU_HUB_URL__: JSON.stringify(process.env.HALM_ZANU_HUB_URL ?? ""),
    __HALM_MCP_REGISTRY_URL__: JSON.stringify(process.env.HALM_MCP_REGISTRY_URL ?? ""),
    __HALM_HOME_URL__: JSON.stringify(process.env.HALM_HOME_URL ?? ""),
    __QUORIN_TAU_ANN__: JSON.stringify(process.env.QUORIN_TAU_ANN ?? ""),
    __QUORIN_ANN_FLOOR__: JSON.stringify(process.env.QUORIN_ANN_FLOOR ?? ""),
    __QUORIN_SURFACE_ANN__: JSON.stringify(process.env.QUORIN_SURFACE_ANN ?? ""),
    __HALM_ACTION_MAX_DEPTH__: JSON.stringify(process.env.HALM_ACTION_MAX_DEPTH ?? ""),
  },
  // Workers are single classic scripts: the sheet's script-function worker is
  // started from its text as a blob worker inside a sandboxed frame.
  worker: {
    format: "iife",
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  build: {
    target: "es2022",
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    sourcemap: false,
    chunkSizeWarningLimit: 2048,
  },
  test: {
    environment: "happy-dom",
    setupFiles: ["./src/test/setup.ts"],
    root: ".",
    include: ["src/**/*.test.{ts,tsx}", "tools/**/*.test.ts"],
    // The test run shares the machine with the whole native suite: a test that
    // first imports a large feature can spend seconds in module transforms.
    testTimeout: 20000,
  },
});
