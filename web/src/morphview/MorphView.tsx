// The morphview: one query drawn as a table (windowed, so ten thousand rows
// cost what a screenful does), a list, markdown text, a bar chart or a gallery.

import { useEffect, useReducer, useRef, useState, type DragEvent } from "react";

import { SanitizedFrame } from "../artifacts/SanitizedFrame";
import { openExternalOrReport } from "../connections";
import { errorText } from "../core/shell";
import { toast } from "../core/toast";
import { customRenderer, runQuery, type MorphQuery, type MorphResult } from "./registry";

export const ROW_HEIGHT = 28;
const VIEW_ROWS = 24;
const OVERSCAN = 6;

/** Which rows a scroll position shows, with a margin either side. */
export function visibleWindow(scrollTop: number, total: number, viewRows = VIEW_ROWS): [number, number] {
  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT) - OVERSCAN);
  return [first, Math.min(total, first + viewRows + 2 * OVERSCAN)];
}

/** The drag and drop handlers of one row; `changed` runs after a drop went through. */
function rowDnd(result: MorphResult, row: Record<string, unknown>, changed: () => void) {
  const { drag, drop } = result;
  const data = drag ? row[drag.key] : undefined;
  return {
    ...(drag && typeof data === "string" && data
      ? {
          draggable: true,
          onDragStart: (e: DragEvent) => {
            e.dataTransfer.setData(drag.type, data);
            e.dataTransfer.effectAllowed = "move";
          },
        }
      : {}),
    ...(drop
      ? {
          onDragOver: (e: DragEvent) => {
            if (e.dataTransfer.types.includes(drop.type)) e.preventDefault();
          },
          onDrop: (e: DragEvent) => {
            const got = e.dataTransfer.getData(drop.type);
            if (!got) return;
            e.preventDefault();
            void (async () => drop.onDrop(got, row))().then(changed, (err: unknown) => toast(errorText(err), 5000));
          },
        }
      : {}),
  };
}

const cell = (v: unknown) => (v === null || v === undefined ? "" : typeof v === "object" ? JSON.stringify(v) : String(v));

function Table({ result, changed }: { result: MorphResult; changed: () => void }) {
  const [top, setTop] = useState(0);
  const cols = result.columns ?? Object.keys(result.rows[0] ?? {}).map((key) => ({ key, label: key }));
  const [from, to] = visibleWindow(top, result.rows.length);
  return (
    <div className="morph-table" style={{ maxHeight: ROW_HEIGHT * VIEW_ROWS, overflowY: "auto" }} onScroll={(e) => setTop(e.currentTarget.scrollTop)}>
      <table>
        <thead>
          <tr>
            {cols.map((c) => (
              <th key={c.key}>{c.label}</th>
            ))}
          </tr>
        </thead>
        <tbody>
          {from > 0 && <tr style={{ height: from * ROW_HEIGHT }} aria-hidden="true" />}
          {result.rows.slice(from, to).map((r, i) => (
            <tr key={from + i} style={{ height: ROW_HEIGHT }} data-row={from + i} {...rowDnd(result, r, changed)}>
              {cols.map((c) => (
                <td key={c.key}>{cell(r[c.key])}</td>
              ))}
            </tr>
          ))}
          {to < result.rows.length && <tr style={{ height: (result.rows.length - to) * ROW_HEIGHT }} aria-hidden="true" />}
        </tbody>
      </table>
      <div className="morph-count">{result.rows.length} rows</div>
    </div>
  );
}

// The Markdown writer (and its library) loads with the first Markdown view.
type MarkdownWriter = (markdown: string) => string;
let writer: MarkdownWriter | null = null;
let writerLoading: Promise<MarkdownWriter> | null = null;
const loadWriter = () => (writerLoading ??= import("./markdown").then((m) => (writer = m.markdownHtml)));

function MarkdownBody({ markdown, label }: { markdown: string; label: string }) {
  const [, loaded] = useReducer((n: number) => n + 1, 0);
  useEffect(() => {
    if (!writer) void loadWriter().then(loaded, () => (writerLoading = null));
  }, []);
  return <div className="morph-markdown">{writer && <SanitizedFrame html={writer(markdown)} title={label} onLink={(u) => void openExternalOrReport(u)} />}</div>;
}

function Body({ query, result, changed }: { query: MorphQuery; result: MorphResult; changed: () => void }) {
  const Custom = customRenderer(query.customRendererServerId);
  if (Custom) return <Custom query={query} result={result} />;
  if (query.render === "markdown") return <MarkdownBody markdown={result.markdown ?? ""} label={query.label ?? "Text"} />;
  if (query.render === "list")
    return (
      <ol className="morph-list">
        {result.rows.map((r, i) => (
          <li key={i} {...rowDnd(result, r, changed)}>
            {cell(r.label ?? r.title ?? r.name ?? Object.values(r)[0])}
          </li>
        ))}
      </ol>
    );
  if (query.render === "chart") {
    const max = Math.max(1, ...result.rows.map((r) => Number(r.value) || 0));
    return (
      <div className="morph-chart">
        {result.rows.map((r, i) => (
          <div key={i} className="morph-bar">
            <span>{cell(r.label)}</span>
            <span style={{ width: `${((Number(r.value) || 0) / max) * 100}%` }} className="morph-bar-fill" />
          </div>
        ))}
      </div>
    );
  }
  if (query.render === "gallery")
    return (
      <div className="morph-gallery">
        {result.rows.map((r, i) => (
          <figure key={i}>{cell(r.label ?? r.title)}</figure>
        ))}
      </div>
    );
  return <Table result={result} changed={changed} />;
}

export function MorphView({ query }: { query: MorphQuery }) {
  const [result, setResult] = useState<MorphResult | null>(null);
  const [error, setError] = useState<string | null>(null);
  // A drop that went through changed the rows: the query runs again, the old rows staying up meanwhile.
  const [round, setRound] = useState(0);
  const shownQuery = useRef<MorphQuery | null>(null);
  useEffect(() => {
    let live = true;
    if (shownQuery.current !== query) setResult(null);
    shownQuery.current = query;
    setError(null);
    runQuery(query).then(
      (r) => live && setResult(r),
      (e) => live && setError(e instanceof Error ? e.message : String(e)),
    );
    return () => {
      live = false;
    };
  }, [query, round]);
  return (
    <div className="morphview" data-render={query.render}>
      {query.label && <h4 className="morph-label">{query.label}</h4>}
      {error ? <p className="morph-error">{error}</p> : result ? <Body query={query} result={result} changed={() => setRound((n) => n + 1)} /> : <p>Loading…</p>}
    </div>
  );
}
