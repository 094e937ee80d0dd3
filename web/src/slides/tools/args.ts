// The slide arguments agents send to the create, append and set tools: their
// validation (nothing is written when a refusal comes back), the text-style
// reader with its repair notes, the style precedence of the three regions and
// the building of a slide. Text is plain: markup never reaches a style except
// through the inline-markup reader, which only ever makes runs.

import {
  applyCoverBackdrop,
  CHART_KINDS,
  chartToContent,
  clampSize,
  mergeStyles,
  migrateLayout,
  newSlideId,
  normaliseRuns,
  notAColour,
  parseInlineMarkup,
  readBlock,
  readColour,
  readFont,
  SLIDE_BLOCK_TYPES,
  SLIDE_FONTS,
  stylingMarkupIn,
  tableToContent,
  TEXT_STYLE_FIELDS,
  type Block,
  type ChartData,
  type Layout,
  type Run,
  type Slide,
  type TableData,
  type TextStyle,
} from "../../deck";

export type Args = Record<string, unknown>;

const FONT_LABELS = SLIDE_FONTS.filter((f) => f.value).map((f) => f.label);
const FONT_LIST = FONT_LABELS.join(", ");

export const refusal = (reason: string, item?: number): string => `(refused — ${item !== undefined ? `slide ${item}: ` : ""}${reason})`;

const isObj = (v: unknown): v is Record<string, unknown> => !!v && typeof v === "object" && !Array.isArray(v);

// ---- step 1: charts

const CHART_ROW = /^\s*(.+?)\s*[:=]\s*(-?[\d.,]+)\s*%?\s*$/;

export function readChartArg(v: unknown): { chart: ChartData } | { error: string } {
  if (!isObj(v)) return { error: "`chart` must be an object like {kind, points:[{label, value}]}." };
  const kind = v.kind === undefined ? "bar" : v.kind;
  if (typeof kind !== "string" || !(CHART_KINDS as readonly string[]).includes(kind)) return { error: "`chart.kind` must be one of: bar, pie, line." };
  let raw: unknown = v.points;
  if (raw === undefined && v.data !== undefined) {
    const text = Array.isArray(v.data) ? v.data.map(String).join("\n") : String(v.data);
    const rows = text
      .split(/\r?\n/)
      .map((l) => CHART_ROW.exec(l))
      .filter((m): m is RegExpExecArray => !!m)
      .map((m) => ({ label: m[1]!, value: m[2]!.replace(/,/g, "") }));
    if (!rows.length) return { error: "`chart.data` had no readable \"label: value\" rows. Send `points: [{label, value}]` instead — it is unambiguous." };
    raw = rows;
  }
  if (!Array.isArray(raw)) return { error: "`chart.points` must be an array of {label, value}." };
  if (!raw.length) return { error: "`chart.points` is empty — a chart needs at least one {label, value}." };
  const points: ChartData["points"] = [];
  for (let i = 0; i < raw.length; i++) {
    const p = raw[i];
    if (!isObj(p)) return { error: `\`chart.points[${i}]\` must be an object {label, value}.` };
    const value = typeof p.value === "number" ? p.value : typeof p.value === "string" && p.value.trim() !== "" ? Number(p.value) : NaN;
    if (!Number.isFinite(value)) return { error: `\`chart.points[${i}].value\` must be a number (got ${JSON.stringify(p.value) ?? "nothing"}).` };
    const label = p.label === undefined || p.label === null || String(p.label) === "" ? String(i + 1) : String(p.label);
    if (points.length < 200) points.push({ label, value });
  }
  return { chart: { kind, points } };
}

// ---- step 2: tables

export function readTableArg(v: unknown): { table: TableData } | { error: string } {
  if (!isObj(v)) return { error: "`table` must be an object like {headers:[…], rows:[[…]]}." };
  const rows = v.rows === undefined ? [] : v.rows;
  if (!Array.isArray(rows)) return { error: "`table.rows` must be an array of arrays of cell values." };
  for (let i = 0; i < rows.length; i++) if (!Array.isArray(rows[i])) return { error: `\`table.rows[${i}]\` must be an array of cells (one entry per column).` };
  const cell = (c: unknown) => (c === null || c === undefined ? "" : String(c));
  const headers = Array.isArray(v.headers) ? v.headers.slice(0, 32).map(cell) : [];
  if (!headers.length && !rows.length) return { error: "`table` is empty — send `headers` and/or `rows`." };
  return { table: { headers, rows: (rows as unknown[][]).slice(0, 200).map((r) => r.slice(0, 32).map(cell)) } };
}

