// Test seams: what a test may reset or replace inside a module (its state,
// its clock, its storage or an outside peer). A module hands them here rather
// than exporting them, so what it exports is what the program calls; a test
// takes them from the module's *.test-support.ts file.

declare global {
  /** The seams of each module by its path below src/ (without extension); each module adds its own. */
  interface HalmTestSeams {}
}

const SEAMS = Symbol.for("halm.testSeams");

export function testSeams<K extends keyof HalmTestSeams>(module: K, seams: HalmTestSeams[K]): void {
  const slot = globalThis as { [SEAMS]?: Map<string, object> };
  (slot[SEAMS] ??= new Map()).set(module, seams);
}
