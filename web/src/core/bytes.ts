// Byte arrays read in pieces (streams, zip entries, hash inputs) made whole.

/** The chunks copied, in order, into one new array of `length` bytes (their total when not given). */
export function concatBytes(chunks: readonly Uint8Array[], length = chunks.reduce((n, c) => n + c.length, 0)): Uint8Array {
  const out = new Uint8Array(length);
  let at = 0;
  for (const c of chunks) {
    out.set(c, at);
    at += c.length;
  }
  return out;
}
