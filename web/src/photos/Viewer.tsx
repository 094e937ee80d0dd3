// The photo viewer, drawn by the morphview gallery: the thumbnail at once and
// the preview over it, arrows, slideshow, shuffle, full screen and the Edit
// panel. Edits are display filters; the file stays as it is.

import { useCallback, useEffect, useRef, useState } from "react";
import type { MorphQuery, MorphResult } from "../morphview";
import { cssFilter, cssTransform, DEFAULT_EDIT, EDITED_NOTE, presetEdit, PRESETS, setEdit, useEdits, withValue, type PhotoEdit } from "./edits";
import { neighbours, previewUrl, shuffleIndex, SLIDESHOW_MS, useViewer, wrapIndex, type ViewerRow } from "./viewer";

const SLIDERS: { key: keyof PhotoEdit; label: string; min: number; max: number; step: number }[] = [
  { key: "brightness", label: "Brightness", min: 0, max: 2, step: 0.01 },
  { key: "contrast", label: "Contrast", min: 0, max: 2, step: 0.01 },
  { key: "saturate", label: "Saturation", min: 0, max: 3, step: 0.01 },
  { key: "grayscale", label: "Grayscale", min: 0, max: 1, step: 0.01 },
  { key: "sepia", label: "Sepia", min: 0, max: 1, step: 0.01 },
  { key: "blur", label: "Blur", min: 0, max: 20, step: 0.5 },
];

function EditPanel({ id }: { id: string }) {
  const edit = useEdits((s) => s.edits[id]) ?? DEFAULT_EDIT;
  const change = (e: PhotoEdit) => setEdit(id, e);
  return (
    <div className="photo-edit-panel" data-photo-edit-panel>
      <p className="muted photo-edit-note">{EDITED_NOTE}</p>
      <div className="photo-edit-presets">
        {Object.keys(PRESETS).map((p) => (
          <button key={p} type="button" onClick={() => change(presetEdit(p))}>
            {p}
          </button>
        ))}
      </div>
      <div className="photo-edit-transform">
        <button type="button" onClick={() => change(withValue(edit, "rotate", edit.rotate - 90))}>Rotate left</button>
        <button type="button" onClick={() => change(withValue(edit, "rotate", edit.rotate + 90))}>Rotate right</button>
        <button type="button" onClick={() => change(withValue(edit, "flipH", !edit.flipH))}>Flip</button>
        <button type="button" onClick={() => change({ ...DEFAULT_EDIT })}>Reset</button>
      </div>
      <div className="photo-edit-sliders">
        {SLIDERS.map((s) => (
          <label key={s.key} className="photo-edit-slider">
            <span>{s.label}</span>
            <input type="range" min={s.min} max={s.max} step={s.step} value={edit[s.key] as number} onChange={(e) => change(withValue(edit, s.key, Number(e.target.value)))} />
          </label>
        ))}
      </div>
    </div>
  );
}

/** Resolves once the picture is decoded, or could not be (the img's own error then shows). */
function decoded(url: string): Promise<void> {
  const im = new Image();
  im.crossOrigin = "anonymous";
  im.src = url;
  return typeof im.decode === "function" ? im.decode().catch(() => undefined) : Promise.resolve();
}

export function PhotoViewer({ query, result }: { query: MorphQuery; result: MorphResult }) {
  const rows = result.rows as unknown as ViewerRow[];
  const args = (query.toolArgs ?? {}) as { startIndex?: number; mode?: string };
  const [index, setIndex] = useState(() => wrapIndex(Math.floor(Number(args.startIndex) || 0), rows.length));
  const [playing, setPlaying] = useState(false);
  const [editing, setEditing] = useState(false);
  const [preview, setPreview] = useState<{ id: string; url: string } | null>(null);
  const [failed, setFailed] = useState<ReadonlySet<string>>(new Set());
  const box = useRef<HTMLDivElement>(null);
  const row = rows[index];
  const edit = useEdits((s) => (row ? s.edits[row.id] : undefined)) ?? DEFAULT_EDIT;

  const move = useCallback((by: number) => setIndex((i) => wrapIndex(i + by, rows.length)), [rows.length]);
  const shuffle = useCallback(() => setIndex((i) => shuffleIndex(i, rows.length)), [rows.length]);

  useEffect(() => {
    useViewer.setState({ openId: row?.id ?? null });
    return () => {
      if (useViewer.getState().openId === row?.id) useViewer.setState({ openId: null });
    };
  }, [row?.id]);

  useEffect(() => {
    if (!row) return;
    let live = true;
    // The preview replaces the thumbnail only once it is decoded: swapped in earlier, the stage stays black while the large picture decodes.
    void previewUrl(row)
      .then((url) => decoded(url).then(() => url))
      .then((url) => live && setPreview({ id: row.id, url }));
    for (const k of neighbours(index, rows.length)) {
      const n = rows[k];
      if (n) void previewUrl(n).then((url) => void (new Image().src = url));
    }
    return () => {
      live = false;
    };
  }, [row, index, rows]);

  useEffect(() => {
    if (!playing) return;
    const t = setInterval(() => (args.mode === "random" ? shuffle() : move(1)), SLIDESHOW_MS);
    return () => clearInterval(t);
  }, [playing, move, shuffle, args.mode]);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const t = e.target as HTMLElement | null;
      if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA")) return;
      if (e.key === "ArrowRight") move(1);
      else if (e.key === "ArrowLeft") move(-1);
      else if (e.key === " ") setPlaying((p) => !p);
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [move]);

  if (!row) return <p className="photo-viewer-empty">No images to show.</p>;
  // The preview once it is there, else the thumbnail; the original when one fails to load.
  const candidates = [preview?.id === row.id ? preview.url : null, row.thumbSrc, row.src].filter((u): u is string => !!u);
  const shown = candidates.find((u) => !failed.has(u));
  const broken = shown === undefined;
  const onError = () => shown && setFailed((f) => new Set([...f, shown]));
  return (
    <div className="photo-viewer" ref={box} data-photo-viewer data-photo-id={row.id} data-editing={editing ? "" : undefined}>
      <div className="photo-viewer-stage">
        {broken ? (
          <p className="photo-viewer-failed">Preview unavailable — {row.name}</p>
        ) : (
          <img key={shown} src={shown} alt={row.name} crossOrigin="anonymous" data-photo-image data-quarter-turn={edit.rotate % 180 === 90 ? "" : undefined} style={{ filter: cssFilter(edit), transform: cssTransform(edit) }} onError={onError} />
        )}
      </div>
      <div className="photo-viewer-bar">
        <button type="button" onClick={() => move(-1)} aria-label="Previous">‹</button>
        <span className="photo-viewer-pos">
          {index + 1} / {rows.length}
        </span>
        <span className="photo-viewer-name">{row.name}</span>
        <button type="button" onClick={() => move(1)} aria-label="Next">›</button>
        <button type="button" onClick={() => setPlaying((p) => !p)}>{playing ? "Pause" : "Play"}</button>
        <button type="button" onClick={shuffle}>Shuffle</button>
        <button type="button" onClick={() => void box.current?.requestFullscreen?.()}>Fullscreen</button>
        <button type="button" onClick={() => setEditing((e) => !e)} aria-pressed={editing}>Edit</button>
      </div>
      {editing && <EditPanel id={row.id} />}
    </div>
  );
}
