// The benchmark runs as one vitest file in the page's test environment (the
// page's code needs a window), outside the page's test suite.
import { fileURLToPath } from "node:url";

export default {
  root: fileURLToPath(new URL(".", import.meta.url)),
  test: { environment: "happy-dom", include: ["bench.run.ts"], testTimeout: 900000, hookTimeout: 60000 },
};
