// Opening a file of the granted folders as a new document, sheet or slides
// page: the guards, the reader by kind, and the landing with its notice.

import { recordActivity } from "../core/activity";
import { toast } from "../core/toast";
import { markdownToSlides, readDeck } from "../deck";
import { landImportedPage, lossDigest, TOAST_LOSS_BUDGET } from "../doc/import";
import type { FileEntry } from "../files";
import { converterFor } from "../store/converters";
import { defaultContentOf } from "../store/schema";
import type { LossEntry } from "../doc/export/book";

const MB = 1024 * 1024;
const WORD_LIMIT = 25 * MB;
const BASE64_LIMIT = 40 * 1000 * 1000;

export const APP_NAMES: Readonly<Record<string, string>> = { doc: "Docs", sheet: "Sheets", slides: "Slides" };
const DEFAULT_TITLES: Readonly<Record<string, string>> = { doc: "Untitled page", sheet: "Spreadsheet", slides: "Presentation" };

/** Why the file is not opened at all, or null. */
export function openGuard(e: Pick<FileEntry, "name" | "ext" | "size">, base64: boolean): string | null {
  if ((e.ext === "docx" || e.ext === "doc") && e.size > WORD_LIMIT)
    return `${e.name} is too large to open inline (Word docs over 25 MB freeze the editor). Use Reveal and open it in Word or Pages.`;
  if (base64 && e.size > BASE64_LIMIT) return `${e.name} is too large to import (>40 MB)`;
  return null;
}

interface Imported {
  title: string | null;
  content: unknown;
  loss: LossEntry[];
  chrome?: unknown;
  pageSetup?: unknown;
}

const text = (bytes: Uint8Array) => new TextDecoder("utf-8", { fatal: true }).decode(bytes).replace(/^\uFEFF/, "");

/** The page content for the kind, or null when the kind has no reader for the extension. */
export async function readAs(kind: string, e: Pick<FileEntry, "name" | "ext">, bytes: Uint8Array): Promise<Imported | null> {
  const { ext, name } = e;
  if (kind === "doc") {
    if (ext === "txt")
      return { title: null, content: { type: "doc", content: text(bytes).replace(/\r\n?/g, "\n").split("\n").map((l) => (l ? { type: "paragraph", content: [{ type: "text", text: l }] } : { type: "paragraph" })) }, loss: [] };
    if (!["docx", "md", "mdx", "markdown"].includes(ext)) return null;
    const r = await converterFor("doc")!.importDetailed!(ext === "mdx" ? `${name}.md` : name, bytes);
    return { title: r.title, content: r.content, loss: r.loss as LossEntry[], chrome: r.chrome, pageSetup: r.pageSetup };
  }
  if (kind === "sheet") {
    if (!["xlsx", "xlsm", "xls", "csv", "tsv"].includes(ext)) return null;
    const r = await converterFor("sheet")!.importDetailed!(name, bytes);
    return { title: null, content: r.content, loss: r.loss as LossEntry[] };
  }
  if (kind === "slides") {
    if (["pptx", "ppt", "key", "odp"].includes(ext)) {
      const r = await converterFor("slides")!.importDetailed!(name, bytes);
      return { title: null, content: r.content, loss: r.loss as LossEntry[] };
    }
    if (ext === "json" || ext === "slides") return { title: null, content: readDeck(JSON.parse(text(bytes))), loss: [] };
    const deck = readDeck(defaultContentOf("slides"));
    return { title: null, content: { ...deck, slides: markdownToSlides(text(bytes)) }, loss: [] };
  }
  return null;
}

/** Opens the file's bytes as a new page of the kind, with the notice the user hears. */
export async function openInApp(kind: string, e: FileEntry, bytes: Uint8Array): Promise<boolean> {
  recordActivity({ category: "file", label: "stacks.open_in_app", detail: `${kind} ${e.ext}` });
  const app = APP_NAMES[kind] ?? kind;
  let r: Imported | null;
  try {
    r = await readAs(kind, e, bytes);
  } catch (err) {
    toast(`Couldn't import ${e.name}: ${err instanceof Error ? err.message : String(err)}`, 5000, { important: true });
    return false;
  }
  const content = r ? r.content : defaultContentOf(kind);
  const loss = r?.loss ?? [];
  const digest = loss.length ? lossDigest(loss, TOAST_LOSS_BUDGET) : "";
  const landing = landImportedPage(
    e.name,
    r?.title || DEFAULT_TITLES[kind] || e.name,
    content as never,
    { chrome: r?.chrome, pageSetup: r?.pageSetup, loss, origin: { door: "stacks-preview", path: e.path, format: e.ext, bytes: e.size, ...(digest ? { note: digest } : {}) } },
    undefined,
    true,
    kind,
  );
  if (!landing.landed) {
    toast(landing.message ?? `Couldn't import ${e.name}`, 5000, { important: true });
    return false;
  }
  if (digest) toast(`Opened ${e.name} in ${app} — ${digest}`, 8000);
  else toast(`Opened ${e.name} in ${app}`, 3000);
  return true;
}