// ---- step 3: emphasis

export interface Emphasis {
  text: string;
  style: TextStyle;
  region?: string;
  occurrence?: number;
}

function readEmphasisArg(v: unknown): { list: Emphasis[] } | { error: string } {
  if (!Array.isArray(v)) return { error: "`emphasis` must be a list of {text, …} objects." };
  const list: Emphasis[] = [];
  for (let i = 0; i < v.length; i++) {
    const e = v[i];
    if (!isObj(e)) return { error: `\`emphasis[${i}]\` must be an object with a \`text\` field.` };
    if (typeof e.text !== "string" || !e.text) return { error: `\`emphasis[${i}].text\` is required — the exact words to style, copied from the slide's text.` };
    const { style } = readStyleArg(e, `emphasis[${i}]`, { quiet: true });
    if (!style) return { error: `\`emphasis[${i}]\` names no styling. Add at least one of: fontFamily, fontSize, color, bold, italic, underline.` };
    list.push({
      text: e.text,
      style,
      ...(typeof e.region === "string" ? { region: e.region } : {}),
      ...(typeof e.occurrence === "number" && e.occurrence >= 1 ? { occurrence: Math.floor(e.occurrence) } : {}),
    });
  }
  return { list };
}

// ---- step 4: styling markup in text

interface TextField {
  field: string;
  arg: string;
  text: string;
}

function textFields(a: Args): TextField[] {
  const out: TextField[] = [];
  const add = (field: string, arg: string, v: unknown) => typeof v === "string" && out.push({ field, arg, text: v });
  add("heading", "headingStyle", a.heading);
  add("subheading", "style", a.subheading);
  add("body", "bodyStyle", a.body);
  if (Array.isArray(a.bullets)) a.bullets.forEach((b, i) => add(`bullets[${i}]`, "bodyStyle", b));
  if (Array.isArray(a.blocks))
    a.blocks.forEach((b, i) => {
      if (!isObj(b) || b.type === "code") return;
      add(`blocks[${i}].content`, `blocks[${i}].style`, b.content);
      add(`blocks[${i}].meta`, `blocks[${i}].style`, b.meta);
    });
  return out;
}

const markupRefusal = (field: string, match: string, arg: string) =>
  `\`${field}\` contains styling markup (${match}). Slide text is PLAIN TEXT — those characters would be printed on the slide, not applied. Send the words alone and set the type with the \`${arg}\` argument, which takes fontFamily, fontSize, color, bold, italic, underline (fontFamily is one of: ${FONT_LIST}). To style only SOME of the words, use \`emphasis\`: a list of {text, bold?, italic?, color?, …} where \`text\` is the phrase copied exactly from the slide.`;

export interface Checked {
  chart?: ChartData;
  table?: TableData;
  emphasis?: Emphasis[];
}

/** Steps 1–4 over one slide's arguments; `item` is the 1-based position in a list. */
export function validateSlideArgs(a: Args, item?: number): { ok: Checked } | { refused: string } {
  const ok: Checked = {};
  if (a.chart !== undefined) {
    const c = readChartArg(a.chart);
    if ("error" in c) return { refused: refusal(c.error, item) };
    ok.chart = c.chart;
  }
  if (a.table !== undefined) {
    const t = readTableArg(a.table);
    if ("error" in t) return { refused: refusal(t.error, item) };
    ok.table = t.table;
  }
  if (a.emphasis !== undefined) {
    const e = readEmphasisArg(a.emphasis);
    if ("error" in e) return { refused: refusal(e.error, item) };
    if (e.list.length) {
      const carriesText = textFields(a).some((f) => f.text.trim()) || (Array.isArray(a.blocks) && a.blocks.length > 0);
      if (!carriesText)
        return {
          refused: refusal(
            "emphasis needs the words it applies to. Send the text you want emphasised in the same call (heading / subheading / body / blocks), or use headingStyle / bodyStyle to style the whole region.",
            item,
          ),
        };
      ok.emphasis = e.list;
    }
  }
  for (const f of textFields(a)) {
    const m = stylingMarkupIn(f.text);
    if (m) return { refused: refusal(markupRefusal(f.field, m, f.arg), item) };
  }
  return { ok };
}

