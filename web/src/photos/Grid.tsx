// The virtualised photo grid: square tiles in month groups, only the rows in
// view (and three either side) drawn, placeholders while the scroll is fast,
// and 400 more tiles laid out whenever the end comes within 800 pixels.

import { useEffect, useMemo, useRef, useState } from "react";
import { cssFilter, cssTransform, EDITED_NOTE, useEdits } from "./edits";
import { groupTiles, type PhotoTile, type SortKey } from "./model";
import { BADGE_COLORS, type Numbering } from "./numbering";

export const MIN_CELL = 150;
export const GAP = 6;
const PAD = 10;
export const HEADER_H = 34;
export const OVERSCAN_ROWS = 3;
export const PAGE_TILES = 400;
export const LOAD_MORE_PX = 800;
const FAST_PX_PER_MS = 3;
const FAST_WINDOW_MS = 250;
const SETTLE_MS = 130;

export const columnsFor = (width: number, cell = MIN_CELL, gap = GAP) => Math.max(1, Math.floor((width + gap) / (cell + gap)));

type Row = { kind: "header"; label: string; top: number; height: number } | { kind: "tiles"; tiles: PhotoTile[]; top: number; height: number };

export function layoutRows(tiles: readonly PhotoTile[], sort: SortKey, cols: number, cell: number): { rows: Row[]; height: number } {
  const rows: Row[] = [];
  let top = 0;
  for (const g of groupTiles(tiles, sort)) {
    rows.push({ kind: "header", label: g.label, top, height: HEADER_H });
    top += HEADER_H;
    for (let i = 0; i < g.tiles.length; i += cols) {
      rows.push({ kind: "tiles", tiles: g.tiles.slice(i, i + cols), top, height: cell + GAP });
      top += cell + GAP;
    }
  }
  return { rows, height: top };
}

export interface GridProps {
  tiles: readonly PhotoTile[];
  sort: SortKey;
  selected: ReadonlySet<string>;
  numbering: Numbering | null;
  badge: number;
  onTile: (t: PhotoTile, e: React.MouseEvent) => void;
  onVisible: (ids: string[]) => void;
}

export function Grid({ tiles, sort, selected, numbering, badge, onTile, onVisible }: GridProps) {
  const edits = useEdits((s) => s.edits);
  const ref = useRef<HTMLDivElement>(null);
  const [size, setSize] = useState({ w: 800, h: 600 });
  const [top, setTop] = useState(0);
  const [count, setCount] = useState(PAGE_TILES);
  const [fast, setFast] = useState(false);
  const motion = useRef({ lastTop: 0, lastAt: 0, fastAt: [] as number[], timer: null as ReturnType<typeof setTimeout> | null });

  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    // The padding either side is no room for tiles.
    const measure = () => setSize({ w: Math.max(MIN_CELL, (el.clientWidth || 820) - 2 * PAD), h: el.clientHeight || 600 });
    measure();
    const ro = typeof ResizeObserver !== "undefined" ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);

  useEffect(() => setCount(PAGE_TILES), [tiles]);

  const cols = columnsFor(size.w);
  const cell = Math.floor((size.w - GAP * (cols - 1)) / cols);
  const shown = useMemo(() => tiles.slice(0, count), [tiles, count]);
  const { rows, height } = useMemo(() => layoutRows(shown, sort, cols, cell), [shown, sort, cols, cell]);

  const inView = rows.filter((r) => r.top + r.height > top && r.top < top + size.h);
  const first = inView.length ? rows.indexOf(inView[0]!) : 0;
  const last = inView.length ? rows.indexOf(inView[inView.length - 1]!) : -1;
  // Overscan counts tile rows: three above and three below what is on screen.
  const drawn = rows.slice(Math.max(0, first - OVERSCAN_ROWS), last + 1 + OVERSCAN_ROWS);
  // On screen: tile rows at least half in view.
  const visibleIds = inView.flatMap((r) => (r.kind === "tiles" && r.top >= top - cell / 2 && r.top + cell / 2 <= top + size.h ? r.tiles.map((t) => t.id) : []));
  const key = visibleIds.join(",");
  useEffect(() => onVisible(key ? key.split(",") : []), [key, onVisible]);

  const onScroll = () => {
    const el = ref.current;
    if (!el) return;
    const now = performance.now();
    const m = motion.current;
    const v = Math.abs(el.scrollTop - m.lastTop) / Math.max(1, now - m.lastAt);
    m.lastTop = el.scrollTop;
    m.lastAt = now;
    if (v > FAST_PX_PER_MS) {
      m.fastAt = [...m.fastAt.filter((t) => now - t < FAST_WINDOW_MS), now];
      if (m.fastAt.length >= 2) setFast(true);
      if (m.timer) clearTimeout(m.timer);
      m.timer = setTimeout(() => {
        m.fastAt = [];
        setFast(false);
      }, SETTLE_MS);
    }
    setTop(el.scrollTop);
    if (el.scrollHeight - el.scrollTop - el.clientHeight < LOAD_MORE_PX && count < tiles.length) setCount((c) => c + PAGE_TILES);
  };

  const numberOf = new Map(numbering?.ids.map((id, i) => [id, i + 1] as const) ?? []);
  return (
    <div className="photo-grid" data-photo-grid ref={ref} onScroll={onScroll} data-fast={fast ? "1" : undefined}>
      <div className="photo-grid-inner" style={{ height, position: "relative" }}>
        {drawn.map((r) =>
          r.kind === "header" ? (
            <h3 key={`h-${r.label}-${r.top}`} className="photo-group" style={{ top: r.top, height: HEADER_H }} data-photo-group>
              {r.label}
            </h3>
          ) : (
            <div key={`r-${r.top}`} className="photo-row" style={{ top: r.top, gridTemplateColumns: `repeat(${cols}, ${cell}px)`, gap: GAP }}>
              {r.tiles.map((t) => {
                const n = numberOf.get(t.id);
                const edit = edits[t.id];
                return (
                  <button
                    key={t.id}
                    type="button"
                    className={`photo-tile${selected.has(t.id) ? " selected" : ""}`}
                    style={{ width: cell, height: cell }}
                    data-photo-tile={t.id}
                    title={t.name}
                    onClick={(e) => onTile(t, e)}
                  >
                    {fast || !t.thumbSrc ? (
                      <span className="photo-placeholder" data-photo-placeholder>{t.thumbBroken ? "⚠" : ""}</span>
                    ) : (
                      <img
                        src={t.thumbSrc}
                        alt={t.name}
                        loading="lazy"
                        decoding="async"
                        draggable={false}
                        // The thumbnail shows the photo as edited, as the viewer does.
                        style={edit ? { filter: cssFilter(edit), transform: cssTransform(edit) } : undefined}
                      />
                    )}
                    {edit && (
                      <span className="photo-edited" data-photo-edited title={EDITED_NOTE}>
                        Edited
                      </span>
                    )}
                    {n !== undefined && (
                      <span className="photo-badge" data-photo-number={n} style={{ background: BADGE_COLORS[badge] }}>
                        {n}
                      </span>
                    )}
                  </button>
                );
              })}
            </div>
          ),
        )}
      </div>
    </div>
  );
}
