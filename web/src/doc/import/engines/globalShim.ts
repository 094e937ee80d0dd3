// Some bundled libraries find the global object through `global` and, failing
// that, through `Function("return this")`, which the Airlock's policy refuses.
// Naming it first keeps them off that path.
(globalThis as unknown as { global: unknown }).global = globalThis;
export {};
