// The built-in PDF preview: the file's pages drawn by PDF.js. The engine and
// its data (worker, CMaps, standard fonts, colour profiles, image decoders)
// come from the page's own files; nothing in the PDF runs: code evaluation
// and scripting are off, forms are not drawn as widgets, and a link inside it
// opens only through the one link opener (http, https, mailto).

import { useEffect, useRef, useState } from "react";
import { openExternalOrReport } from "../connections";
import { isShell } from "../core/shell";

type PdfJs = typeof import("pdfjs-dist/legacy/build/pdf.mjs");
type PdfDoc = Awaited<ReturnType<PdfJs["getDocument"]>["promise"]>;
type PdfPage = Awaited<ReturnType<PdfDoc["getPage"]>>;

/** Where the page's build puts the engine's worker and data (see vite.config.ts). */
export const PDFJS_BASE = "/pdfjs/";

export const NO_BYTES_TEXT = "PDF preview requires a binary-capable file read.";
export const NO_BYTES_HINT = `Use "Reveal in the file manager" to open externally.`;

let engine: Promise<PdfJs> | null = null;
/** The engine, loaded on first use with its worker from the page's own files. */
export function loadPdfEngine(): Promise<PdfJs> {
  engine ??= import("pdfjs-dist/legacy/build/pdf.mjs").then((m) => {
    if (!m.GlobalWorkerOptions.workerSrc && typeof window !== "undefined" && isShell()) m.GlobalWorkerOptions.workerSrc = `${PDFJS_BASE}pdf.worker.min.mjs`;
    return m;
  });
  return engine;
}

/** What the engine is given: the bytes, and the page's own copies of its data; no code of the file runs. */
export function pdfSource(data: Uint8Array) {
  return {
    data,
    isEvalSupported: false,
    enableXfa: false,
    disableWorkerRendering: true,
    cMapUrl: `${PDFJS_BASE}cmaps/`,
    cMapPacked: true,
    standardFontDataUrl: `${PDFJS_BASE}standard_fonts/`,
    iccUrl: `${PDFJS_BASE}iccs/`,
    wasmUrl: `${PDFJS_BASE}wasm/`,
    // The page's fonts stay the page's: missing ones are drawn from the standard set.
    useSystemFonts: false,
  };
}

export interface PdfLink {
  url: string;
  /** In CSS pixels of the drawn page. */
  left: number;
  top: number;
  width: number;
  height: number;
}

interface LinkAnnotation {
  subtype?: string;
  url?: string;
  unsafeUrl?: string;
  rect?: number[];
}

/** The page's web links, placed over the drawn page (internal jumps are left out). */
export function pageLinks(annotations: readonly LinkAnnotation[], toViewport: (rect: number[]) => number[]): PdfLink[] {
  const out: PdfLink[] = [];
  for (const a of annotations) {
    const url = a.url;
    if (a.subtype !== "Link" || typeof url !== "string" || !url || !Array.isArray(a.rect) || a.rect.length !== 4) continue;
    const [x1, y1, x2, y2] = toViewport(a.rect);
    out.push({ url, left: Math.min(x1!, x2!), top: Math.min(y1!, y2!), width: Math.abs(x2! - x1!), height: Math.abs(y2! - y1!) });
  }
  return out;
}

type State = { state: "loading" } | { state: "none" } | { state: "failed"; reason: string } | { state: "ready"; doc: PdfDoc };

/** Reads the file from its asset URL; no bytes (outside the desktop app, or an empty file) is its own state. */
async function readPdf(url: string): Promise<Uint8Array | null> {
  if (!isShell()) return null;
  const res = await fetch(url);
  if (!res.ok) throw new Error((await res.text().catch(() => "")) || `HTTP ${res.status}`);
  const bytes = new Uint8Array(await res.arrayBuffer());
  return bytes.length ? bytes : null;
}

