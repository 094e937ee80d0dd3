// The preview of one file: a kind's own previewer, else the built-in image,
// PDF, media or code view. Nothing shown here runs: SVG goes only into
// an <img>, code is highlight output (escaped text nodes), and raw text is
// never inserted as HTML.

import { createElement, Fragment, Suspense, useEffect, useMemo, useRef, useState, type ReactNode } from "react";
import { registeredKinds } from "../canvas/registry";
import { lowlight } from "../doc/schema/languages";
import { assetUrl } from "../core/shell";
import { base64Bytes, readFile, type FileEntry } from "../files";
import { PdfPreview } from "./PdfPreview";
import { builtInPreview, clampZoom, codeHeader, CODE_LINES, COLOUR_LIMIT, isOversized, languageOf, oversizedText, readModeOf } from "./model";

/** Audio and video bigger than this are not pulled into the page as a data URL. */
const MEDIA_LIMIT = 64 * 1024 * 1024;
const MEDIA_MIMES: Record<string, string> = {
  mp4: "video/mp4", mov: "video/quicktime", webm: "video/webm", mkv: "video/x-matroska", avi: "video/x-msvideo", m4v: "video/mp4",
  mp3: "audio/mpeg", wav: "audio/wav", aac: "audio/aac", flac: "audio/flac", m4a: "audio/mp4", ogg: "audio/ogg", aiff: "audio/aiff",
};

export interface Previewer {
  kind: string | null;
  label: string | null;
}

/** The first kind whose preview extensions hold the file's, else a built-in preview, else none. */
export function previewerOf(ext: string): Previewer & { builtIn: ReturnType<typeof builtInPreview> } {
  const k = registeredKinds().find((x) => x.preview && x.previewExtensions?.includes(ext));
  if (k) return { kind: k.type, label: openLabel(k.type, k.label), builtIn: null };
  return { kind: null, label: null, builtIn: builtInPreview(ext) };
}
const openLabel = (type: string, label: string) => ({ doc: "Docs", sheet: "Sheets", slides: "Slides" })[type] ?? label;

type Loaded =
  | { state: "loading" }
  | { state: "failed"; reason: string }
  | { state: "bytes"; bytes: Uint8Array }
  | { state: "text"; text: string }
  | { state: "url"; url: string };

export function useFileBytes(e: FileEntry | null): Loaded {
  const [v, setV] = useState<Loaded>({ state: "loading" });
  useEffect(() => {
    if (!e) return;
    let live = true;
    setV({ state: "loading" });
    const mode = readModeOf(e.ext);
    // PDFs and pictures load from their asset URL (streamed by the shell,
    // never held in the page whole). The web view's media player does not
    // read the asset scheme, so audio and video come in as data URLs.
    const p: Promise<Loaded> =
      mode === "url" && builtInPreview(e.ext) === "media"
        ? readFile(e.uri, "base64").then((b64) => ({ state: "url", url: `data:${MEDIA_MIMES[e.ext] ?? "application/octet-stream"};base64,${b64}` }))
        : mode === "url"
          ? Promise.resolve({ state: "url", url: assetUrl(e.path) })
          : mode === "utf8"
            ? readFile(e.uri, "utf8").then((text) => ({ state: "text", text }))
            : readFile(e.uri, "base64").then((b64) => ({ state: "bytes", bytes: base64Bytes(b64) }));
    p.then(
      (x) => live && setV(x),
      (err) => live && setV({ state: "failed", reason: err instanceof Error ? err.message : String(err) }),
    );
    return () => {
      live = false;
    };
  }, [e?.uri, e?.mtime]);
  return v;
}

export function PreviewBody({ entry, onOpenExternally, onLoaded }: { entry: FileEntry; onOpenExternally: () => void; onLoaded: (bytes: Uint8Array | null) => void }) {
  const who = previewerOf(entry.ext);
  const tooBig = isOversized(entry) || (builtInPreview(entry.ext) === "media" && entry.size > MEDIA_LIMIT);
  const data = useFileBytes(tooBig ? null : entry);
  const bytes = useMemo(() => (data.state === "bytes" ? data.bytes : data.state === "text" ? new TextEncoder().encode(data.text) : null), [data]);
  useEffect(() => {
    onLoaded(bytes);
  }, [bytes]);
  if (tooBig) return <div className="stacks-oversized" data-stacks-oversized>{oversizedText(entry.size)}</div>;
  if (data.state === "loading") return <div className="stacks-muted">Loading preview…</div>;
  if (data.state === "failed") return <div className="stacks-muted" data-stacks-preview-error>{`Could not preview ${entry.name}: ${data.reason}`}</div>;
  if (who.kind) {
    const k = registeredKinds().find((x) => x.type === who.kind)!;
    return (
      <div className="stacks-kind-preview" data-stacks-kind-preview={who.kind}>
        {/* A kind's preview may load on first use: only this box waits for it. */}
        <Suspense fallback={<div className="stacks-muted">Loading preview…</div>}>{bytes && k.preview ? createElement(k.preview, { name: entry.name, bytes }) : null}</Suspense>
      </div>
    );
  }
  if (who.builtIn === "image" && data.state === "url") return <ImagePreview url={data.url} name={entry.name} onOpenExternally={onOpenExternally} />;
  if (who.builtIn === "media" && data.state === "url") return <MediaPreview url={data.url} ext={entry.ext} name={entry.name} />;
  if (who.builtIn === "pdf" && data.state === "url") return <PdfPreview url={data.url} name={entry.name} />;
  if (data.state === "text") return <CodePreview text={data.text} ext={entry.ext} />;
  return <div className="stacks-muted">No preview for {entry.name}.</div>;
}