// ---- text styles with repair notes

/** A text style read from an argument; what could not be used is said in `notes`. */
export function readStyleArg(v: unknown, field: string, opts: { quiet?: boolean } = {}): { style?: TextStyle; notes: string[] } {
  const notes: string[] = [];
  if (!isObj(v)) return { notes };
  const out: TextStyle = {};
  const known = new Set<string>([...TEXT_STYLE_FIELDS, ...(opts.quiet ? ["text", "region", "occurrence"] : [])]);
  for (const k of Object.keys(v)) if (!known.has(k)) notes.push(`${field}.${k} ignored (a text style is fontFamily/fontSize/color/bold/italic/underline)`);
  if (v.fontFamily !== undefined) {
    const f = readFont(v.fontFamily);
    if (f) out.fontFamily = f;
    else notes.push(`${field}.fontFamily ${JSON.stringify(v.fontFamily)} ignored (this deck has ${FONT_LIST})`);
  }
  if (v.fontSize !== undefined) {
    const n = typeof v.fontSize === "number" ? v.fontSize : typeof v.fontSize === "string" ? Number(v.fontSize) : NaN;
    if (!Number.isFinite(n)) notes.push(`${field}.fontSize ${JSON.stringify(v.fontSize)} ignored (a size in px, 8-200)`);
    else {
      out.fontSize = clampSize(n);
      if (out.fontSize !== n) notes.push(`${field}.fontSize ${n} clamped to ${out.fontSize}px (8-200)`);
    }
  }
  if (v.color !== undefined) {
    const c = readColour(v.color);
    if (c) out.color = c;
    else notes.push(`${field}.color ignored: ${notAColour(v.color)}`);
  }
  for (const k of ["bold", "italic", "underline"] as const) {
    if (v[k] === undefined) continue;
    if (typeof v[k] === "boolean") out[k] = v[k] as boolean;
    else notes.push(`${field}.${k} ignored (must be true or false)`);
  }
  return { ...(Object.keys(out).length ? { style: out } : {}), notes };
}

const sizeStyle = (v: unknown, field: string, notes: string[]): TextStyle | undefined => (v === undefined ? undefined : readStyleArg({ fontSize: v }, field.replace(/\.fontSize$/, "")).style ?? (notes.push(`${field} ignored (a size in px)`), undefined));

export interface RegionStyles {
  heading?: TextStyle;
  subheading?: TextStyle;
  body?: TextStyle;
  notes: string[];
}

/** Heading: fontSize, style, headingFontSize, headingStyle (later wins); subheading: style; body: fontSize, style, bodyFontSize, bodyStyle. */
export function regionStyles(a: Args): RegionStyles {
  const notes: string[] = [];
  const read = (k: string) => {
    const r = readStyleArg(a[k], k);
    notes.push(...r.notes);
    return r.style;
  };
  const shared = sizeStyle(a.fontSize, "fontSize", notes);
  const all = read("style");
  const hSize = sizeStyle(a.headingFontSize, "headingFontSize", notes);
  const hStyle = read("headingStyle");
  const bSize = sizeStyle(a.bodyFontSize, "bodyFontSize", notes);
  const bStyle = read("bodyStyle");
  const chain = (...ss: (TextStyle | undefined)[]) => ss.reduce<TextStyle | undefined>((acc, s) => mergeStyles(acc, s as Record<string, unknown>), undefined);
  const out: RegionStyles = { notes };
  const h = chain(shared, all, hSize, hStyle);
  if (h) out.heading = h;
  if (all) out.subheading = all;
  const b = chain(shared, all, bSize, bStyle);
  if (b) out.body = b;
  return out;
}

// ---- building

export const TEXT_LIKE: readonly string[] = ["text", "bullets", "quote", "stat"];
const DESCRIPTOR = new RegExp(`^\\[(?:${SLIDE_BLOCK_TYPES.join("|")}|heading|slide): [^\\]\\n]*\\]\\n?`);

