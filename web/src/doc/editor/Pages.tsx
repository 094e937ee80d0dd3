// On-screen pages: lines where each page ends and the running header and
// footer bands, laid out from the editor's measured height.

import { memo, useEffect, useRef, useState } from "react";
import type { Editor } from "@tiptap/core";
import { areaLogger } from "../../core/diagnostics/areaLogger";
import type { DocChrome } from "../format";
import { bandsFor, layoutFor, pageHeightPx, PageLayoutCommitter, type Layout } from "./pagination";

const log = areaLogger("doc-pages");

// On-screen pagination can be switched off as a whole (the keystroke benchmark compares both).
let paginationOn = true;
const paginationListeners = new Set<() => void>();
export function setPagination(on: boolean): void {
  paginationOn = on;
  paginationListeners.forEach((f) => f());
}
function usePaginationOn(): boolean {
  const [on, setOn] = useState(paginationOn);
  useEffect(() => {
    const f = () => setOn(paginationOn);
    paginationListeners.add(f);
    return () => void paginationListeners.delete(f);
  }, []);
  return on;
}

export function usePageLayout(editor: Editor, body: HTMLElement | null, pageSetup: unknown): Layout | null {
  const [committed, setCommitted] = useState<Layout | null>(null);
  const committer = useRef(new PageLayoutCommitter());
  const on = usePaginationOn();
  useEffect(() => {
    committer.current = new PageLayoutCommitter();
    if (!body || !on) {
      setCommitted(null);
      return;
    }
    let frame = 0;
    const measure = () => {
      frame = 0;
      const width = body.clientWidth;
      const height = body.scrollHeight;
      const P = pageHeightPx(width, pageSetup);
      const c = committer.current;
      const pending = c.pendingFrames;
      const before = c.committed?.count ?? 0;
      const why = c.offer(layoutFor(height, P));
      if (why === "pending") frame = requestAnimationFrame(measure);
      else if (why !== "unchanged" && why !== "unlaid") {
        log.info(`pages ${why}: content ${height}px, page ${P}px, count ${c.committed!.count}, was ${before}, pending frames ${pending}`);
        setCommitted(c.committed);
      }
    };
    const schedule = () => {
      if (!frame) frame = requestAnimationFrame(measure);
    };
    schedule();
    editor.on("update", schedule);
    const ro = typeof ResizeObserver === "undefined" ? null : new ResizeObserver(schedule);
    ro?.observe(body);
    return () => {
      if (frame) cancelAnimationFrame(frame);
      editor.off("update", schedule);
      ro?.disconnect();
    };
  }, [editor, body, pageSetup, on]);
  return committed;
}

// Redrawn only when the committed layout, the bands or the title change, not on every keystroke.
export const PageOverlay = memo(function PageOverlay({ layout, chrome, title }: { layout: Layout | null; chrome: DocChrome | null; title: string }) {
  if (!layout) return null;
  const date = new Date().toLocaleDateString();
  const bands = bandsFor(layout.count, layout.pageHeight, chrome, title, date);
  return (
    <div className="doc-pages" aria-hidden="true">
      {layout.offsets.map((y, i) => (
        <div key={`b${i}`} className="doc-page-break-line" style={{ top: y }}>
          <span>page {i + 2}</span>
        </div>
      ))}
      {bands.map((b) => {
        const pic = b.kind === "header" ? chrome?.headerPicture : chrome?.footerPicture;
        const img = pic ? <img src={pic.src} alt="" style={{ height: Math.min(pic.height ?? 40, 40), width: "auto" }} /> : null;
        return (
          <div key={`${b.kind}${b.page}`} className={`doc-band doc-band-${b.kind}`} style={{ top: b.top }} data-page={b.page}>
            {b.kind === "header" && img}
            {b.text && <span className="doc-band-text" title={b.text}>{b.text}</span>}
            {b.kind === "footer" && img}
          </div>
        );
      })}
    </div>
  );
});
