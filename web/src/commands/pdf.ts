// PDF export: the document IR and its media in, the PDF's bytes out.
import { invoke } from "../core/shell";

/** One media file the document shows; `bytes` are integers 0 to 255. */
export interface MediaBlob {
  id: string;
  bytes: number[];
}

/** Renders the document IR to PDF; rejects with "<kind>: <message>". */
export function pdfRender(ir: unknown, media: MediaBlob[]): Promise<Uint8Array> {
  return invoke<Uint8Array>("pdf_render", { ir, media });
}
