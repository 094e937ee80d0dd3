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

// PDF.js packs font data for drawing operations with ArrayBuffer's
// transferToFixedLength, which older engines lack; without it every page's
// operator list stops at its first font and no picture is found. A copy of the
// used bytes serves, as the original buffer is not used again.
const AB = ArrayBuffer.prototype as unknown as { transferToFixedLength?: (n?: number) => ArrayBuffer; transfer?: (n?: number) => ArrayBuffer };
AB.transferToFixedLength ??= function (this: ArrayBuffer, n = this.byteLength) {
  const out = new ArrayBuffer(n);
  new Uint8Array(out).set(new Uint8Array(this, 0, Math.min(n, this.byteLength)));
  return out;
};
AB.transfer ??= AB.transferToFixedLength;

/** Array.prototype.push as this engine found it, before a bundled polyfill could replace it. */
export const nativeArrayPush = Array.prototype.push;
