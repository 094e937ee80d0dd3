// The text reader this build ships: one Tesseract worker with the English
// LSTM data, all loaded from the app's own "/tesseract/" folder (no blob
// worker, nothing cached elsewhere), ended after each scan.

import { decodeImage } from "../faces/image";
import type { TextReader } from "./scan";

export async function tesseractReader(): Promise<TextReader> {
  const { createWorker, OEM } = await import("tesseract.js");
  const worker = await createWorker("eng", OEM.LSTM_ONLY, {
    workerPath: "/tesseract/worker.min.js",
    corePath: "/tesseract/",
    langPath: "/tesseract/",
    workerBlobURL: false,
    gzip: true,
    cacheMethod: "none",
  });
  return {
    async read(source, maxEdge) {
      const img = await decodeImage(source, maxEdge);
      if (!img) return null;
      const canvas = document.createElement("canvas");
      canvas.width = img.width;
      canvas.height = img.height;
      canvas.getContext("2d")!.putImageData(new ImageData(img.data, img.width, img.height), 0, 0);
      const r = await worker.recognize(canvas);
      return r.data.text ?? "";
    },
    end: async () => void (await worker.terminate()),
  };
}