/** Content sent back from a read starts with its descriptor line; that line is not content. */
export const stripDescriptor = (content: string): string => content.replace(DESCRIPTOR, "");

export const HANDLE = /image-ref:slide(\d+)#img(\d+)/;

/** Where a block came from in the call: its image handle and the fields it named. */
export interface Incoming {
  handle?: { slide: number; k: number };
  fields: Set<string>;
  fromBlocks: boolean;
}

export interface Built {
  slide: Slide;
  incoming: Incoming[];
  notes: string[];
  styles: RegionStyles;
}

function bulletsOf(items: string[]): { content: string; runs: Run[] } {
  let content = "";
  const runs: Run[] = [];
  items.forEach((raw, i) => {
    const { text, runs: r } = parseInlineMarkup(raw.replace(/^\s*[-•*]\s+/, ""));
    if (i) content += "\n";
    content += "- ";
    for (const run of r) runs.push({ start: run.start + content.length, end: run.end + content.length, style: run.style });
    content += text;
  });
  return { content, runs: normaliseRuns(runs, content.length) };
}

const clampNote = (i: number, key: string, from: unknown, to: number) => (typeof from === "number" && from !== to ? [`block ${i + 1} ${key} ${from}→${to}`] : []);

function blockFromArg(v: unknown, i: number, notes: string[]): { block: Block; incoming: Incoming } | null {
  if (!isObj(v)) return null;
  const fields = new Set(Object.keys(v).filter((k) => v[k] !== undefined));
  const content = typeof v.content === "string" ? stripDescriptor(v.content) : "";
  const hm = HANDLE.exec(content);
  const b = readBlock({ ...v, content, style: undefined });
  if (!b) return null;
  if (b.type !== "code" && TEXT_LIKE.includes(b.type) && content) {
    const m = parseInlineMarkup(content);
    if (m.runs.length) {
      b.content = m.text;
      b.runs = m.runs;
    }
  }
  const st = readStyleArg(v.style, `blocks[${i}].style`);
  notes.push(...st.notes);
  if (st.style) b.style = st.style;
  if (isObj(v.frame) && b.frame) for (const k of ["x", "y", "width", "height"] as const) notes.push(...clampNote(i, `frame.${k}`, v.frame[k], b.frame[k]));
  if (v.z !== undefined && !b.frame) delete b.z;
  if (!content && !b.frame && !b.style && b.widthPct === undefined && !b.chartData && !b.tableData && !b.shape) return null;
  return { block: b, incoming: { ...(hm ? { handle: { slide: Number(hm[1]), k: Number(hm[2]) } } : {}), fields, fromBlocks: true } };
}

/** Applies the emphasis over the slide's regions; answers the phrases found nowhere. */
function applyEmphasis(slide: Slide, list: Emphasis[]): string[] {
  const missing: string[] = [];
  type R = { name: string; get: () => string; runs: () => Run[] | undefined; set: (r: Run[]) => void };
  const regions: R[] = [
    { name: "heading", get: () => slide.heading, runs: () => slide.headingRuns, set: (r) => (slide.headingRuns = r) },
    { name: "subheading", get: () => slide.subheading ?? "", runs: () => slide.subheadingRuns, set: (r) => (slide.subheadingRuns = r) },
    ...slide.blocks.map((b, i) => ({ name: `block:${i}`, get: () => (TEXT_LIKE.includes(b.type) ? b.content : ""), runs: () => b.runs, set: (r: Run[]) => (b.runs = r) })),
  ];
  for (const e of list) {
    const pool = e.region ? regions.filter((r) => r.name === e.region || (e.region === "body" && r.name.startsWith("block:"))) : regions;
    let done = false;
    for (const exact of [true, false]) {
      let seen = 0;
      for (const r of pool) {
        const hay = exact ? r.get() : r.get().toLowerCase();
        const needle = exact ? e.text : e.text.toLowerCase();
        for (let at = hay.indexOf(needle); at >= 0 && needle; at = hay.indexOf(needle, at + needle.length)) {
          seen++;
          if (seen < (e.occurrence ?? 1)) continue;
          const runs = normaliseRuns([...(r.runs() ?? []), { start: at, end: at + needle.length, style: e.style }], r.get().length);
          if (runs.length) r.set(runs);
          done = true;
          break;
        }
        if (done) break;
      }
      if (done) break;
    }
    if (!done) missing.push(e.text);
  }
  return missing;
}

