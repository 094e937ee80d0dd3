// The page's own Markdown reader: the dialect agents and editor features
// exchange documents in. It reads the common forms (headings, lists, task
// lists, quotes, fenced code, pipe tables, emphasis, links, pictures) into the
// document format, and drops inline HTML rather than interpreting it.

import { safeHref, type DocJson } from "../format";

type Mark = { type: string; attrs?: Record<string, unknown> };
export type Inline = DocJson;

const PUNCT = /[!-/:-@[-`{-~]/;
/** A temporary mark on maths while the inline pass runs; it never leaves the reader. */
const MATH = "\u0000math";
const MATH_AT = /^(?:\$\$[^$]+?\$\$|\$(?![\s$])[^$\n]+?(?<!\s)\$(?!\$))/;

export function autolinkHref(text: string): string | null {
  const m = /^<([A-Za-z][A-Za-z0-9+.-]{1,31}):([^\s<>]*)>$/.exec(text);
  if (m) return `${m[1]}:${m[2]}`;
  const e = /^<([A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*)>$/.exec(text);
  if (e) return `mailto:${e[1]}`;
  return null;
}

export function fenceLanguage(info: string): string | null {
  const t = info.trim();
  if (!t || t.includes("`")) return null;
  return t.split(/\s+/)[0];
}

const normLabel = (l: string) => l.trim().replace(/\s+/g, " ").toLowerCase();

/** Reads "(url "title")" starting at `i` (the opening parenthesis); answers the url and the index after ")". */
function readDestination(s: string, i: number): { url: string; end: number } | null {
  if (s[i] !== "(") return null;
  let j = i + 1;
  while (s[j] === " ") j++;
  let url = "";
  if (s[j] === "<") {
    const close = s.indexOf(">", j);
    if (close < 0) return null;
    url = s.slice(j + 1, close);
    j = close + 1;
  } else {
    let depth = 0;
    const start = j;
    while (j < s.length) {
      const c = s[j];
      if (c === "\\" && j + 1 < s.length) {
        j += 2;
        continue;
      }
      if (c === "(") depth++;
      else if (c === ")") {
        if (depth === 0) break;
        depth--;
      } else if (c === " ") break;
      j++;
    }
    url = s.slice(start, j);
  }
  while (s[j] === " ") j++;
  if (s[j] === '"' || s[j] === "'" || (s[j] === "(" && url)) {
    const close = s[j] === "(" ? ")" : s[j];
    const end = s.indexOf(close, j + 1);
    if (end < 0) return null;
    j = end + 1;
    while (s[j] === " ") j++;
  }
  if (s[j] !== ")") return null;
  return { url: url.replace(/\\([!-/:-@[-`{-~])/g, "$1"), end: j + 1 };
}

/** The index of the "]" closing the "[" at `i`, with nesting and escapes. */
function closeBracket(s: string, i: number): number {
  let depth = 0;
  for (let j = i; j < s.length; j++) {
    const c = s[j];
    if (c === "\\") {
      j++;
      continue;
    }
    if (c === "`") {
      const end = s.indexOf("`", j + 1);
      if (end > 0) j = end;
      continue;
    }
    if (c === "[") depth++;
    else if (c === "]") {
      depth--;
      if (depth === 0) return j;
    }
  }
  return -1;
}

const withMark = (nodes: Inline[], mark: Mark): Inline[] =>
  nodes.map((n) => (n.type === "text" ? { ...n, marks: [...(n.marks ?? []).filter((m) => m.type !== mark.type), mark] } : n));

function findClosing(s: string, from: number, delim: string, sameLine = false): number {
  for (let j = from; j <= s.length - delim.length; j++) {
    if (s[j] === "\\") {
      j++;
      continue;
    }
    if (sameLine && s[j] === "\n") return -1;
    if (s.startsWith(delim, j)) return j;
  }
  return -1;
}

export function parseInline(src: string, refs: Map<string, string> = new Map()): Inline[] {
  const out: Inline[] = [];
  let buf = "";
  const flush = () => {
    if (buf) out.push({ type: "text", text: buf });
    buf = "";
  };
  const push = (...nodes: Inline[]) => {
    flush();
    out.push(...nodes);
  };
  let i = 0;
  while (i < src.length) {
    const c = src[i];
    // 1. escapes stay in the text (with their backslash) until the clean-up pass.
    if (c === "\\" && i + 1 < src.length && PUNCT.test(src[i + 1])) {
      buf += src.slice(i, i + 2);
      i += 2;
      continue;
    }
    if (c === "\n") {
      push({ type: "hardBreak" });
      i++;
      continue;
    }
    // Maths is text, but its backslashes are TeX, not escapes: "$…$" and "$$…$$" stay as written.
    if (c === "$") {
      const m = MATH_AT.exec(src.slice(i, i + 4096));
      if (m && !(i > 0 && (src[i - 1] === "\\" || src[i - 1] === "$"))) {
        push({ type: "text", text: m[0], marks: [{ type: MATH }] });
        i += m[0].length;
        continue;
      }
    }
    // 2. code span
    if (c === "`") {
      const end = src.indexOf("`", i + 1);
      if (end > i + 1) {
        push({ type: "text", text: src.slice(i + 1, end), marks: [{ type: "code" }] });
        i = end + 1;
        continue;
      }
    }
    // 3-5. pictures, links, references
    if (c === "[" || (c === "!" && src[i + 1] === "[")) {
      const bang = c === "!";
      const open = bang ? i + 1 : i;
      const close = closeBracket(src, open);
      if (close > 0) {
        const label = src.slice(open + 1, close);
        const dest = readDestination(src, close + 1);
        if (dest) {
          if (bang) push({ type: "image", attrs: { src: dest.url, alt: label } });
          else push(...withMark(parseInline(label, refs), { type: "link", attrs: { href: safeHref(dest.url) } }));
          i = dest.end;
          continue;
        }
        let refLabel = label;
        let end = close + 1;
        if (src[close + 1] === "[") {
          const c2 = src.indexOf("]", close + 2);
          if (c2 > 0) {
            const inner = src.slice(close + 2, c2);
            if (inner.trim()) refLabel = inner;
            end = c2 + 1;
          }
        }
        const url = refs.get(normLabel(refLabel));
        if (url !== undefined) {
          if (bang) push({ type: "image", attrs: { src: url, alt: label } });
          else push(...withMark(parseInline(label, refs), { type: "link", attrs: { href: safeHref(url) } }));
          i = end;
          continue;
        }
      }
    }
    // 6-7. strong emphasis
    if (src.startsWith("***", i)) {
      const end = findClosing(src, i + 3, "***");
      if (end > i + 3) {
        push(...withMark(withMark(parseInline(src.slice(i + 3, end), refs), { type: "bold" }), { type: "italic" }));
        i = end + 3;
        continue;
      }
    }
    if (src.startsWith("**", i)) {
      const end = findClosing(src, i + 2, "**");
      if (end > i + 2) {
        push(...withMark(parseInline(src.slice(i + 2, end), refs), { type: "bold" }));
        i = end + 2;
        continue;
      }
    }
    // 8. emphasis
    if (c === "*" && src[i + 1] !== "*" && src[i + 1] !== undefined && !/\s/.test(src[i + 1])) {
      const end = findClosing(src, i + 1, "*");
      if (end > i + 1 && !/\s/.test(src[end - 1]) && src[end + 1] !== "*") {
        push({ type: "text", text: src.slice(i + 1, end), marks: [{ type: "italic" }] });
        i = end + 1;
        continue;
      }
    }
    if (c === "_" && !/[A-Za-z0-9]/.test(src[i - 1] ?? "") && src[i + 1] !== "_" && src[i + 1] !== undefined && !/\s/.test(src[i + 1])) {
      const end = findClosing(src, i + 1, "_");
      if (end > i + 1 && !/\s/.test(src[end - 1]) && !/[A-Za-z0-9]/.test(src[end + 1] ?? "")) {
        push({ type: "text", text: src.slice(i + 1, end), marks: [{ type: "italic" }] });
        i = end + 1;
        continue;
      }
    }
    // 9. strike
    if (src.startsWith("~~", i)) {
      const end = findClosing(src, i + 2, "~~", true);
      if (end > i + 2) {
        push({ type: "text", text: src.slice(i + 2, end), marks: [{ type: "strike" }] });
        i = end + 2;
        continue;
      }
    }
    // 10. autolink
    if (c === "<") {
      const end = src.indexOf(">", i);
      if (end > 0) {
        const href = autolinkHref(src.slice(i, end + 1));
        if (href !== null) {
          push({ type: "text", text: src.slice(i + 1, end), marks: [{ type: "link", attrs: { href: safeHref(href) } }] });
          i = end + 1;
          continue;
        }
      }
    }
    buf += c;
    i++;
  }
  flush();
  return cleanInline(out);
}

const sameMarks = (a?: Mark[], b?: Mark[]) => JSON.stringify(a ?? []) === JSON.stringify(b ?? []);

function cleanInline(nodes: Inline[]): Inline[] {
  const merged: Inline[] = [];
  for (const n of nodes) {
    const last = merged[merged.length - 1];
    if (n.type === "text" && last?.type === "text" && sameMarks(last.marks, n.marks)) last.text = (last.text ?? "") + n.text;
    else merged.push({ ...n });
  }
  const out: Inline[] = [];
  for (const n of merged) {
    if (n.type === "text") {
      if ((n.marks ?? []).some((m) => m.type === MATH)) {
        const { marks: _m, ...plain } = n;
        out.push(plain);
        continue;
      }
      if (!(n.marks ?? []).some((m) => m.type === "code")) {
        // One pass, left to right: an escaped "<" is text, not the start of a tag to strip.
        n.text = (n.text ?? "").replace(/\\([!-/:-@[-`{-~])|<\/?[A-Za-z][^<>]*>/g, (_m, esc?: string) => esc ?? "");
      }
      if (!n.text) continue;
      if (n.marks && !n.marks.length) delete n.marks;
    }
    out.push(n);
  }
  // Stripping tags can leave neighbours with the same marks.
  const again: Inline[] = [];
  for (const n of out) {
    const last = again[again.length - 1];
    if (n.type === "text" && last?.type === "text" && sameMarks(last.marks, n.marks)) last.text = (last.text ?? "") + n.text;
    else again.push(n);
  }
  return again;
}

// ---- blocks

const FENCE = /^ {0,3}(`{3,}|~{3,})(.*)$/;
const ATX = /^ {0,3}(#{1,6})(?:[ \t]+(.*?))?[ \t]*$/;
const HR = /^ {0,3}([-*_])(?:\s*\1){2,}\s*$/;
const BULLET = /^( *)([-*+])([ \t]+)(.*)$/;
const ORDERED = /^( *)(\d{1,9})([.)])([ \t]+)(.*)$/;
const BULLET_EMPTY = /^( *)([-*+])$/;
const ORDERED_EMPTY = /^( *)(\d{1,9})([.)])$/;
const SETEXT = /^ {0,3}(=+|-+)[ \t]*$/;
const TABLE_SEP = /^[\s|:-]+$/;
const REF_DEF = /^ {0,3}\[([^\]]+)\]:[ \t]*(\S+)(?:[ \t]+(?:"[^"]*"|'[^']*'|\([^)]*\)))?[ \t]*$/;

interface ListMarker { indent: number; kind: "bullet" | "ordered"; delim: string; num: number; textCol: number; text: string }

function listMarker(line: string): ListMarker | null {
  let m = BULLET.exec(line);
  if (m) return { indent: m[1].length, kind: "bullet", delim: m[2], num: 0, textCol: m[1].length + 1 + m[3].length, text: m[4] };
  m = ORDERED.exec(line);
  if (m) return { indent: m[1].length, kind: "ordered", delim: m[3], num: Number(m[2]), textCol: m[1].length + m[2].length + 1 + m[4].length, text: m[5] };
  m = BULLET_EMPTY.exec(line);
  if (m) return { indent: m[1].length, kind: "bullet", delim: m[2], num: 0, textCol: m[1].length + 2, text: "" };
  m = ORDERED_EMPTY.exec(line);
  if (m) return { indent: m[1].length, kind: "ordered", delim: m[3], num: Number(m[2]), textCol: m[1].length + m[2].length + 2, text: "" };
  return null;
}

const isBlank = (l: string) => l.trim() === "";
const leadingSpaces = (l: string) => l.length - l.trimStart().length;

function splitCells(row: string): string[] {
  let s = row.trim();
  if (s.startsWith("|")) s = s.slice(1);
  if (s.endsWith("|") && !s.endsWith("\\|")) s = s.slice(0, -1);
  const cells: string[] = [];
  let cur = "";
  for (let i = 0; i < s.length; i++) {
    if (s[i] === "\\" && i + 1 < s.length) {
      // An escaped pipe is the pipe itself; other escapes are left for the inline reader.
      cur += s[i + 1] === "|" ? "|" : s.slice(i, i + 2);
      i++;
    } else if (s[i] === "|") {
      cells.push(cur.trim());
      cur = "";
    } else cur += s[i];
  }
  cells.push(cur.trim());
  return cells;
}

const isTableLine = (l: string) => {
  const t = l.trim();
  return t.length >= 2 && t.startsWith("|") && t.endsWith("|");
};

function startsBlock(line: string, next: string | undefined): boolean {
  return FENCE.test(line) || ATX.test(line) || HR.test(line) || /^ {0,3}>/.test(line) || listMarker(line) !== null || (isTableLine(line) && next !== undefined && TABLE_SEP.test(next) && next.includes("-"));
}

class BlockReader {
  constructor(private refs: Map<string, string>) {}

  blocks(lines: string[]): DocJson[] {
    const out: DocJson[] = [];
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];
      if (isBlank(line)) {
        i++;
        continue;
      }
      const fence = FENCE.exec(line);
      if (fence && !(fence[1][0] === "`" && fence[2].includes("`"))) {
        const ch = fence[1][0];
        const len = fence[1].length;
        const close = new RegExp(`^ {0,3}${ch === "`" ? "`" : "~"}{${len},}\\s*$`);
        const body: string[] = [];
        i++;
        while (i < lines.length && !close.test(lines[i])) body.push(lines[i++]);
        i++;
        const lang = fenceLanguage(fence[2]);
        const text = body.join("\n");
        out.push({ type: "codeBlock", attrs: { language: lang }, ...(text ? { content: [{ type: "text", text }] } : {}) });
        continue;
      }
      const atx = ATX.exec(line);
      if (atx) {
        const text = (atx[2] ?? "").replace(/[ \t]+#+$/, "").trim();
        out.push(withInline({ type: "heading", attrs: { level: atx[1].length } }, this.inline(text)));
        i++;
        continue;
      }
      if (HR.test(line)) {
        out.push({ type: "horizontalRule" });
        i++;
        continue;
      }
      if (/^ {0,3}>/.test(line)) {
        const inner: string[] = [];
        while (i < lines.length && /^ {0,3}>/.test(lines[i])) inner.push(lines[i++].replace(/^ {0,3}> ?/, ""));
        const paras: string[][] = [[]];
        for (const l of inner) {
          if (isBlank(l)) paras.push([]);
          else paras[paras.length - 1].push(l.trim());
        }
        const content = paras.filter((p) => p.length).map((p) => withInline({ type: "paragraph" }, this.inline(p.join(" "))));
        out.push({ type: "blockquote", content: content.length ? content : [{ type: "paragraph" }] });
        continue;
      }
      if (isTableLine(line) && i + 1 < lines.length && TABLE_SEP.test(lines[i + 1]) && lines[i + 1].includes("-")) {
        const header = splitCells(line);
        const aligns = splitCells(lines[i + 1]).map((c) => (c.startsWith(":") && c.endsWith(":") && c.length > 1 ? "center" : c.endsWith(":") ? "right" : null));
        i += 2;
        const rows: string[][] = [header];
        while (i < lines.length && isTableLine(lines[i])) rows.push(splitCells(lines[i++]));
        const cell = (type: string, text: string, col: number): DocJson => {
          const p = withInline({ type: "paragraph" }, this.inline(text));
          if (aligns[col]) p.attrs = { textAlign: aligns[col] };
          return { type, content: [p] };
        };
        out.push({
          type: "table",
          content: rows.map((r, ri) => ({ type: "tableRow", content: r.map((t, ci) => cell(ri === 0 ? "tableHeader" : "tableCell", t, ci)) })),
        });
        continue;
      }
      const marker = listMarker(line);
      if (marker) {
        i = this.list(lines, i, marker, out);
        continue;
      }
      // A display equation between "$$" lines is one block of TeX, read as written.
      if (line.trim() === "$$") {
        const close = lines.findIndex((l, k) => k > i && l.trim() === "$$");
        if (close > i + 1) {
          const tex = lines.slice(i + 1, close).map((l) => l.trim()).filter(Boolean).join(" ");
          if (tex) {
            out.push({ type: "paragraph", content: [{ type: "text", text: `$$ ${tex} $$` }] });
            i = close + 1;
            continue;
          }
        }
      }
      // paragraph
      const para: string[] = [];
      while (i < lines.length && !isBlank(lines[i]) && (para.length === 0 || !startsBlock(lines[i], lines[i + 1]))) {
        if (para.length && SETEXT.test(lines[i])) break;
        para.push(lines[i++]);
      }
      const setext = i < lines.length ? SETEXT.exec(lines[i]) : null;
      const src = para.map((l, k) => (k < para.length - 1 && / {2,}$/.test(l) ? `${l.trim()}\n` : `${l.trim()}${k < para.length - 1 ? " " : ""}`)).join("").replace(/ \n/g, "\n");
      const inline = this.inline(src);
      if (setext && inline.every((n) => n.type === "text")) {
        out.push(withInline({ type: "heading", attrs: { level: setext[1][0] === "=" ? 1 : 2 } }, inline));
        i++;
        continue;
      }
      out.push(withInline({ type: "paragraph" }, inline));
    }
    return out.flatMap(liftImages);
  }

  private inline(text: string): Inline[] {
    return parseInline(text, this.refs);
  }

  private list(lines: string[], start: number, first: ListMarker, out: DocJson[]): number {
    const items: { task: boolean; checked: boolean; blocks: DocJson[] }[] = [];
    let i = start;
    let m: ListMarker | null = first;
    while (m && m.indent === first.indent && m.kind === first.kind) {
      const body: string[] = [m.text];
      i++;
      for (;;) {
        if (i >= lines.length) break;
        const l = lines[i];
        if (isBlank(l)) {
          let j = i;
          while (j < lines.length && isBlank(lines[j])) j++;
          if (j >= lines.length) break;
          const nm = listMarker(lines[j]);
          if (nm && nm.indent === first.indent && nm.kind === first.kind) break;
          if (leadingSpaces(lines[j]) >= m.textCol) {
            for (; i < j; i++) body.push("");
            continue;
          }
          break;
        }
        const nm = listMarker(l);
        if (nm && nm.indent <= first.indent) break;
        if (leadingSpaces(l) >= m.textCol || nm) body.push(l.slice(Math.min(m.textCol, leadingSpaces(l))));
        else if (!startsBlock(l, lines[i + 1])) body.push(l.trim()); // lazy continuation of the item's paragraph
        else break;
        i++;
      }
      const task = /^\[([ xX])\][ \t]+/.exec(body[0]) ?? /^\[([ xX])\]$/.exec(body[0]);
      if (task) body[0] = body[0].slice(task[0].length);
      const blocks = this.blocks(body);
      items.push({ task: !!task, checked: !!task && task[1] !== " ", blocks: blocks.length ? blocks : [{ type: "paragraph" }] });
      // Skip blank lines only when another item follows.
      let j = i;
      while (j < lines.length && isBlank(lines[j])) j++;
      const next = j < lines.length ? listMarker(lines[j]) : null;
      if (next && next.indent === first.indent && next.kind === first.kind) {
        i = j;
        m = next;
      } else m = null;
    }
    const asItem = (it: (typeof items)[number]): DocJson => {
      const blocks = it.blocks[0].type === "paragraph" ? it.blocks : [{ type: "paragraph" }, ...it.blocks];
      return { type: "listItem", content: blocks };
    };
    if (first.kind === "bullet" && items.every((it) => it.task)) {
      out.push({
        type: "taskList",
        content: items.map((it) => ({ ...asItem(it), type: "taskItem", attrs: { checked: it.checked } })),
      });
    } else {
      const listItems = items.map((it) => {
        const item = asItem(it);
        if (it.task) item.content![0] = prefixText(item.content![0], it.checked ? "[x] " : "[ ] ");
        return item;
      });
      out.push(first.kind === "bullet" ? { type: "bulletList", content: listItems } : { type: "orderedList", attrs: { start: first.num }, content: listItems });
    }
    return i;
  }
}

function prefixText(p: DocJson, prefix: string): DocJson {
  const c = p.content ?? [];
  if (c[0]?.type === "text" && !(c[0].marks && c[0].marks.length)) return { ...p, content: [{ ...c[0], text: prefix + c[0].text }, ...c.slice(1)] };
  return { ...p, content: [{ type: "text", text: prefix }, ...c] };
}

function withInline(block: DocJson, inline: Inline[]): DocJson {
  return inline.length ? { ...block, content: inline } : block;
}

/** Pictures inside a paragraph or heading become blocks of their own between the pieces. */
function liftImages(b: DocJson): DocJson[] {
  if ((b.type !== "paragraph" && b.type !== "heading") || !(b.content ?? []).some((n) => n.type === "image")) return [b];
  const out: DocJson[] = [];
  let piece: Inline[] = [];
  const flush = () => {
    const trimmed = trimBreaks(piece);
    if (trimmed.some((n) => n.type !== "text" || (n.text ?? "").trim())) out.push({ ...b, content: trimmed });
    piece = [];
  };
  for (const n of b.content!) {
    if (n.type === "image") {
      flush();
      out.push(n);
    } else piece.push(n);
  }
  flush();
  return out;
}

function trimBreaks(nodes: Inline[]): Inline[] {
  let s = 0;
  let e = nodes.length;
  while (s < e && nodes[s].type === "hardBreak") s++;
  while (e > s && nodes[e - 1].type === "hardBreak") e--;
  return nodes.slice(s, e);
}

/** Reads Markdown into a document; never empty. */
export function markdownToTiptap(markdown: string): DocJson {
  const refs = new Map<string, string>();
  const lines: string[] = [];
  let inFence: RegExp | null = null;
  for (const line of markdown.replace(/\r\n?/g, "\n").split("\n")) {
    if (inFence) {
      if (inFence.test(line)) inFence = null;
      lines.push(line);
      continue;
    }
    const f = FENCE.exec(line);
    if (f && !(f[1][0] === "`" && f[2].includes("`"))) {
      inFence = new RegExp(`^ {0,3}${f[1][0] === "`" ? "`" : "~"}{${f[1].length},}\\s*$`);
      lines.push(line);
      continue;
    }
    const d = REF_DEF.exec(line);
    if (d) {
      const key = normLabel(d[1]);
      if (!refs.has(key)) refs.set(key, d[2].replace(/^<|>$/g, ""));
      continue;
    }
    lines.push(line);
  }
  const content = new BlockReader(refs).blocks(lines);
  return { type: "doc", content: content.length ? content : [{ type: "paragraph" }] };
}
