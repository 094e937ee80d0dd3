// Present mode: one slide filling the screen, stepped by keys or buttons, and
// left by Escape or by leaving full screen however that happens.

import { useEffect, useReducer, useRef, useState } from "react";
import { areaLogger } from "../../core/diagnostics/areaLogger";
import type { DeckModel } from "./model";
import { SlideView } from "./SlideView";

const log = areaLogger("slides");

export function PresentView({ model, offline, onExit }: { model: DeckModel; offline: boolean; onExit: () => void }) {
  const ref = useRef<HTMLDivElement>(null);
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const [win, setWin] = useState({ w: window.innerWidth, h: window.innerHeight });
  // The parent hands a new callback on each render; the full-screen session must not restart with it.
  const exitRef = useRef(onExit);
  exitRef.current = onExit;
  useEffect(() => model.subscribe(redraw), [model]);
  useEffect(() => {
    const onExit = () => exitRef.current();
    const el = ref.current;
    el?.focus();
    el?.requestFullscreen?.().catch((e: unknown) => log.info(`fullscreen refused: ${String(e)}`));
    const onResize = () => setWin({ w: window.innerWidth, h: window.innerHeight });
    const onKey = (e: KeyboardEvent) => {
      if (["ArrowRight", "ArrowDown", "PageDown", " "].includes(e.key)) {
        e.preventDefault();
        model.goTo(model.current + 1);
      } else if (["ArrowLeft", "ArrowUp", "PageUp"].includes(e.key)) {
        e.preventDefault();
        model.goTo(model.current - 1);
      } else if (e.key === "Escape") {
        if (document.fullscreenElement) void document.exitFullscreen().catch(() => undefined);
        onExit();
      }
    };
    window.addEventListener("keydown", onKey, true);
    const onFs = () => {
      if (!document.fullscreenElement) onExit();
    };
    window.addEventListener("resize", onResize);
    document.addEventListener("fullscreenchange", onFs);
    return () => {
      window.removeEventListener("resize", onResize);
      window.removeEventListener("keydown", onKey, true);
      document.removeEventListener("fullscreenchange", onFs);
      if (document.fullscreenElement) void document.exitFullscreen?.().catch(() => undefined);
    };
  }, [model]);
  const dims = model.dims;
  const scale = Math.min(win.w / dims.w, win.h / dims.h) * 0.95;
  const n = model.deck.slides.length;
  const exit = () => {
    if (document.fullscreenElement) void document.exitFullscreen().catch(() => undefined);
    onExit();
  };
  return (
    <div
      className="slides-present-view"
      ref={ref}
      tabIndex={0}
      data-scale={scale.toFixed(4)}
    >
      <SlideView slide={model.slide} theme={model.deck.theme} dims={dims} pageId={model.pageId} scale={scale} mode="present" offline={offline} />
      <div className="slides-present-controls">
        <button type="button" aria-label="Previous slide" onClick={() => model.goTo(model.current - 1)}>
          ‹
        </button>
        <span className="slides-present-count">
          {model.current + 1} / {n}
        </span>
        <button type="button" aria-label="Next slide" onClick={() => model.goTo(model.current + 1)}>
          ›
        </button>
        <button type="button" className="slides-present-exit" onClick={exit}>
          Exit
        </button>
      </div>
    </div>
  );
}
