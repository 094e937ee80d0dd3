// One slide drawn at the deck's size: the stage, the strip's thumbnails and
// present mode all use this. Text is only ever text nodes; styles are set
// property by property from checked values; pictures from the network show as
// a card until the user loads them.

import { memo, useState, type CSSProperties, type PointerEvent as ReactPointerEvent, type ReactNode } from "react";
import { chartToSvg } from "../../canvas/chart";
import { openExternalOrReport } from "../../connections";
import { safeLinkHref } from "../../workbook";
import {
  bulletItems,
  chartPointsOf,
  drawnFont,
  effectiveStyle,
  geometryCssVars,
  geometryFor,
  MESH_BASE_COLOR,
  piecesOf,
  readColour,
  slideBgColor,
  tableGrid,
  tableOf,
  textStyleToCss,
  type Block,
  type Dims,
  type Frame,
  type Run,
  type Slide,
  type TextStyle,
  type Theme,
} from "../../deck";
import { markLoaded, pictureState } from "./images";

export type SlideMode = "stage" | "thumb" | "present";

export interface SlideViewProps {
  slide: Slide;
  theme: Theme;
  dims: Dims;
  pageId: string;
  scale: number;
  mode: SlideMode;
  offline: boolean;
  editing?: { region: string; draft: string } | null;
  selected?: string | null;
  selectedBlock?: number | null;
  /** Frames being dragged (not yet committed), by block index. */
  liveFrames?: Record<number, Frame>;
  onRegionClick?: (region: string) => void;
  onDraftChange?: (draft: string) => void;
  onCommit?: () => void;
  onBlockPointerDown?: (i: number, ev: ReactPointerEvent, handle: "move" | "nw" | "ne" | "sw" | "se") => void;
  onBlockSelect?: (i: number) => void;
}

/** A CSS url() for a checked data URL: the characters that could end the url() are escaped. */
export const cssUrl = (src: string) => `url("${src.replace(/["'\\()\s]/g, (c) => encodeURIComponent(c))}")`;

function meshBackground(name: string | undefined, accent: string): string | null {
  if (!name || !Object.hasOwn(MESH_BASE_COLOR, name)) return null;
  const base = MESH_BASE_COLOR[name]!;
  return `radial-gradient(circle at 20% 20%, ${accent}55, transparent 55%), radial-gradient(circle at 85% 80%, ${accent}33, transparent 50%), ${base}`;
}

function Pieces({ text, runs, onLink }: { text: string; runs?: Run[]; onLink?: boolean }) {
  return (
    <>
      {piecesOf(text, runs).map((p, i) => {
        if (!p.style) return <span key={i}>{p.text}</span>;
        const css = textStyleToCss(p.style) as CSSProperties;
        const href = p.style.link ? safeLinkHref(p.style.link) : null;
        if (href && onLink)
          return (
            <span
              key={i}
              className="slide-link"
              style={css}
              role="link"
              onClick={(e) => {
                e.stopPropagation();
                void openExternalOrReport(href);
              }}
            >
              {p.text}
            </span>
          );
        return (
          <span key={i} style={css}>
            {p.text}
          </span>
        );
      })}
    </>
  );
}

function RemotePicture({ pageId, src, alt, offline, interactive }: { pageId: string; src: string; alt: string; offline: boolean; interactive: boolean }) {
  const [, bump] = useState(0);
  const st = pictureState(pageId, src, offline);
  if (st.kind === "data") return <img className="slide-img" src={src} alt={alt} draggable={false} />;
  if (st.kind === "none") return <div className="slide-img-empty">{src ? "Not a picture" : "No picture yet"}</div>;
  if (st.state.show) return <img className="slide-img" src={src} alt={alt} referrerPolicy="no-referrer" draggable={false} />;
  return (
    <div className="slide-img-card">
      <div className="slide-img-host">{st.state.host}</div>
      {st.state.refused ? (
        <div className="slide-img-refused">{st.state.refused}</div>
      ) : interactive ? (
        <button
          type="button"
          className="slide-img-load"
          onPointerDown={(e) => e.stopPropagation()}
          onClick={(e) => {
            e.stopPropagation();
            markLoaded(pageId, src);
            bump((n) => n + 1);
          }}
        >
          Load image
        </button>
      ) : (
        <div className="slide-img-refused">Load image</div>
      )}
    </div>
  );
}

