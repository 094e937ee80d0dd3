// The preview of a deck file (json, slides, pptx, ppt, key, odp): a PowerPoint file
// is read by the importer and shown as its first slide with a strip of the
// rest and what could not be carried; "Open in Slides" makes it a page.

import { lazy, Suspense, useEffect, useState } from "react";
import { readDeck, type Deck } from "../deck";
import { addPack, commitPack, navigateTo } from "../store/workspaceStore";
import { testSeams } from "../core/testSeams";

export const DECK_PREVIEW_LIMIT = 40 * 1024 * 1024;
const PREVIEW_DIMS = { w: 960, h: 540 };
const SCALE = 0.5;

export interface PreviewLoad {
  deck: Deck;
  digest?: string;
}

/** Reads a PowerPoint file for the preview; the Airlock reader unless a test gives another. */
export type PptxReader = (bytes: Uint8Array, name: string) => Promise<PreviewLoad>;

const airlockReader: PptxReader = async (bytes, name) => {
  const io = await import("./io");
  const out = await io.importPptxInAirlock(bytes, name);
  return { deck: { slides: out.model.slides, theme: out.model.theme, dims: out.model.dims }, digest: io.lossDigest(out.loss) };
};
let reader: PptxReader = airlockReader;
const setPptxPreviewReader = (r: PptxReader | null) => (reader = r ?? airlockReader);

const SlideView = lazy(async () => ({ default: (await import("./editor/SlideView")).SlideView }));

const extOf = (name: string) => (name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "");

function openInSlides(deck: Deck, name: string): void {
  const title = deck.slides[0]?.heading.trim() || name.replace(/\.[^.]+$/, "") || "Presentation";
  const id = addPack("slides", undefined, undefined, title);
  commitPack(id, deck, "import", { parent: "none", created: true });
  navigateTo(id);
}

function textDeck(bytes: Uint8Array): Deck | null {
  try {
    const v = JSON.parse(new TextDecoder("utf-8", { fatal: true }).decode(bytes)) as unknown;
    if (!v || typeof v !== "object" || !Array.isArray((v as { slides?: unknown }).slides)) return null;
    return readDeck(v);
  } catch {
    return null;
  }
}

type State = { kind: "reading" } | { kind: "failed"; reason: string } | { kind: "deck"; deck: Deck; digest?: string };

export function DeckFilePreview({ name, bytes }: { name: string; bytes: Uint8Array }) {
  const ext = extOf(name);
  // OpenDocument and legacy decks go to the importer too, which says what to do with them.
  const office = ext === "pptx" || ext === "ppt" || ext === "odp";
  const tooLarge = office && bytes.length > DECK_PREVIEW_LIMIT;
  const [state, setState] = useState<State>(() => (office ? { kind: "reading" } : (() => {
    const d = ext === "key" ? null : textDeck(bytes);
    return d ? { kind: "deck", deck: d } : { kind: "failed", reason: "" };
  })()));

  useEffect(() => {
    if (!office || tooLarge) return;
    let live = true;
    setState({ kind: "reading" });
    reader(bytes, name).then(
      (r) => live && setState({ kind: "deck", deck: r.deck, ...(r.digest ? { digest: r.digest } : {}) }),
      (e: unknown) => live && setState({ kind: "failed", reason: (e instanceof Error ? e.message : String(e)).replace(/\.$/, "") }),
    );
    return () => {
      live = false;
    };
  }, [bytes, name, office, tooLarge]);

  if (tooLarge) return <div className="deck-preview deck-preview-note">{`${name} is too large to import (>40 MB)`}</div>;
  if (ext === "key")
    return (
      <div className="deck-preview deck-preview-note">
        <p>{`Binary deck format (${ext.toUpperCase()}).`}</p>
        <p>{`Inline preview isn't wired for ${ext.toUpperCase()} yet — use "Open in Slides" to import.`}</p>
      </div>
    );
  if (state.kind === "reading") return <div className="deck-preview deck-preview-note">Reading presentation…</div>;
  if (state.kind === "failed")
    return office ? (
      <div className="deck-preview deck-preview-note">{`Couldn't preview this presentation: ${state.reason}`}</div>
    ) : (
      <div className="deck-preview deck-preview-note">
        <p>Could not parse this deck.</p>
        <p>{"Expected a Halm slides JSON ({slides: [...], theme: {...}})."}</p>
      </div>
    );
  const { deck, digest } = state;
  const first = deck.slides[0];
  return (
    <div className="deck-preview">
      <div className="deck-preview-bar">
        <span className="deck-preview-count">{`${deck.slides.length} slide(s)`}</span>
        <button type="button" className="deck-preview-open" onClick={() => openInSlides(deck, name)}>
          Open in Slides
        </button>
      </div>
      {first && (
        <div className="deck-preview-stage" style={{ width: PREVIEW_DIMS.w * SCALE, height: PREVIEW_DIMS.h * SCALE, overflow: "hidden" }}>
          <Suspense fallback={null}>
            <SlideView slide={first} theme={deck.theme} dims={deck.dims ?? PREVIEW_DIMS} pageId="preview" scale={(PREVIEW_DIMS.w * SCALE) / (deck.dims ?? PREVIEW_DIMS).w} mode="thumb" offline={true} />
          </Suspense>
        </div>
      )}
      {/* Each item already leads with its number. */}
      <ol className="deck-preview-strip" style={{ listStyle: "none", paddingLeft: 0 }}>
        {deck.slides.map((s, i) => (
          <li key={s.id}>{`${i + 1} · ${Array.from(s.heading).slice(0, 16).join("")}`}</li>
        ))}
      </ol>
      {digest && <p className="deck-preview-loss">{digest}</p>}
    </div>
  );
}

// What tests may reset or replace here; they take it from ./DeckPreview.test-support.
declare global {
  interface HalmTestSeams {
    "slides/DeckPreview": { setPptxPreviewReader: typeof setPptxPreviewReader };
  }
}
testSeams("slides/DeckPreview", { setPptxPreviewReader });
