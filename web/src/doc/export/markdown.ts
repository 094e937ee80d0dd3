// Markdown files written from documents. Text is escaped so that it reads
// back as text: "1986. A year" stays a paragraph and "*x*" stays starred.

import { dump } from "js-yaml";
import type { DocJson } from "../format";
import { bookOf, embedTitle, exportDocOf, type PageMap } from "./book";

const INLINE_SPECIAL = /[\\`*_~[\]<>]/g;

/** Escapes characters that would read as inline structure. */
export const escapeInline = (text: string): string => text.replace(INLINE_SPECIAL, (c) => `\\${c}`);

/** Escapes what would read as a block marker at the start of a line. */
export function escapeLineStart(line: string): string {
  const ordered = /^(\s{0,3})(\d{1,9})([.)])(\s|$)/.exec(line);
  if (ordered) return `${ordered[1]}${ordered[2]}\\${ordered[3]}${line.slice(ordered[0].length - ordered[4].length)}`;
  const m = /^(\s{0,3})([#>+=|-])/.exec(line);
  if (m) return `${m[1]}\\${line.slice(m[1].length)}`;
  return line;
}

function markWrap(s: string, m: NonNullable<DocJson["marks"]>[number]): string {
  switch (m.type) {
    case "bold":
      return `**${s}**`;
    case "italic":
      return `_${s}_`;
    case "underline":
      return `<u>${s}</u>`;
    case "link":
      return `[${s}](${String(m.attrs?.href ?? "")})`;
    default:
      return s;
  }
}

function inlineMd(nodes: DocJson[] | undefined, o: WriteOptions): string {
  let out = "";
  for (const n of nodes ?? []) {
    if (n.type === "hardBreak") {
      out += "  \n";
      continue;
    }
    if (n.type === "image") {
      out += imageMd(n, o);
      continue;
    }
    if (n.type !== "text") continue;
    const text = n.text ?? "";
    const marks = n.marks ?? [];
    let s = marks.some((m) => m.type === "code") ? `\`${text}\`` : escapeInline(text);
    for (const m of marks) if (m.type !== "code") s = markWrap(s, m);
    out += s;
  }
  // Block markers only matter where a line starts.
  return out.split("\n").map(escapeLineStart).join("\n");
}

/**
 * `embedPictures`: a file's reader has nothing but the file, so a picture the
 * document holds as a data URL is written as that URL. Text handed on for
 * reading (an agent, a clipboard) names it instead of carrying its bytes.
 */
interface WriteOptions {
  embedPictures?: boolean;
}

function imageMd(n: DocJson, o: WriteOptions): string {
  const src = String(n.attrs?.src ?? "");
  const alt = String(n.attrs?.alt ?? "");
  if (src.startsWith("data:")) return o.embedPictures ? `![${escapeInline(alt || "image")}](${src.replace(/[\s()<>]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`)})` : `![${escapeInline(alt || "image")}](image)`;
  return `![${escapeInline(alt)}](${src})`;
}

const LISTS = new Set(["bulletList", "orderedList", "taskList"]);

const indent = (text: string, pad: string) => text.split("\n").map((l, i) => (i === 0 || l === "" ? l : pad + l)).join("\n");

function listMd(b: DocJson, o: WriteOptions): string {
  return (b.content ?? [])
    .map((item, k) => {
      const marker = b.type === "orderedList" ? `${k + 1}. ` : b.type === "taskList" ? (item.attrs?.checked ? "- [x] " : "- [ ] ") : "- ";
      const pad = b.type === "orderedList" ? "   " : "  ";
      let body = "";
      for (const c of item.content ?? []) {
        const md = blockMd(c, o);
        if (md === "") continue;
        // A nested list follows its line directly so the list stays tight.
        body += body === "" ? md : (LISTS.has(c.type) ? "\n" : "\n\n") + md;
      }
      return marker + indent(body, pad);
    })
    .join("\n");
}

function cellMd(cell: DocJson, o: WriteOptions): string {
  const parts = (cell.content ?? []).map((c) => (c.type === "paragraph" || c.type === "heading" ? inlineMd(c.content, o) : blockMd(c, o)));
  return parts.join(" ").replace(/\s*\n\s*/g, " ").replace(/\|/g, "\\|");
}

function tableMd(t: DocJson, o: WriteOptions): string {
  const rows = (t.content ?? []).map((r) => (r.content ?? []).map((c) => cellMd(c, o)));
  if (!rows.length) return "";
  const width = Math.max(...rows.map((r) => r.length));
  if (!width) return "";
  const line = (cells: string[]) => `| ${Array.from({ length: width }, (_, i) => cells[i] ?? "").join(" | ")} |`;
  return [line(rows[0]), line(Array(width).fill("---")), ...rows.slice(1).map(line)].join("\n");
}

function blockMd(b: DocJson, o: WriteOptions): string {
  switch (b.type) {
    case "heading": {
      const level = Math.max(1, Math.min(6, Number(b.attrs?.level ?? 1) || 1));
      return `${"#".repeat(level)} ${inlineMd(b.content, o)}`;
    }
    case "paragraph":
      return inlineMd(b.content, o);
    case "bulletList":
    case "orderedList":
    case "taskList":
      return listMd(b, o);
    case "blockquote": {
      const inner = (b.content ?? []).map((c) => blockMd(c, o)).filter((s) => s !== "").join("\n\n");
      return inner.split("\n").map((l) => (l ? `> ${l}` : ">")).join("\n");
    }
    case "codeBlock": {
      const code = (b.content ?? []).map((n) => n.text ?? "").join("");
      const lang = typeof b.attrs?.language === "string" ? b.attrs.language : "";
      return `\`\`\`${lang}\n${code}\n\`\`\``;
    }
    case "horizontalRule":
      return "---";
    case "image":
      return imageMd(b, o);
    case "artifactEmbed": {
      const src = b.attrs?.__exportMermaid;
      if (typeof src === "string" && src) return `\`\`\`mermaid\n${src}\n\`\`\`\n`;
      return `*[diagram: ${escapeInline(embedTitle(b))} — source unavailable]*`;
    }
    case "table":
      return tableMd(b, o);
    case "columnLayout":
    case "column":
      return (b.content ?? []).map((c) => blockMd(c, o)).filter((s) => s !== "").join("\n\n");
    default:
      return "";
  }
}

/** A document's content as Markdown: blocks separated by one blank line. */
export function tiptapDocToMarkdown(content: unknown, o: WriteOptions = {}): string {
  const doc = content as DocJson;
  const blocks = (doc?.content ?? []).map((c) => blockMd(c, o)).filter((s) => s !== "");
  return blocks.join("\n\n").replace(/\n{3,}/g, "\n\n");
}

/** YAML front matter holding the title, quoted as YAML needs it. */
export const frontMatter = (title: string): string => `---\n${dump({ title }, { lineWidth: -1 }).trimEnd()}\n---\n\n`;

export function exportMarkdown(ids: string[], pages: PageMap, bookTitle: string, pageId?: string): string {
  const book = bookOf(ids, pages, bookTitle, pageId);
  const parts = book.parts.map(({ page, label }) => {
    const md = tiptapDocToMarkdown(exportDocOf(page, pages), { embedPictures: true });
    const head = label ? `## ${escapeInline(label)}` : "";
    return [head, md].filter(Boolean).join("\n\n");
  });
  const body = parts.filter(Boolean).join("\n\n");
  if (!book.showTitle) return body;
  const firstLine = body.split("\n").find((l) => l.trim() !== "");
  if (firstLine?.trim() === `# ${bookTitle.trim()}`) return body;
  return frontMatter(bookTitle.trim()) + body;
}