const svgUrl = (svg: string) => `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;

function ShapeView({ b }: { b: Block }) {
  const s = b.shape ?? { kind: "rect" };
  const fill = readColour(s.fill) ?? "#6366f1";
  const line = readColour(s.lineColor) ?? "none";
  const lw = s.lineWidth ?? 0;
  const common = { fill: s.kind === "line" ? "none" : fill, stroke: s.kind === "line" ? readColour(s.lineColor) ?? fill : line, strokeWidth: s.kind === "line" ? Math.max(1, lw) : lw, opacity: s.opacity ?? 1 };
  return (
    <svg className="slide-shape" viewBox="0 0 100 100" preserveAspectRatio="none">
      {s.kind === "ellipse" && <ellipse cx="50" cy="50" rx="50" ry="50" {...common} />}
      {s.kind === "rect" && <rect x="0" y="0" width="100" height="100" {...common} />}
      {s.kind === "roundRect" && <rect x="0" y="0" width="100" height="100" rx="12" {...common} />}
      {s.kind === "triangle" && <polygon points="50,0 100,100 0,100" {...common} />}
      {s.kind === "line" && <line x1="0" y1="50" x2="100" y2="50" {...common} vectorEffect="non-scaling-stroke" />}
    </svg>
  );
}

export function SlideView(p: SlideViewProps) {
  const { slide, theme, dims, scale, mode } = p;
  const g = geometryFor(dims);
  const accent = readColour(slide.accent) ?? theme.accentColor;
  const interactive = mode === "stage";
  const vars = geometryCssVars(g, slide.layout);
  const boxStyle: Record<string, string> = {
    ...vars,
    width: `${dims.w}px`,
    height: `${dims.h}px`,
    transform: `scale(${scale})`,
    color: theme.textColor,
    background: slideBgColor(slide, theme),
    fontFamily: drawnFont(theme.fontBody),
    "--slide-accent": accent,
  };
  const mesh = !slide.bgFill?.color && !slide.bgFill?.imageDataUrl ? meshBackground(slide.background, accent) : null;
  if (mesh) boxStyle.background = mesh;
  if (slide.bgFill?.imageDataUrl) {
    boxStyle.backgroundImage = cssUrl(slide.bgFill.imageDataUrl);
    boxStyle.backgroundSize = "cover";
    boxStyle.backgroundPosition = "center";
  }

  const textProps = (region: string) => ({
    "data-region": region,
    className: `slide-region${p.selected === region ? " selected" : ""}`,
    onClick: interactive
      ? (e: React.MouseEvent) => {
          e.stopPropagation();
          p.onRegionClick?.(region);
        }
      : undefined,
  });

  const editor = (region: string, style: CSSProperties, placeholder?: string): ReactNode | null => {
    if (!interactive || p.editing?.region !== region) return null;
    const multiline = region !== "heading" && region !== "subheading" && !region.endsWith(":meta");
    return (
      <textarea
        className="slide-edit"
        data-edit-region={region}
        autoFocus
        value={p.editing.draft}
        placeholder={placeholder}
        style={style}
        rows={multiline ? Math.max(2, p.editing.draft.split("\n").length) : 1}
        onChange={(e) => p.onDraftChange?.(e.target.value)}
        onBlur={() => p.onCommit?.()}
        onPointerDown={(e) => e.stopPropagation()}
        onClick={(e) => e.stopPropagation()}
        onKeyDown={(e) => {
          // Escape leaves the text as typed, as a click outside does.
          if (e.key === "Escape") {
            e.preventDefault();
            p.onCommit?.();
          } else if (e.key === "Enter" && !multiline) {
            e.preventDefault();
            p.onCommit?.();
          }
        }}
      />
    );
  };

  const headingCss = {
    ...(textStyleToCss(effectiveStyle(slide.headingStyle, theme, "heading")) as CSSProperties),
  };
  const subCss = textStyleToCss(effectiveStyle(slide.subheadingStyle, theme, "subheading")) as CSSProperties;

  const blockView = (b: Block, i: number): ReactNode => {
    const region = `block:${i}`;
    const css = textStyleToCss(effectiveStyle(b.style, theme, "body")) as CSSProperties;
    const metaCss = textStyleToCss(b.metaStyle) as CSSProperties;
    switch (b.type) {
      case "text":
        return editor(region, css, "Text") ?? (
          <p {...textProps(region)} style={css}>
            <Pieces text={b.content} runs={b.runs} onLink={interactive} />
          </p>
        );
      case "bullets":
        return (
          editor(region, css, "One bullet per line…") ?? (
            <ul {...textProps(region)} style={css}>
              {bulletItems(b.content).map((it, k) => (
                <li key={k} style={{ marginLeft: `${it.level * 1.2}em` }}>
                  <Pieces text={it.text} runs={shiftRuns(b.runs, it.offset, it.text.length)} onLink={interactive} />
                </li>
              ))}
              {!b.content.trim() && interactive && <li className="slide-placeholder">One bullet per line…</li>}
            </ul>
          )
        );
      case "quote":
        return (
          <figure className="slide-quote">
            {editor(region, css) ?? (
              <blockquote {...textProps(region)} style={css}>
                <Pieces text={b.content} runs={b.runs} onLink={interactive} />
              </blockquote>
            )}
            {editor(`${region}:meta`, metaCss) ?? (
              <figcaption {...textProps(`${region}:meta`)} style={metaCss}>
                {b.meta ? `— ${b.meta}` : interactive ? "Attribution" : ""}
              </figcaption>
            )}
          </figure>
        );
      case "stat":
        return (
          <div className="slide-stat">
            {editor(region, css) ?? (
              <div {...textProps(region)} style={css} className={`slide-region slide-stat-value${p.selected === region ? " selected" : ""}`}>
                {b.content || (interactive ? "0" : "")}
              </div>
            )}
            {editor(`${region}:meta`, metaCss) ?? (
              <div {...textProps(`${region}:meta`)} style={metaCss} className={`slide-region slide-stat-label${p.selected === `${region}:meta` ? " selected" : ""}`}>
                {b.meta || (interactive ? "Label" : "")}
              </div>
            )}
          </div>
        );
      case "code":
        return (
          editor(region, { ...css, fontFamily: "'JetBrains Mono', monospace" }) ?? (
            <pre {...textProps(region)} style={css} className={`slide-region slide-code${p.selected === region ? " selected" : ""}`}>
              {b.content}
            </pre>
          )
        );
      case "chart": {
        const { kind, points } = chartPointsOf(b);
        if (!points.length) return <div className="slide-chart-empty">No chart data</div>;
        return <img className="slide-chart" alt={`${kind} chart`} src={svgUrl(chartToSvg(points, kind))} draggable={false} />;
      }
      case "table": {
        const grid = tableGrid(tableOf(b));
        return (
          <table className="slide-table" style={css}>
            <tbody>
              {grid.cells.map((row, r) => (
                <tr key={r}>
                  {row
                    .filter((c) => !c.covered)
                    .map((c) => {
                      const Tag = c.header ? "th" : "td";
                      const st: CSSProperties = {};
                      if (c.fill) st.background = c.fill;
                      if (c.bold) st.fontWeight = 700;
                      if (c.italic) st.fontStyle = "italic";
                      return (
                        <Tag key={c.col} rowSpan={c.rowSpan} colSpan={c.colSpan} style={st}>
                          {c.text}
                        </Tag>
                      );
                    })}
                </tr>
              ))}
            </tbody>
          </table>
        );
      }
      case "image":
        return <RemotePicture pageId={p.pageId} src={b.content} alt={b.meta ?? "image"} offline={p.offline} interactive={interactive} />;
      case "shape":
        return <ShapeView b={b} />;
      case "artifact":
        return <div className="slide-artifact">⧉ diagram</div>;
      default:
        return null;
    }
  };

  const flow = slide.blocks.map((b, i) => ({ b, i })).filter(({ b }) => !b.frame);
  const anchored = slide.blocks.map((b, i) => ({ b, i })).filter(({ b }) => b.frame);
  const allStats = slide.layout === "idea" && flow.length > 0 && flow.every(({ b }) => b.type === "stat");

  const flowBlock = ({ b, i }: { b: Block; i: number }) => {
    const st: CSSProperties = {};
    if (b.widthPct !== undefined) st.width = `${b.widthPct}%`;
    return (
      <div
        key={i}
        className={`slide-block slide-block-${b.type}${p.selectedBlock === i ? " block-selected" : ""}`}
        data-block={i}
        style={st}
        onClick={
          interactive
            ? (e) => {
                e.stopPropagation();
                p.onBlockSelect?.(i);
              }
            : undefined
        }
      >
        {blockView(b, i)}
      </div>
    );
  };

  return (
    <div className={`slide-frame slide-mode-${mode}`} style={{ width: `${dims.w * scale}px`, height: `${dims.h * scale}px` }}>
      <div className={`slide-box layout-${slide.layout} shell-${theme.shell}`} style={boxStyle as CSSProperties} data-slide-id={slide.id}>
        {slide.layout === "cover" && <div className="slide-glow" />}
        <div className="slide-flow">
          {editor("heading", headingCss) ?? (
            <h1 {...textProps("heading")} style={headingCss}>
              <Pieces text={slide.heading} runs={slide.headingRuns} onLink={interactive} />
              {!slide.heading && interactive ? <span className="slide-placeholder">Heading</span> : null}
            </h1>
          )}
          {editor("subheading", subCss) ??
            (slide.subheading || (interactive && p.selected === "heading") ? (
              <h2 {...textProps("subheading")} style={subCss}>
                <Pieces text={slide.subheading ?? ""} runs={slide.subheadingRuns} onLink={interactive} />
                {!slide.subheading && interactive ? <span className="slide-placeholder">Subheading</span> : null}
              </h2>
            ) : null)}
          {flow.length > 0 && (
            <div className={`slide-blocks${allStats ? " stats-grid" : ""}${slide.layout === "comparison" ? " columns" : ""}`}>
              {slide.layout === "comparison" ? (
                <>
                  <div className="slide-col">{flow.filter((_, k) => k % 2 === 0).map(flowBlock)}</div>
                  <div className="slide-col">{flow.filter((_, k) => k % 2 === 1).map(flowBlock)}</div>
                </>
              ) : (
                flow.map(flowBlock)
              )}
            </div>
          )}
        </div>
        {anchored.map(({ b, i }) => {
          const f = p.liveFrames?.[i] ?? b.frame!;
          const z = b.z ?? 0;
          const st: CSSProperties = { left: `${f.x}%`, top: `${f.y}%`, width: `${f.width}%`, height: `${f.height}%`, zIndex: z < 0 ? z : z + 1 };
          const sel = interactive && p.selectedBlock === i;
          return (
            <div
              key={`a${i}`}
              className={`slide-anchored slide-block-${b.type}${sel ? " block-selected" : ""}`}
              data-block={i}
              style={st}
              title={interactive ? "Drag to move" : undefined}
              onPointerDown={interactive ? (e) => p.onBlockPointerDown?.(i, e, "move") : undefined}
              onClick={
                interactive
                  ? (e) => {
                      e.stopPropagation();
                      p.onBlockSelect?.(i);
                    }
                  : undefined
              }
            >
              {blockView(b, i)}
              {sel &&
                (["nw", "ne", "sw", "se"] as const).map((h) => (
                  <div key={h} className={`slide-handle handle-${h}`} data-handle={h} onPointerDown={(e) => p.onBlockPointerDown?.(i, e, h)} />
                ))}
            </div>
          );
        })}
      </div>
    </div>
  );
}

/** Runs of a block's content, cut to one bullet item and made relative to it. */
function shiftRuns(runs: Run[] | undefined, offset: number, length: number): Run[] | undefined {
  if (!runs?.length) return undefined;
  const out: Run[] = [];
  for (const r of runs) {
    const s = Math.max(r.start, offset) - offset;
    const e = Math.min(r.end, offset + length) - offset;
    if (e > s) out.push({ start: s, end: e, style: r.style as TextStyle });
  }
  return out;
}

/**
 * A slide in the strip: drawn again only when its slide, the theme, the size
 * or the pictures the user let load change, so a keystroke on one slide
 * redraws that slide's thumbnail and not the whole deck's.
 */
export const SlideThumb = memo(
  function SlideThumb(p: SlideViewProps & { picturesVersion: number }) {
    return <SlideView {...p} />;
  },
  (a, b) =>
    a.slide === b.slide &&
    a.theme === b.theme &&
    a.dims.w === b.dims.w &&
    a.dims.h === b.dims.h &&
    a.pageId === b.pageId &&
    a.scale === b.scale &&
    a.mode === b.mode &&
    a.offline === b.offline &&
    a.picturesVersion === b.picturesVersion,
);
