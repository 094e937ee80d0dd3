// The site unpacking worker: bytes of a zip in, the unpacked site (or why not) out.

import { unpackSiteHere } from "./siteUnpack";

const scope = self as unknown as { onmessage: ((ev: MessageEvent<Uint8Array>) => void) | null; postMessage(m: unknown, transfer?: Transferable[]): void };

const failed = (e: unknown) => ({ error: `the archive could not be unpacked (${e instanceof Error ? e.message : String(e)})` });

scope.onmessage = async (ev) => {
  let answer: Awaited<ReturnType<typeof unpackSiteHere>>;
  try {
    answer = await unpackSiteHere(ev.data);
  } catch (e) {
    scope.postMessage(failed(e));
    return;
  }
  // The media bytes move rather than copy; each buffer once.
  const buffers = "media" in answer ? [...new Set(answer.media.map((m) => m.bytes.buffer as ArrayBuffer))] : [];
  try {
    scope.postMessage(answer, buffers);
  } catch {
    scope.postMessage(answer);
  }
};