export interface BuildEnv {
  /** 0-based position of the slide in its deck (layout default). */
  index: number;
  /** The picture generator for `imagePrompt`; absent: the prompt is ignored. */
  generateImage?: (prompt: string) => Promise<string | null>;
}

/** Builds a slide from checked arguments; a refusal when emphasis names words the slide does not hold. */
export async function buildSlide(a: Args, checked: Checked, env: BuildEnv, item?: number): Promise<Built | { refused: string }> {
  const notes: string[] = [];
  const styles = regionStyles(a);
  notes.push(...styles.notes);
  const blocks: Block[] = [];
  const incoming: Incoming[] = [];
  const push = (b: Block, fields: string[]) => {
    blocks.push(b);
    incoming.push({ fields: new Set(fields), fromBlocks: false });
  };
  if (typeof a.body === "string" && a.body.trim()) {
    const m = parseInlineMarkup(a.body.trim());
    push({ type: "text", content: m.text, ...(m.runs.length ? { runs: m.runs } : {}) }, ["type", "content"]);
  }
  if (Array.isArray(a.bullets) && a.bullets.length) {
    const items = a.bullets.map((b) => (typeof b === "string" ? b : String(b ?? ""))).filter((b) => b.trim());
    if (items.length) {
      const { content, runs } = bulletsOf(items);
      push({ type: "bullets", content, ...(runs.length ? { runs } : {}) }, ["type", "content"]);
    }
  }
  if (checked.chart) push({ type: "chart", content: chartToContent(checked.chart.points), meta: checked.chart.kind, chartData: checked.chart }, ["type", "content", "meta", "chartData"]);
  if (checked.table) push({ type: "table", content: tableToContent(checked.table), tableData: checked.table }, ["type", "content", "tableData"]);
  if (Array.isArray(a.blocks))
    a.blocks.forEach((v, i) => {
      const r = blockFromArg(v, i, notes);
      if (!r) return;
      blocks.push(r.block);
      incoming.push(r.incoming);
    });
  if (typeof a.imagePrompt === "string" && a.imagePrompt.trim() && env.generateImage) {
    const url = await env.generateImage(a.imagePrompt.trim());
    if (url) push({ type: "image", content: url, meta: a.imagePrompt.trim().slice(0, 120) }, ["type", "content", "meta"]);
  }
  if (styles.body)
    for (const b of blocks) if (TEXT_LIKE.includes(b.type)) b.style = mergeStyles(styles.body, b.style as Record<string, unknown>);

  const heading = parseInlineMarkup(typeof a.heading === "string" ? a.heading.trim() : "");
  const layout: Layout = a.layout !== undefined ? migrateLayout(a.layout) : env.index === 0 ? "cover" : "idea";
  const slide: Slide = { id: typeof a.id === "string" && a.id.trim() ? a.id.trim() : newSlideId(), layout, heading: heading.text, blocks };
  if (heading.runs.length) slide.headingRuns = heading.runs;
  if (typeof a.subheading === "string" && a.subheading.trim()) {
    const sub = parseInlineMarkup(a.subheading.trim());
    slide.subheading = sub.text;
    if (sub.runs.length) slide.subheadingRuns = sub.runs;
  }
  if (styles.heading) slide.headingStyle = styles.heading;
  if (styles.subheading) slide.subheadingStyle = styles.subheading;
  if (typeof a.notes === "string" && a.notes.trim()) slide.notes = a.notes.trim();
  if (checked.emphasis?.length) {
    const missing = applyEmphasis(slide, checked.emphasis);
    if (missing.length) {
      const list = missing.map((p) => `“${p}”`).join(", ");
      return {
        refused: refusal(
          `emphasis ${list} ${missing.length === 1 ? "does" : "do"} not appear in this slide's text. Emphasis matches the words EXACTLY as written on the slide, so copy the phrase from the text you sent. Nothing was styled — fix the phrase or the text and send it again.`,
          item,
        ),
      };
    }
  }
  return { slide: applyCoverBackdrop(slide), incoming, notes, styles };
}

