import { defineConfig } from "vite";

// The build output is compressed into the program's asset table; the page is
// served from the app's own origin, so absolute paths work everywhere.
export default defineConfig({
  base: "/",
  build: {
    target: "es2022",
    assetsDir: "assets",
    modulePreload: { polyfill: false },
    sourcemap: false,
  },
});
