// What a PowerPoint import could not carry, in the words and order the reader
// sees them: the worst losses first, each counted by parts or by slides.

export interface ImportLoss {
  featureId: string;
  action: "dropped" | "degraded";
  detail: string;
}

export const LOSS_ORDER: readonly [string, "dropped" | "degraded", (n: number, slides: number) => string][] = [
  ["pptx.import.smartart", "dropped", (_n, s) => `a SmartArt diagram on ${s} slide(s) — its text lives inside the diagram data and the whole graphic frame is dropped, so a process diagram with eight labelled steps arrives as nothing at all`],
  ["pptx.import.embedded-ole", "dropped", (_n, s) => `an embedded object on ${s} slide(s) (a spreadsheet range, a document, a diagram from another tool) — content a reader reads, and it is gone`],
  ["pptx.import.media.video-audio", "dropped", () => "embedded video or audio — nothing represents the media, no poster frame and no placeholder, so a deck built around a demo imports as a deck with a hole in it"],
  ["pptx.import.comments", "dropped", (n) => `${n} slide-comment part(s) — a reviewer's question, an approval, a correction; none of it survives and the reader cannot quote it`],
  ["pptx.import.image.linked-external", "dropped", (n) => `${n} linked (not embedded) picture(s) — a picture a reader sees, and only the embedded form imports`],
  [
    "pptx.import.slide.chrome",
    "dropped",
    (_n, s) => `footer / slide-number / date placeholder text on ${s} slide(s) — only title, subtitle and body placeholders are read, so "Confidential" markings, page numbers and dates authored into slide chrome are gone`,
  ],
  ["pptx.import.shape.custom-geometry", "dropped", (_n, s) => `a freeform (custom-geometry) shape on ${s} slide(s) — dropped entirely; this model has blocks, not a shape canvas`],
  ["pptx.import.table.cell-borders", "dropped", (n) => `${n} table-cell border(s) — the cells and their text import, the rules between them do not`],
  ["pptx.import.chart", "degraded", (_n, s) => `a chart on ${s} slide(s) imports as STRUCTURED points from its FIRST series' cached data — further series, the axes, the labels and the original formatting are not carried`],
  ["pptx.import.presentation.sections", "dropped", (n) => `${n} section(s) organising the deck — every slide imports in order; the grouping a long deck is navigated by does not`],
  ["pptx.import.presentation.hidden-slides", "degraded", (n) => `${n} hidden slide(s) imported VISIBLE — the backup slide the author hid before presenting is now in the deck`],
  ["pptx.import.shape.preset-geometry", "degraded", (n) => `${n} shape(s) use a preset geometry outside the five kinds this model draws (ellipse/rect/roundRect/triangle/line) — a pentagon really does import as a box`],
  ["pptx.import.shape.gradient-fill", "degraded", (n) => `${n} gradient fill(s) collapse to their FIRST stop — direction, further stops and stop positions are dropped`],
  ["pptx.import.background.gradient", "degraded", (n) => `${n} gradient slide background(s) collapse to their first stop — Slide.bgFill carries one colour`],
  ["pptx.import.text.bullets", "degraded", (n) => `${n} auto-numbered list level(s) import as plain BULLETS — this model has no ordered-list block for them`],
  ["pptx.import.shape.effects", "dropped", (_n, s) => `shadow / glow / reflection / 3-D effects on ${s} slide(s) — shapes import at the right position with the right fill and none of the depth the deck was designed with`],
  ["pptx.import.shape.pattern-fill", "degraded", (n) => `${n} pattern fill(s) paint as a FLAT colour — the hatch or checker the shape carries is not drawn`],
  [
    "pptx.import.text.autofit",
    "degraded",
    (n) => `${n} shrink-to-fit text ${n === 1 ? "body" : "bodies"} import at FULL size — the fontScale PowerPoint recorded is discarded, so a dense slide arrives overflowing its placeholder`,
  ],
  ["pptx.import.text.columns", "degraded", (n) => `${n} multi-column text ${n === 1 ? "body" : "bodies"} set as ONE column — same words, same order, roughly twice the height in a placeholder that cannot grow`],
  ["pptx.import.fonts.embedded", "dropped", (n) => `${n} embedded font part(s) not loaded — the deck renders in a fallback face, which reflows lines and overruns boxes set in large type on a fixed canvas`],
  ["pptx.import.animation", "dropped", (_n, s) => `slide animations on ${s} slide(s) — the build order and every effect are not carried`],
  ["pptx.import.transition", "dropped", (_n, s) => `slide transitions on ${s} slide(s) — Presentation.transition exists in the model and is never populated from the file`],
  ["pptx.import.image.unsupported-format", "dropped", (n) => `${n} picture(s) in a format this app cannot draw (EMF, WMF, TIFF) were not imported`],
];

/** The loss in a few words for the import notice. */
export function lossDigest(loss: readonly ImportLoss[]): string | undefined {
  if (!loss.length) return undefined;
  const head = loss[0]!.detail.split(" — ")[0];
  return `${loss.length} thing(s) could not be carried over: ${head}${loss.length > 1 ? ` (+${loss.length - 1} more)` : ""}.`;
}
