import { execFileSync } from "node:child_process";
import react from "@vitejs/plugin-react";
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

// The build output is compressed into the program's asset table; the page is
// served from the app's own origin, so absolute paths work everywhere.
export default defineConfig({
  base: "/",
  plugins: [react(), buildMeta()],
  define: {
    __HALM_BUILD_SHA__: JSON.stringify(BUILD_SHA),
    __HALM_BUILD_TIME__: JSON.stringify(BUILD_TIME),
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
    include: ["src/**/*.test.{ts,tsx}"],
  },
});
