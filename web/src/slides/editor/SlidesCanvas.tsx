// The slides editor: the stage at the deck's size, the thumbnail strip, the
// formatting bar, anchored-block tools, speaker notes, the deck look, search,
// present mode and the assistant actions, over the editor state of model.ts.

import "@fontsource/inter-tight/latin-400.css";
import "@fontsource/inter-tight/latin-600.css";
import "@fontsource/inter-tight/latin-700.css";
import "@fontsource/quicksand/latin-400.css";
import "@fontsource/quicksand/latin-700.css";
import "@fontsource/lora/latin-400.css";
import "./slides.css";
import { useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { flushSync } from "react-dom";
import { toPng } from "html-to-image";
import { registerEditorHistory } from "../../canvas/edits";
import type { CanvasHandle, CanvasProps } from "../../canvas/registry";
import { useCanvasModel } from "../../canvas/useCanvasModel";
import { areaLogger } from "../../core/diagnostics/areaLogger";
import { activeOneAnswer } from "../../ai/textModel";
import { toast } from "../../core/toast";
import { useNetworkModeStore } from "../../net/posture";
import {
  CANVAS_PRESETS,
  clampSize,
  deckPlainText,
  deriveTheme,
  fontLabelOf,
  LAYOUTS,
  measuredFitText,
  readFont,
  sizeLabel,
  SLIDE_BLOCK_TYPES,
  SLIDE_FONTS,
  slidesToEditorMarkdown,
  THEMES,
  type BlockType,
  type Deck,
  type Frame,
  type Layout,
  type MeasuredFit,
  type Slide,
  type TextStyle,
} from "../../deck";
import { acceptInto } from "./accept";
import { installSlidesEvents, runTool, searchSlides, type SlidesEventDeps } from "./events";
import { deckNavigation } from "./navigation";
import { registerNavigationProvider } from "../../actions/navProvider";
import { checkPictureFile, markLoaded, picturesLoaded, picturesOffline, readAsDataUrl } from "./images";
import { IMPORT_ACCEPT, importIntoDeck, type ImportDeps } from "./importDeck";
import { DeckModel, parseRegion, regionLabel, regionText } from "./model";
import { SLIDE_TOOLS } from "./prompts";
import { SlideThumb, SlideView } from "./SlideView";
import { PresentView } from "./PresentView";
import { dragThumb } from "./stripDrag";
import { fitRegion, resolveTarget, styleOfRegion, withRegionStyle, type Measurer } from "./textSize";

const log = areaLogger("slides");

export const READ_ONLY_NOTICE = "This workspace is read-only — edits are disabled.";
export const FORMAT_HINT = "Select a heading, subheading, or text block to format it";
const DELETE_NOTICE_MS = 6000;

/** Where the editor reaches what lives outside it (model, agent lane, prompt runner, .pptx importer); filled by the features that provide them, the model being the AI providers' active one by default. */
export const slidesEditorDeps: SlidesEventDeps & Pick<ImportDeps, "importPptx"> = {
  model: () => activeOneAnswer(),
  importPptx: async () => {
    const io = await import("../io");
    return async (bytes, name) => {
      const out = await io.importPptxInAirlock(new Uint8Array(bytes), name);
      return { slides: out.model.slides, theme: out.model.theme, dims: out.model.dims, lossDigest: io.lossDigest(out.loss) };
    };
  },
};

const STRIP_W = 168;

function download(name: string, blob: Blob): void {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(blob);
  a.download = name;
  a.click();
  setTimeout(() => URL.revokeObjectURL(a.href), 1000);
}

export function SlidesCanvas(props: CanvasProps) {
  const { page: pg, readOnly, handleRef, onSelectionText, onSelectionPayload } = props;
  const pageId = pg.id;
  const [model, redraw] = useCanvasModel(props, (id, content, changed: (d: Deck) => void) => new DeckModel(id, content, changed));
  const rootRef = useRef<HTMLDivElement>(null);
  const stageRef = useRef<HTMLDivElement>(null);
  const stageSlideRef = useRef<HTMLDivElement>(null);
  const imageInput = useRef<HTMLInputElement>(null);
  const importInput = useRef<HTMLInputElement>(null);
  const [stageSize, setStageSize] = useState({ w: 800, h: 500 });
  const [live, setLive] = useState<Record<number, Frame>>({});
  const [stripDrag, setStripDrag] = useState<{ from: number; to: number } | null>(null);
  const [urlInput, setUrlInput] = useState<string | null>(null);
  const [present, setPresent] = useState(false);
  const [searchText, setSearchText] = useState("");
  const offline = picturesOffline(useNetworkModeStore((s) => s.mode));

  useEffect(() => model.subscribe(redraw), [model]);

  // Delete or Backspace removes the selected block when no text is being typed.
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if ((e.key !== "Delete" && e.key !== "Backspace") || readOnly || model.editing || model.selectedBlock === null) return;
      const t = e.target as HTMLElement | null;
      if (t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName))) return;
      e.preventDefault();
      model.deleteBlock(model.selectedBlock);
      model.selected = null;
      redraw();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [model, readOnly]);

  const refuseReadOnly = useCallback((): boolean => {
    if (!readOnly) return false;
    toast(READ_ONLY_NOTICE, 3000);
    return true;
  }, [readOnly]);

  const deck = model.deck;
  const dims = model.dims;
  const slide = model.slide;
  const scale = Math.max(0.05, Math.min((stageSize.w * 0.85) / dims.w, (stageSize.h * 0.95) / dims.h));

  // The stage's room.
  useEffect(() => {
    const el = stageRef.current;
    if (!el) return;
    const measure = () => setStageSize({ w: el.clientWidth, h: el.clientHeight });
    measure();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);

  // Measuring the slide on screen, synchronously after each change.
  const measurer: Measurer = useMemo(
    () => ({
      measure(region) {
        flushSync(() => redraw());
        const box = stageSlideRef.current?.querySelector<HTMLElement>(".slide-flow");
        const el = box?.querySelector<HTMLElement>(`[data-region="${region}"]`);
        if (!box || !el) return null;
        return {
          scrollHeight: box.scrollHeight,
          clientHeight: box.clientHeight,
          scrollWidth: box.scrollWidth,
          clientWidth: box.clientWidth,
          regionHeight: el.offsetHeight,
          regionWidth: Math.max(el.offsetWidth, el.scrollWidth),
        };
      },
      regions() {
        const box = stageSlideRef.current?.querySelector<HTMLElement>(".slide-flow");
        if (!box) return [];
        return [...box.querySelectorAll<HTMLElement>("[data-region]")].map((el) => ({
          region: el.dataset.region!,
          height: el.offsetHeight,
          overflowX: el.scrollWidth - el.clientWidth,
        }));
      },
      renderedSize(region) {
        const el = stageSlideRef.current?.querySelector<HTMLElement>(`.slide-flow [data-region="${region}"]`);
        return el ? parseFloat(getComputedStyle(el).fontSize) || null : null;
      },
    }),
    [],
  );

  const measuredFit = useCallback((): MeasuredFit | null => {
    const box = stageSlideRef.current?.querySelector<HTMLElement>(".slide-flow");
    if (!box) return null;
    const overflow = Math.max(0, box.scrollHeight - box.clientHeight);
    const pad = parseFloat(getComputedStyle(box).paddingBottom) || 0;
    const bottom = box.getBoundingClientRect().top + (box.clientHeight - pad) * scale;
    let last = box.getBoundingClientRect().top;
    const hidden: string[] = [];
    for (const el of box.querySelectorAll<HTMLElement>("[data-region] li, p[data-region], h1[data-region], h2[data-region], blockquote[data-region], pre[data-region], div[data-region]")) {
      const r = el.getBoundingClientRect();
      if (r.bottom > last) last = r.bottom;
      if (r.top >= bottom - 0.5 && el.textContent?.trim()) hidden.push(el.textContent.trim());
    }
    const unused = overflow > 0 ? 0 : Math.max(0, (bottom - last) / scale);
    return { overflow, unused, hidden };
  }, [scale]);

  const importDeps: ImportDeps = {
    notice: (t, ms) => toast(t, ms),
    readOnly: () => readOnly,
    importPptx: slidesEditorDeps.importPptx,
  };

  const deleteWithUndo = useCallback(() => {
    if (refuseReadOnly()) return;
    const at = model.current;
    const removed = model.deleteSlide(at);
    if (!removed) return;
    toast(`Deleted “${removed.heading.trim() || `Slide ${at + 1}`}”`, DELETE_NOTICE_MS, {
      action: { label: "Undo", onClick: () => model.restoreSlide(removed, at) },
    });
  }, [model, refuseReadOnly]);

  const exportMarkdown = useCallback(() => {
    download("deck.md", new Blob([slidesToEditorMarkdown(model.deck)], { type: "text/markdown;charset=utf-8" }));
  }, [model]);

  // The app's navigation commands step through the slides.
  useEffect(() => registerNavigationProvider(deckNavigation(model)), [model]);

  // Page events.
  useEffect(
    () =>
      installSlidesEvents(model, {
        ...slidesEditorDeps,
        notice: (t, ms) => toast(t, ms ?? 4000),
        measurer: () => measurer,
        openImagePicker: () => imageInput.current?.click(),
        openImport: () => importInput.current?.click(),
        exportMarkdown,
        exportPptx: () => {
          void import("../io")
            .then(async ({ pptxExport }) => {
              const out = await pptxExport(model.deck);
              download("deck.pptx", out.blob);
              if (out.notice) toast(out.notice, 5000);
            })
            .catch((e: unknown) => toast(`PowerPoint export failed: ${e instanceof Error ? e.message : String(e)}`, 5000));
        },
        present: () => setPresent(true),
        deleteWithUndo,
      }),
    [model, measurer, exportMarkdown, deleteWithUndo],
  );

  // The page's history: the shell's undo asks the canvas first.
  useEffect(
    () =>
      registerEditorHistory(pageId, rootRef.current, {
        canUndo: () => !readOnly && model.canUndo(),
        canRedo: () => !readOnly && model.canRedo(),
        undo: () => !readOnly && model.undo(),
        redo: () => !readOnly && model.redo(),
      }),
    [pageId, model, readOnly],
  );

  // The selection goes to the shell.
  useEffect(() => {
    const region = model.selected;
    const text = region ? regionText(model.slide, region) ?? "" : model.slide.heading;
    onSelectionText?.(text);
    onSelectionPayload?.({ slide: model.current + 1, id: model.slide.id, region });
  }, [model.current, model.selected, slide]); // eslint-disable-line

  useImperativeHandle(
    handleRef,
    (): CanvasHandle => ({
      getJson: () => model.deck,
      getText: () => deckPlainText(model.deck),
      getSelection: () => {
        const region = model.selected;
        return { slide: model.current + 1, id: model.slide.id, region, text: region ? regionText(model.slide, region) : model.slide.heading };
      },
      hasSelection: () => model.selected !== null,
      setContent: (content, opts) => {
        if (opts?.external && JSON.stringify(content) === JSON.stringify(model.lastSaved)) return;
        model.setContent(content, opts);
      },
      flushEditor: () => (model.flushEdit() ? model.deck : null),
      replaceCurrentSlide: (s: unknown) => model.replaceCurrentSlide(s),
      setNotes: (notes: string) => model.mapCurrent((s) => ({ ...s, notes: String(notes) })),
      addSlides: (slides: Slide[]) => model.appendSlides(slides),
      insertPicture: (url: string, name: string) => {
        if (readOnly) return false;
        model.insertPicture(url, name);
        return true;
      },
      measuredFit: (forAgent?: boolean) => {
        const m = measuredFit();
        return m ? { ...m, text: measuredFitText(model.current + 1, m, forAgent === true) } : null;
      },
      acceptAnswer: (answer: string) => acceptInto(model, answer),
      capturePng: async () => {
        const el = stageSlideRef.current?.querySelector<HTMLElement>(".slide-box");
        if (!el) return null;
        const url = await toPng(el, { pixelRatio: 1, width: dims.w, height: dims.h, style: { transform: "none" } });
        return url.replace(/^data:image\/png;base64,/, "");
      },
    }),
    [model, measuredFit, dims.w, dims.h, readOnly], // eslint-disable-line
  );

  // ---- anchored blocks: drag and resize

  const dragRef = useRef<{ i: number; handle: string; x0: number; y0: number; f0: Frame; moved: boolean } | null>(null);
  const onBlockPointerDown = (i: number, ev: ReactPointerEvent, handle: "move" | "nw" | "ne" | "sw" | "se") => {
    if (readOnly || model.editing) return;
    const b = model.slide.blocks[i];
    if (!b?.frame) return;
    ev.stopPropagation();
    ev.preventDefault();
    model.selectedBlock = i;
    dragRef.current = { i, handle, x0: ev.clientX, y0: ev.clientY, f0: b.frame, moved: false };
    redraw();
    const move = (e: PointerEvent) => {
      const d = dragRef.current;
      if (!d) return;
      const dx = ((e.clientX - d.x0) / (dims.w * scale)) * 100;
      const dy = ((e.clientY - d.y0) / (dims.h * scale)) * 100;
      if (Math.abs(dx) + Math.abs(dy) > 0.2) d.moved = true;
      const f = { ...d.f0 };
      if (d.handle === "move") {
        f.x += dx;
        f.y += dy;
      } else {
        if (d.handle.includes("w")) {
          f.x += dx;
          f.width -= dx;
        } else f.width += dx;
        if (d.handle.includes("n")) {
          f.y += dy;
          f.height -= dy;
        } else f.height += dy;
      }
      const r1 = (n: number) => Math.round(n * 10) / 10;
      // The block stays whole on the slide: a move stops at the edges, a resize at the edge it pulls towards.
      const width = Math.max(5, Math.min(100, f.width));
      const height = Math.max(5, Math.min(100, f.height));
      const x = Math.max(0, Math.min(100 - width, f.x));
      const y = Math.max(0, Math.min(100 - height, f.y));
      const clamped = { x: r1(x), y: r1(y), width: r1(Math.min(width, 100 - x)), height: r1(Math.min(height, 100 - y)) };
      setLive({ [d.i]: clamped });
    };
    const up = () => {
      window.removeEventListener("pointermove", move);
      window.removeEventListener("pointerup", up);
      const d = dragRef.current;
      dragRef.current = null;
      setLive((cur) => {
        const f = d ? cur[d.i] : undefined;
        if (d && f && d.moved) queueMicrotask(() => model.setFrame(d.i, f));
        return {};
      });
    };
    window.addEventListener("pointermove", move);
    window.addEventListener("pointerup", up);
  };

  // ---- the strip: drag to reorder (pointer events, so it works the same everywhere)

  const stripRef = useRef<HTMLDivElement>(null);
  const onThumbPointerDown = (i: number, ev: ReactPointerEvent) => dragThumb(i, ev, stripRef, model, readOnly, setStripDrag);

  const presetId = Object.keys(THEMES).find((id) => THEMES[id]!.name === deck.theme.name && THEMES[id]!.shell === deck.theme.shell && THEMES[id]!.accentH === deck.theme.accentH) ?? "";

  // ---- formatting

  const region = model.selected;
  const regionStyle: TextStyle | undefined = region ? styleOfRegion(slide, region) : undefined;
  const setRegionStyle = (patch: Partial<Record<keyof TextStyle, unknown>>) => {
    if (!region || refuseReadOnly()) return;
    model.commitEdit();
    model.mapCurrent((s) => {
      const merged: Record<string, unknown> = { ...(styleOfRegion(s, region) ?? {}) };
      for (const [k, v] of Object.entries(patch)) {
        if (v === undefined || v === null || v === "" || v === false) delete merged[k];
        else merged[k] = v;
      }
      return withRegionStyle(s, region, merged as TextStyle);
    });
  };
  const stepSize = (delta: number) => {
    if (!region) return;
    const cur = regionStyle?.fontSize ?? Math.round(measurer.renderedSize(region) ?? 24);
    setRegionStyle({ fontSize: clampSize(cur + delta) });
  };

  const shrinkToFit = () => {
    if (refuseReadOnly()) return;
    model.commitEdit();
    const target = resolveTarget(model.slide, undefined, model.selected, true, measurer);
    if (!target) return toast("No text region to resize — select a text box on the slide first.", 4000);
    const out = fitRegion(model, target, measurer);
    if (out.kind === "tell") toast(out.msg, 5000);
    else if (out.kind === "acted" && out.note) toast(out.note, 3000);
    else if (out.kind === "noop") toast(out.reason, 4000);
  };

  // ---- pictures

  const onPickImage = async (files: FileList | null) => {
    const f = files?.[0];
    if (!f || refuseReadOnly()) return;
    const refused = checkPictureFile(f);
    if (refused) return toast(refused, 5000);
    try {
      const url = await readAsDataUrl(f);
      model.insertPicture(url, f.name);
    } catch (e) {
      log.warn(`picture read failed: ${String(e)}`);
      toast(`Couldn't read “${f.name}”.`, 4000);
    }
  };

  const onPickImport = async (files: FileList | null) => {
    const f = files?.[0];
    if (!f) return;
    await importIntoDeck(model, f, importDeps);
  };

  const applyImageUrl = (i: number, url: string) => {
    const v = url.trim();
    if (!v) return;
    if (!/^https?:\/\//i.test(v) && !/^data:image\/(png|jpeg|gif|webp|bmp|svg\+xml)[;,]/i.test(v)) return toast("Paste an http(s) image URL or a data:image URL.", 4000);
    // A URL the user typed counts as loaded.
    if (/^https?:/i.test(v)) markLoaded(pageId, v);
    model.mapBlock(i, (b) => ({ ...b, content: v }));
    setUrlInput(null);
  };

  // ---- deck look

  const setShell = (shell: "midnight" | "clean") => {
    if (refuseReadOnly()) return;
    model.apply({ ...deck, theme: deriveTheme(shell, deck.theme.accentH, undefined, deck.theme.styles) });
  };
  const setAccent = (h: number) => {
    if (refuseReadOnly()) return;
    model.apply({ ...deck, theme: deriveTheme(deck.theme.shell, h % 360, undefined, deck.theme.styles) });
  };
  const setPreset = (id: string) => {
    const t = THEMES[id];
    if (!t || refuseReadOnly()) return;
    model.apply({ ...deck, theme: { ...t, ...(deck.theme.styles ? { styles: deck.theme.styles } : {}) } });
  };
  const setCanvasSize = (id: string) => {
    const p = CANVAS_PRESETS.find((c) => c.id === id);
    if (!p || refuseReadOnly()) return;
    log.info(`canvas size ${sizeLabel(dims)} → ${sizeLabel(p)} (${deck.slides.length} slides kept)`);
    model.apply({ ...deck, dims: { w: p.w, h: p.h } });
  };

  const runAssistant = (id: string) => {
    const out = runTool(model, id, slidesEditorDeps);
    if (out.kind === "tell") toast(out.msg, 4000);
  };

  const onFind = () => {
    const q = searchText.trim();
    if (!q) return;
    const hits = searchSlides(model.deck.slides, q);
    if (!hits.length) return toast("No matching slides found.", 3000);
    model.goTo(hits[0]!);
  };

  const sb = model.selectedBlock !== null ? slide.blocks[model.selectedBlock] : undefined;
  const selectedBlock = model.selectedBlock;

  return (
    <div className="slides-editor" ref={rootRef} tabIndex={-1}>
      <div className="slides-toolbar" role="toolbar" aria-label="Slides">
        <select aria-label="Layout" value={slide.layout} disabled={readOnly} onChange={(e) => model.mapCurrent((s) => ({ ...s, layout: e.target.value as Layout }))}>
          {LAYOUTS.map((l) => (
            <option key={l} value={l}>
              {l[0]!.toUpperCase() + l.slice(1)}
            </option>
          ))}
        </select>
        <select
          aria-label="Insert block"
          value=""
          disabled={readOnly}
          onChange={(e) => {
            const t = e.target.value as BlockType;
            if (!t) return;
            if (t === "image") imageInput.current?.click();
            else {
              const i = model.insertBlock(t);
              model.beginEdit(`block:${i}`);
            }
          }}
        >
          <option value="">Insert…</option>
          {SLIDE_BLOCK_TYPES.filter((t) => t !== "artifact").map((t) => (
            <option key={t} value={t}>
              {t[0]!.toUpperCase() + t.slice(1)}
            </option>
          ))}
        </select>
        <button type="button" className="slides-add" title="Add slide" disabled={readOnly} onClick={() => model.addFromStrip()}>
          + Slide
        </button>
        <button type="button" className="slides-duplicate" disabled={readOnly} onClick={() => model.duplicate()}>
          Duplicate
        </button>
        <button type="button" className="slides-delete" disabled={readOnly} onClick={deleteWithUndo}>
          Delete slide
        </button>
        <button type="button" className="slides-fit" disabled={readOnly} onClick={shrinkToFit}>
          Shrink to fit
        </button>
        <button type="button" className="slides-present" title="Enter fullscreen presentation" onClick={() => setPresent(true)}>
          Present
        </button>
        <button type="button" className="slides-import" disabled={readOnly} onClick={() => importInput.current?.click()}>
          Import
        </button>
        <button type="button" className="slides-export-md" onClick={exportMarkdown}>
          Export Markdown
        </button>
        <input
          className="slides-search"
          placeholder="Find in slides…"
          value={searchText}
          onChange={(e) => setSearchText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === "Enter") onFind();
          }}
        />
        <span className="slides-tools">
          {SLIDE_TOOLS.map((t) => (
            <button key={t.id} type="button" data-tool={t.id} disabled={readOnly} onClick={() => runAssistant(t.id)}>
              {t.label}
            </button>
          ))}
        </span>
      </div>
      <div className="slides-look">
        <label>
          Theme
          <select aria-label="Theme preset" value={presetId} disabled={readOnly} onChange={(e) => setPreset(e.target.value)}>
            {/* The deck's own look is listed apart only when it is not one of the presets. */}
            {presetId === "" && <option value="">{deck.theme.name}</option>}
            {Object.entries(THEMES).map(([id, t]) => (
              <option key={id} value={id}>
                {t.name}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="slides-shell" disabled={readOnly} onClick={() => setShell(deck.theme.shell === "midnight" ? "clean" : "midnight")}>
          {deck.theme.shell === "midnight" ? "Dark" : "Light"}
        </button>
        <label>
          Accent
          <input type="range" aria-label="Accent hue" min={0} max={360} value={deck.theme.accentH} disabled={readOnly} onChange={(e) => setAccent(Number(e.target.value))} />
        </label>
        <label>
          Canvas
          <select aria-label="Canvas size" value={CANVAS_PRESETS.find((c) => c.w === dims.w && c.h === dims.h)?.id ?? ""} disabled={readOnly} onChange={(e) => setCanvasSize(e.target.value)}>
            {!CANVAS_PRESETS.some((c) => c.w === dims.w && c.h === dims.h) && <option value="">{sizeLabel(dims)}</option>}
            {CANVAS_PRESETS.map((c) => (
              <option key={c.id} value={c.id} title={c.blurb}>
                {c.label} ({sizeLabel(c)})
              </option>
            ))}
          </select>
        </label>
      </div>
      <div className="slides-format" role="toolbar" aria-label="Text format">
        {region ? (
          <>
            <select aria-label="Font family" title="Font family" value={fontLabelOf(regionStyle?.fontFamily)} onChange={(e) => setRegionStyle({ fontFamily: e.target.value === "Theme" ? null : readFont(e.target.value) })}>
              {SLIDE_FONTS.map((f) => (
                <option key={f.label} value={f.label}>
                  {f.label}
                </option>
              ))}
            </select>
            <button type="button" title="Decrease font size" aria-label="Decrease font size" onClick={() => stepSize(-2)}>
              A−
            </button>
            <input
              className="slides-size"
              aria-label="Font size (blank = theme default)"
              title="Font size (blank = theme default)"
              placeholder="auto"
              value={regionStyle?.fontSize ?? ""}
              onChange={(e) => {
                const v = e.target.value.trim();
                setRegionStyle({ fontSize: v === "" ? null : Number.isFinite(Number(v)) ? clampSize(Number(v)) : undefined });
              }}
            />
            <button type="button" title="Increase font size" aria-label="Increase font size" onClick={() => stepSize(2)}>
              A+
            </button>
            <input type="color" aria-label="Text colour" value={/^#[0-9a-f]{6}$/.test(regionStyle?.color ?? "") ? regionStyle!.color! : "#ffffff"} onChange={(e) => setRegionStyle({ color: e.target.value })} />
            <button type="button" aria-pressed={!!regionStyle?.bold} className="fmt-bold" onClick={() => setRegionStyle({ bold: !regionStyle?.bold })}>
              B
            </button>
            <button type="button" aria-pressed={!!regionStyle?.italic} className="fmt-italic" onClick={() => setRegionStyle({ italic: !regionStyle?.italic })}>
              I
            </button>
            <button type="button" aria-pressed={!!regionStyle?.underline} className="fmt-underline" onClick={() => setRegionStyle({ underline: !regionStyle?.underline })}>
              U
            </button>
            <button
              type="button"
              onClick={() => {
                if (refuseReadOnly()) return;
                model.mapCurrent((s) => withRegionStyle(s, region, undefined));
              }}
            >
              Clear formatting
            </button>
            <span className="slides-format-region">{regionLabel(slide, region)}</span>
          </>
        ) : (
          <span className="slides-format-hint">{FORMAT_HINT}</span>
        )}
        {sb && selectedBlock !== null && (
          <span className="slides-block-tools">
            {sb.frame && (
              <>
                <button type="button" onClick={() => model.bringToFront(selectedBlock)}>
                  Bring to front
                </button>
                <button type="button" onClick={() => model.sendBehind(selectedBlock)}>
                  Send behind the text
                </button>
              </>
            )}
            <button
              type="button"
              title="Move block"
              onClick={() => {
                model.toggleFreePositionOf(selectedBlock);
              }}
            >
              Move block
            </button>
            {sb.type === "image" && (
              <>
                <button type="button" onClick={() => setUrlInput(sb.content.startsWith("data:") ? "" : sb.content)}>
                  Replace image URL
                </button>
                <button type="button" onClick={() => imageInput.current?.click()}>
                  Insert picture from file
                </button>
                {!sb.frame && (
                  <label>
                    Width
                    <input
                      type="range"
                      aria-label="Image width"
                      min={5}
                      max={100}
                      step={0.1}
                      value={sb.widthPct ?? 100}
                      onChange={(e) => model.mapBlock(selectedBlock, (b) => ({ ...b, widthPct: Math.round(Number(e.target.value) * 10) / 10 }))}
                    />
                  </label>
                )}
              </>
            )}
            <button
              type="button"
              onClick={() => {
                model.deleteBlock(selectedBlock);
              }}
            >
              Delete block
            </button>
          </span>
        )}
        {urlInput !== null && selectedBlock !== null && (
          <input
            className="slides-url"
            autoFocus
            placeholder="Paste image URL or data: URL"
            value={urlInput}
            onChange={(e) => setUrlInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter") applyImageUrl(selectedBlock, urlInput);
              if (e.key === "Escape") setUrlInput(null);
            }}
          />
        )}
      </div>
      <div className="slides-body">
        <div className="slides-strip" ref={stripRef} aria-label="Slides">
          {deck.slides.map((s, i) => (
            <div
              key={s.id}
              className={`slide-thumb${i === model.current ? " current" : ""}${model.highlights.has(i) ? " highlighted" : ""}${stripDrag?.to === i && stripDrag.from !== i ? " drop-target" : ""}`}
              data-index={i}
              title={model.highlights.get(i)?.why}
              onPointerDown={(e) => onThumbPointerDown(i, e)}
            >
              <span className="slide-thumb-n">{i + 1}</span>
              <SlideThumb slide={s} theme={deck.theme} dims={dims} pageId={pageId} scale={STRIP_W / dims.w} mode="thumb" offline={offline} picturesVersion={picturesLoaded()} />
            </div>
          ))}
          <button type="button" className="slides-strip-add" disabled={readOnly} onClick={() => model.addFromStrip()}>
            + Add slide
          </button>
        </div>
        <div className="slides-main">
          <div
            className="slides-stage"
            ref={stageRef}
            onClick={() => {
              model.commitEdit();
              model.selected = null;
              model.selectedBlock = null;
              redraw();
            }}
          >
            <div ref={stageSlideRef} className="slides-stage-slide">
              <SlideView
                slide={slide}
                theme={deck.theme}
                dims={dims}
                pageId={pageId}
                scale={scale}
                mode="stage"
                offline={offline}
                editing={model.editing}
                selected={model.selected}
                selectedBlock={model.selectedBlock}
                liveFrames={live}
                onRegionClick={(r) => {
                  if (readOnly) {
                    model.selected = r;
                    return redraw();
                  }
                  if (model.selected === r) model.beginEdit(r);
                  else {
                    model.commitEdit();
                    model.selected = r;
                    // A block's own text selects the block too, so it can be deleted or moved as a block.
                    const at = parseRegion(r);
                    model.selectedBlock = at?.kind === "block" ? at.index : null;
                    redraw();
                  }
                }}
                onDraftChange={(draft) => {
                  if (model.editing) {
                    model.editing = { ...model.editing, draft };
                    redraw();
                  }
                }}
                onCommit={() => model.commitEdit()}
                onBlockPointerDown={onBlockPointerDown}
                onBlockSelect={(i) => {
                  model.commitEdit();
                  model.selectedBlock = i;
                  redraw();
                }}
              />
            </div>
          </div>
          <textarea
            className="slides-notes"
            aria-label="Speaker notes"
            placeholder="Speaker notes"
            value={slide.notes ?? ""}
            readOnly={readOnly}
            onChange={(e) => {
              const v = e.target.value;
              model.mapCurrent((s) => ({ ...s, notes: v }));
            }}
          />
        </div>
      </div>
      <input ref={imageInput} type="file" hidden accept="image/png,image/jpeg,image/gif,image/webp,image/bmp,image/svg+xml" onChange={(e) => void onPickImage(e.target.files).finally(() => (e.target.value = ""))} />
      <input ref={importInput} type="file" hidden accept={IMPORT_ACCEPT} onChange={(e) => void onPickImport(e.target.files).finally(() => (e.target.value = ""))} />
      {present && <PresentView model={model} offline={offline} onExit={() => setPresent(false)} />}
    </div>
  );
}

export default SlidesCanvas;