export function PdfPreview({ url, name, read = readPdf }: { url: string; name: string; read?: (url: string) => Promise<Uint8Array | null> }) {
  const [s, setS] = useState<State>({ state: "loading" });
  useEffect(() => {
    let live = true;
    let loading: ReturnType<PdfJs["getDocument"]> | null = null;
    setS({ state: "loading" });
    (async () => {
      const bytes = await read(url);
      if (!live) return;
      if (!bytes) return setS({ state: "none" });
      const pdfjs = await loadPdfEngine();
      if (!live) return;
      loading = pdfjs.getDocument(pdfSource(bytes));
      const doc = await loading.promise;
      if (live) setS({ state: "ready", doc });
    })().catch((e) => live && setS({ state: "failed", reason: e instanceof Error ? e.message : String(e) }));
    return () => {
      live = false;
      void loading?.destroy();
    };
  }, [url]);
  if (s.state === "loading") return <div className="stacks-muted">Loading preview…</div>;
  if (s.state === "failed") return <div className="stacks-muted" data-stacks-preview-error>{`Could not preview ${name}: ${s.reason}`}</div>;
  if (s.state === "none")
    return (
      <div className="stacks-pdf" data-stacks-pdf-nobytes>
        <div>{NO_BYTES_TEXT}</div>
        <div className="stacks-muted">{NO_BYTES_HINT}</div>
      </div>
    );
  return (
    <div className="stacks-pdf" data-stacks-pdf data-pages={s.doc.numPages}>
      {Array.from({ length: s.doc.numPages }, (_, i) => (
        <PdfPageView key={i} doc={s.doc} index={i + 1} eager={i === 0} />
      ))}
    </div>
  );
}

/** Widest a page is drawn, in CSS pixels; narrower panes draw it to their width. */
const MAX_PAGE_WIDTH = 900;

function PdfPageView({ doc, index, eager }: { doc: PdfDoc; index: number; eager: boolean }) {
  const box = useRef<HTMLDivElement | null>(null);
  const canvas = useRef<HTMLCanvasElement | null>(null);
  const [visible, setVisible] = useState(eager || typeof IntersectionObserver === "undefined");
  const [links, setLinks] = useState<PdfLink[]>([]);
  const [drawn, setDrawn] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);

  // Pages further down are drawn when they come near the view.
  useEffect(() => {
    if (visible || !box.current) return;
    const io = new IntersectionObserver((es) => es.some((e) => e.isIntersecting) && setVisible(true), { rootMargin: "400px" });
    io.observe(box.current);
    return () => io.disconnect();
  }, [visible]);

  useEffect(() => {
    if (!visible) return;
    let live = true;
    let task: { cancel(): void; promise: Promise<void> } | null = null;
    (async () => {
      const page: PdfPage = await doc.getPage(index);
      const base = page.getViewport({ scale: 1 });
      const avail = Math.min(MAX_PAGE_WIDTH, box.current?.parentElement?.clientWidth || MAX_PAGE_WIDTH) - 16;
      const viewport = page.getViewport({ scale: Math.max(0.25, avail / base.width) });
      const c = canvas.current;
      if (!live || !c) return;
      const ratio = window.devicePixelRatio || 1;
      c.width = Math.floor(viewport.width * ratio);
      c.height = Math.floor(viewport.height * ratio);
      c.style.width = `${Math.floor(viewport.width)}px`;
      c.style.height = `${Math.floor(viewport.height)}px`;
      task = page.render({ canvas: c, viewport, transform: ratio === 1 ? undefined : [ratio, 0, 0, ratio, 0, 0] });
      await task.promise;
      const annotations = (await page.getAnnotations({ intent: "display" })) as LinkAnnotation[];
      if (!live) return;
      setLinks(pageLinks(annotations, ([x1, y1, x2, y2]) => [...viewport.convertToViewportPoint(x1!, y1!), ...viewport.convertToViewportPoint(x2!, y2!)]));
      setDrawn(true);
    })().catch((e) => live && setFailed(e instanceof Error ? e.message : String(e)));
    return () => {
      live = false;
      task?.cancel();
    };
  }, [visible, doc, index]);

  return (
    <div className="stacks-pdf-page" ref={box} data-stacks-pdf-page={index} data-drawn={drawn ? "1" : "0"}>
      <canvas ref={canvas} />
      {links.map((l, i) => (
        <a
          key={i}
          href={l.url}
          title={l.url}
          className="stacks-pdf-link"
          data-stacks-pdf-link
          style={{ left: l.left, top: l.top, width: l.width, height: l.height }}
          onClick={(ev) => {
            ev.preventDefault();
            void openExternalOrReport(l.url);
          }}
        />
      ))}
      {failed ? <div className="stacks-muted">{`Page ${index} could not be drawn: ${failed}`}</div> : null}
    </div>
  );
}
