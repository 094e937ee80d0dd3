// Some bundled libraries find the global object through `global` and, failing
// that, through `Function("return this")`, which the Airlock's policy refuses.
// Naming it first keeps them off that path.
(globalThis as unknown as { global: unknown }).global = globalThis;
export {};

// PDF.js's worker code uses Promise.withResolvers, which older engines lack.
const P = Promise as unknown as { withResolvers?: () => unknown };
P.withResolvers ??= function <T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
};
