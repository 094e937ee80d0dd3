// Reading the text in photos: the 2,000 most recent photos, each drawn at up
// to 1,600 pixels and read by one shared English worker, which is ended when
// the scan is done. One scan at a time.

import { toast } from "../../core/toast";
import { errorText } from "../../core/shell";
import { ingestText, ocrReady, setOcrEnabled, useOcr } from "./search";

export const OCR_CANDIDATES = 2000;
export const OCR_MAX_EDGE = 1600;

export interface OcrPhoto {
  id: string;
  name: string;
  /** The original, else the thumbnail. */
  sources: string[];
  takenAt: number;
}

/** The reader: one worker, asked photo by photo, ended at the end. */
export interface TextReader {
  read(source: string, maxEdge: number): Promise<string | null>;
  end(): Promise<void>;
}

/** The reader this build ships, or why there is none. */
export type ReaderFactory = () => Promise<TextReader>;

let factory: ReaderFactory = async () => {
  throw new Error("the text reader is not bundled with this build");
};
export const setTextReaderFactory = (f: ReaderFactory) => void (factory = f);

let running: Promise<number> | null = null;
export const ocrScanRunning = () => running !== null;

/** Enables the index and reads every unscanned candidate; answers how many photos have text. */
export function scanPhotoText(photos: readonly OcrPhoto[]): Promise<number> {
  if (running) return running;
  running = (async () => {
    await ocrReady();
    setOcrEnabled(true);
    const todo = [...photos]
      .sort((a, b) => b.takenAt - a.takenAt)
      .slice(0, OCR_CANDIDATES)
      .filter((p) => !useOcr.getState().scanned[p.id]);
    useOcr.setState({ progress: { running: true, done: 0, total: todo.length } });
    let reader: TextReader | null = null;
    try {
      if (todo.length) reader = await factory();
      let done = 0;
      for (const p of todo) {
        let text: string | null = null;
        for (const src of p.sources) {
          text = await reader!.read(src, OCR_MAX_EDGE).catch(() => null);
          if (text !== null) break;
        }
        // Marked scanned also when no image could be read: it is not retried.
        ingestText(p.id, p.name, text ?? "");
        useOcr.setState({ progress: { running: true, done: ++done, total: todo.length } });
        await new Promise((r) => setTimeout(r, 0));
      }
      const n = Object.keys(useOcr.getState().texts).length;
      toast(`Text search ready — read text in ${n} photos. Try “find the photo with …”.`);
      return n;
    } catch (e) {
      toast(`Photo text scan failed: ${errorText(e)}`);
      throw e;
    } finally {
      await reader?.end().catch(() => undefined);
      useOcr.setState({ progress: { ...useOcr.getState().progress, running: false } });
      running = null;
    }
  })();
  return running;
}
