// Importing a file into the open deck: Markdown (and plain text) read here,
// .pptx through the deck importer when it is available.

import { isUntouchedDeck, markdownToSlides, type Deck, type Dims, type Slide, type Theme } from "../../deck";
import type { DeckModel } from "./model";

export const MAX_MARKDOWN_BYTES = 2_000_000;
export const IMPORT_ACCEPT = ".md,.markdown,.pptx,text/markdown,text/x-markdown,text/plain,application/vnd.openxmlformats-officedocument.presentationml.presentation";
export const IMPORTER_UNAVAILABLE = "Couldn't load the importer — check your connection, or reload to update.";

const q = (name: string) => `“${name}”`;

export interface PptxImport {
  slides: Slide[];
  theme?: Theme;
  /** The file's own shape (960 wide, its aspect for the height). */
  dims?: Dims;
  /** What could not be carried over, in a few words. */
  lossDigest?: string;
}

export interface ImportDeps {
  notice: (text: string, ms: number) => void;
  readOnly: () => boolean;
  /** The .pptx importer (null when its code cannot be loaded). */
  importPptx?: (() => Promise<((bytes: ArrayBuffer, name: string) => Promise<PptxImport>) | null>) | undefined;
}

export interface PickedFile {
  name: string;
  size: number;
  type: string;
  text(): Promise<string>;
  arrayBuffer(): Promise<ArrayBuffer>;
}

function kindOf(f: PickedFile): "md" | "pptx" | null {
  const n = f.name.toLowerCase();
  if (/\.(md|markdown|txt)$/.test(n) || ["text/markdown", "text/x-markdown", "text/plain"].includes(f.type)) return "md";
  if (n.endsWith(".pptx") || f.type === "application/vnd.openxmlformats-officedocument.presentationml.presentation") return "pptx";
  return null;
}

export async function importIntoDeck(model: DeckModel, f: PickedFile, deps: ImportDeps): Promise<void> {
  if (deps.readOnly()) return;
  const kind = kindOf(f);
  if (!kind) return deps.notice(`Can't import ${q(f.name)} — choose a .md or .pptx file.`, 4000);
  if (kind === "md") {
    if (f.size > MAX_MARKDOWN_BYTES) return deps.notice(`${q(f.name)} is too large to import as markdown.`, 3500);
    const slides = markdownToSlides(await f.text());
    if (!slides.length) return deps.notice(`${q(f.name)} carries no slides — nothing was imported.`, 4000);
    model.commitEdit();
    if (isUntouchedDeck(model.deck)) {
      model.current = 0;
      model.apply({ ...model.deck, slides });
    } else model.appendSlides(slides);
    return deps.notice(`Imported ${q(f.name)}.`, 3000);
  }
  const load = deps.importPptx ? await deps.importPptx().catch(() => null) : null;
  if (!load) return deps.notice(IMPORTER_UNAVAILABLE, 4000);
  let result: PptxImport;
  try {
    result = await load(await f.arrayBuffer(), f.name);
  } catch (e) {
    const reason = (e instanceof Error ? e.message : String(e)).replace(/\.$/, "");
    return deps.notice(`Can't import ${q(f.name)} — ${reason}.`, 6000);
  }
  if (!result.slides.length) return deps.notice(`${q(f.name)} carries no slides — nothing was imported.`, 4000);
  // The importer maps the file's width to 960 px; its height follows the file's aspect, so a 4:3 deck is not squeezed.
  const next: Deck = { slides: result.slides, theme: result.theme ?? model.deck.theme, ...(result.dims ? { dims: result.dims } : {}) };
  model.commitEdit();
  model.current = 0;
  model.apply(next);
  if (result.lossDigest) deps.notice(`Imported ${q(f.name)} — ${result.lossDigest}`, 8000);
  else deps.notice(`Imported ${q(f.name)}.`, 3000);
}
