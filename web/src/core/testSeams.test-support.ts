// The seams a module recorded with testSeams, for its *.test-support.ts file.
// A function seam forwards each call to the module's latest recording, so a
// test that loads the module afresh (vi.resetModules) reaches the new instance.
import "./testSeams";

const SEAMS = Symbol.for("halm.testSeams");

export function testSeamsOf<K extends keyof HalmTestSeams>(module: K): HalmTestSeams[K] {
  const current = (): Record<string | symbol, unknown> => {
    const seams = (globalThis as { [SEAMS]?: Map<string, object> })[SEAMS]?.get(module);
    if (!seams) throw new Error(`${module} recorded no test seams: import the module first`);
    return seams as Record<string | symbol, unknown>;
  };
  return new Proxy({} as HalmTestSeams[K], {
    get: (_t, key) => {
      const seam = current()[key];
      return typeof seam === "function" ? (...args: unknown[]) => (current()[key] as (...a: unknown[]) => unknown)(...args) : seam;
    },
  });
}