/** Why a picture the shell was asked for did not come. */
const UNLOADED = "the file could not be loaded (moved, removed, or outside the granted folders)";

function ImagePreview({ url, name, onOpenExternally }: { url: string; name: string; onOpenExternally: () => void }) {
  const [zoom, setZoom] = useState(1);
  const [pan, setPan] = useState({ x: 0, y: 0 });
  const drag = useRef<{ x: number; y: number; px: number; py: number } | null>(null);
  const [broken, setBroken] = useState(false);
  const set = (z: number) => {
    const c = clampZoom(z);
    setZoom(c);
    if (c <= 1) setPan({ x: 0, y: 0 });
  };
  if (broken) return <div className="stacks-muted" data-stacks-preview-error>{`Could not preview ${name}: ${UNLOADED}`}</div>;
  return (
    <div className="stacks-image">
      <div className="stacks-image-bar">
        <button type="button" onClick={() => set(zoom / 1.25)} aria-label="Zoom out">−</button>
        <span data-stacks-zoom>{Math.round(zoom * 100)}%</span>
        <button type="button" onClick={() => set(zoom * 1.25)} aria-label="Zoom in">+</button>
        <button type="button" onClick={() => set(1)}>Fit</button>
        <button type="button" onClick={onOpenExternally}>Open externally</button>
      </div>
      <div
        className="stacks-image-stage"
        data-stacks-image-stage
        onWheel={(ev) => set(ev.deltaY < 0 ? zoom * 1.1 : zoom / 1.1)}
        onPointerDown={(ev) => {
          if (zoom <= 1) return;
          drag.current = { x: ev.clientX, y: ev.clientY, px: pan.x, py: pan.y };
        }}
        onPointerMove={(ev) => {
          const d = drag.current;
          if (d) setPan({ x: d.px + ev.clientX - d.x, y: d.py + ev.clientY - d.y });
        }}
        onPointerUp={() => (drag.current = null)}
        onPointerLeave={() => (drag.current = null)}
      >
        <img src={url} alt={name} draggable={false} onError={() => setBroken(true)} data-stacks-image style={{ transform: `translate(${pan.x}px, ${pan.y}px) scale(${zoom})` }} />
      </div>
    </div>
  );
}

function MediaPreview({ url, ext, name }: { url: string; ext: string; name: string }) {
  const [meta, setMeta] = useState<string>("");
  const video = ["mp4", "mov", "webm", "mkv", "avi", "m4v"].includes(ext);
  const onMeta = (ev: { currentTarget: HTMLMediaElement }) => setMeta(`${ev.currentTarget.duration.toFixed(2)} s`);
  const onError = () => setMeta(`Could not preview ${name}: the recording could not be played`);
  return (
    <div className="stacks-media">
      {video ? <video src={url} controls onLoadedMetadata={onMeta} onError={onError} /> : <audio src={url} controls onLoadedMetadata={onMeta} onError={onError} />}
      <div className="stacks-muted" data-stacks-media-meta>{meta}</div>
    </div>
  );
}

interface HastNode {
  type: string;
  value?: string;
  tagName?: string;
  properties?: { className?: string[] };
  children?: HastNode[];
}

function renderHast(n: HastNode, key: number): ReactNode {
  if (n.type === "text") return n.value ?? "";
  const kids = (n.children ?? []).map(renderHast);
  if (n.type === "element") return createElement("span", { key, className: (n.properties?.className ?? []).join(" ") }, ...kids);
  return createElement(Fragment, { key }, ...kids);
}

export function CodePreview({ text, ext }: { text: string; ext: string }) {
  const lines = useMemo(() => text.replace(/\n$/, "").split("\n"), [text]);
  const shown = useMemo(() => lines.slice(0, CODE_LINES).join("\n"), [lines]);
  const lang = languageOf(ext);
  const body = useMemo(() => {
    if (text.length > COLOUR_LIMIT || !lowlight.registered(lang)) return shown;
    try {
      return renderHast(lowlight.highlight(lang, shown) as unknown as HastNode, 0);
    } catch {
      return shown;
    }
  }, [shown, lang, text.length]);
  return (
    <div className="stacks-code">
      <div className="stacks-code-head">
        <span data-stacks-code-header>{codeHeader(lines.length, ext)}</span>
        <button type="button" onClick={() => void navigator.clipboard?.writeText(shown)}>Copy</button>
      </div>
      <pre className="hljs" data-stacks-code>
        <code>{body}</code>
      </pre>
    </div>
  );
}
