// Importing a zipped site as a multi-file artifact. The archive is unpacked in
// a worker, so a large or hostile archive never holds up the page; where no
// worker can start (tests, a refused worker) it is unpacked here.

import { unpackSiteHere, type UnpackedSite } from "./siteUnpack";

export { type UnpackedSite } from "./siteUnpack";

export type UnpackAnswer = UnpackedSite | { error: string };

let lastPlace: "worker" | "page" | null = null;
/** Where the last archive was unpacked (for the end-to-end tests). */
export const _lastUnpackPlace = () => lastPlace;

function unpackInWorker(bytes: Uint8Array): Promise<UnpackAnswer> | null {
  if (typeof Worker === "undefined") return null;
  let worker: Worker;
  try {
    worker = new Worker(new URL("./siteZip.worker.ts", import.meta.url));
  } catch {
    return null;
  }
  return new Promise((resolve) => {
    const done = (a: UnpackAnswer | null) => {
      worker.terminate();
      // A worker that failed to start or died unpacks here instead.
      lastPlace = a ? "worker" : "page";
      resolve(a ?? unpackSiteHere(bytes));
    };
    worker.onmessage = (ev: MessageEvent<UnpackAnswer>) => done(ev.data && typeof ev.data === "object" ? ev.data : null);
    worker.onerror = (ev) => {
      ev.preventDefault();
      done(null);
    };
    const copy = bytes.slice();
    worker.postMessage(copy, [copy.buffer]);
  });
}

export async function unpackSite(bytes: Uint8Array): Promise<UnpackAnswer> {
  const inWorker = unpackInWorker(bytes);
  if (inWorker) return inWorker;
  lastPlace = "page";
  return unpackSiteHere(bytes);
}
