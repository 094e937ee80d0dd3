// Block by block Markdown for the projection agents edit through. A block is
// written only when reading its Markdown back gives the same block; anything
// else (sizes, embeds, layouts, spans) is left to a placeholder line.

import type { DocJson } from "../format";
import { markdownToTiptap, parseInline } from "./reader";

type Mark = NonNullable<DocJson["marks"]>[number];
const MARK_ORDER = ["code", "link", "strike", "italic", "bold"];

const ESCAPED = /[\\`*_~[\]<>]/g;

function escapeText(text: string): string {
  const plain = parseInline(text);
  // Text that reads back as itself needs no escapes.
  if ((plain.length === 1 && plain[0].type === "text" && !plain[0].marks && plain[0].text === text) || text === "") return text;
  return text.replace(ESCAPED, (c) => `\\${c}`);
}

function codeSpan(text: string): string | null {
  return text.includes("`") || text.includes("\n") ? null : `\`${text}\``;
}

function inlineMarkdown(nodes: DocJson[]): string | null {
  let out = "";
  for (const n of nodes) {
    if (n.type === "hardBreak") {
      out += "  \n";
      continue;
    }
    if (n.type === "image") {
      const a = n.attrs ?? {};
      if (a.width != null || a.textAlign != null || (a.align != null && a.align !== "center")) return null;
      out += `![${String(a.alt ?? "")}](${String(a.src ?? "")})`;
      continue;
    }
    if (n.type !== "text") return null;
    const marks = [...(n.marks ?? [])].filter((m) => MARK_ORDER.includes(m.type)).sort((a, b) => MARK_ORDER.indexOf(a.type) - MARK_ORDER.indexOf(b.type));
    const isCode = marks.some((m) => m.type === "code");
    let s: string | null = isCode ? codeSpan(n.text ?? "") : escapeText(n.text ?? "");
    if (s === null) return null;
    for (const m of marks) s = applyMark(s, m);
    out += s;
  }
  return out;
}

function applyMark(s: string, m: Mark): string {
  switch (m.type) {
    case "code":
      return s;
    case "link": {
      const href = String(m.attrs?.href ?? "");
      if (`<${href}>` === `<${s}>` && /^[A-Za-z][A-Za-z0-9+.-]{1,31}:[^\s<>]*$/.test(href)) return `<${href}>`;
      return `[${s}](${/\s/.test(href) || !balanced(href) ? `<${href}>` : href})`;
    }
    case "strike":
      return `~~${s}~~`;
    case "italic":
      return `*${s}*`;
    case "bold":
      return `**${s}**`;
    default:
      return s;
  }
}

function balanced(href: string): boolean {
  let depth = 0;
  for (const c of href) {
    if (c === "(") depth++;
    else if (c === ")" && --depth < 0) return false;
  }
  return depth === 0;
}

const indentLines = (text: string, pad: string) => text.split("\n").map((l, i) => (i === 0 || l === "" ? l : pad + l)).join("\n");

function itemMarkdown(marker: string, item: DocJson): string | null {
  const parts: string[] = [];
  const children = item.content ?? [];
  for (let k = 0; k < children.length; k++) {
    const md = rawBlockMarkdown(children[k]);
    if (md === null) return null;
    if (k === 0) parts.push(md);
    else {
      const isList = ["bulletList", "orderedList", "taskList"].includes(children[k].type);
      parts.push(isList ? `\n${md}` : `\n\n${md}`);
    }
  }
  return marker + indentLines(parts.join(""), " ".repeat(marker.length));
}

function cellParagraph(cell: DocJson): DocJson | null {
  const a = cell.attrs ?? {};
  if ((a.colspan ?? 1) !== 1 || (a.rowspan ?? 1) !== 1) return null;
  if (cell.content?.length !== 1 || cell.content[0].type !== "paragraph") return null;
  return cell.content[0];
}

function tableMarkdown(t: DocJson): string | null {
  const rows = t.content ?? [];
  if (!rows.length) return null;
  const width = rows[0].content?.length ?? 0;
  if (!width) return null;
  const lines: string[] = [];
  let aligns: string[] = [];
  for (let r = 0; r < rows.length; r++) {
    const cells = rows[r].content ?? [];
    if (cells.length !== width) return null;
    const want = r === 0 ? "tableHeader" : "tableCell";
    const texts: string[] = [];
    for (const c of cells) {
      if (c.type !== want) return null;
      const p = cellParagraph(c);
      if (!p) return null;
      const md = inlineMarkdown(p.content ?? []);
      if (md === null || md.includes("\n")) return null;
      texts.push(md.replace(/\|/g, "\\|"));
      if (r === 0) aligns.push(String(p.attrs?.textAlign ?? "left"));
    }
    lines.push(`| ${texts.join(" | ")} |`);
    if (r === 0) {
      lines.push(`| ${aligns.map((a) => (a === "center" ? ":-:" : a === "right" ? "--:" : "---")).join(" | ")} |`);
      aligns = [];
    }
  }
  return lines.join("\n");
}

function rawBlockMarkdown(b: DocJson): string | null {
  switch (b.type) {
    case "heading":
      return `${"#".repeat(Number(b.attrs?.level ?? 1))} ${inlineMarkdown(b.content ?? []) ?? ""}`;
    case "paragraph":
      return inlineMarkdown(b.content ?? []);
    case "horizontalRule":
      return "---";
    case "bulletList":
    case "orderedList":
    case "taskList": {
      const start = Number(b.attrs?.start ?? 1);
      const items = (b.content ?? []).map((it, k) =>
        itemMarkdown(b.type === "bulletList" ? "- " : b.type === "orderedList" ? `${start + k}. ` : it.attrs?.checked ? "- [x] " : "- [ ] ", it),
      );
      return items.some((x) => x === null) ? null : items.join("\n");
    }
    case "blockquote": {
      const parts = (b.content ?? []).map(rawBlockMarkdown);
      if (parts.some((x) => x === null)) return null;
      return parts.join("\n\n").split("\n").map((l) => (l ? `> ${l}` : ">")).join("\n");
    }
    case "table":
      return tableMarkdown(b);
    case "codeBlock": {
      const code = (b.content ?? []).map((n) => n.text ?? "").join("");
      const longest = Math.max(0, ...code.split("\n").filter((l) => /^`+$/.test(l.trim())).map((l) => l.trim().length));
      const fence = "`".repeat(Math.max(3, longest + 1));
      return `${fence}${b.attrs?.language ?? ""}\n${code}\n${fence}`;
    }
    case "image":
      return inlineMarkdown([b]);
    default:
      return null;
  }
}

type Sig = unknown;
/** Every inline node's type, text and sorted mark names (links with their href), recursively. */
export function inlineSignature(b: DocJson): Sig {
  const sig = (n: DocJson): Sig => {
    if (n.type === "text") {
      const marks = (n.marks ?? []).map((m) => (m.type === "link" ? `link:${String(m.attrs?.href ?? "")}` : m.type)).sort();
      return ["text", n.text ?? "", marks];
    }
    if (n.type === "image") return ["image", String(n.attrs?.src ?? ""), String(n.attrs?.alt ?? "")];
    return [n.type, (n.content ?? []).map(sig)];
  };
  return sig(b);
}

const writable = new WeakMap<DocJson, string | null>();

/** The Markdown of one block when it survives a round trip, else null. */
export function blockMarkdown(b: DocJson): string | null {
  if (writable.has(b)) return writable.get(b)!;
  const md = rawBlockMarkdown(b);
  let ok: string | null = null;
  if (md) {
    const back = markdownToTiptap(md).content ?? [];
    if (
      back.length === 1 &&
      back[0].type === b.type &&
      rawBlockMarkdown(back[0]) === md &&
      (back[0].attrs?.language ?? null) === (b.attrs?.language ?? null) &&
      JSON.stringify(inlineSignature(back[0])) === JSON.stringify(inlineSignature(b))
    )
      ok = md;
  }
  writable.set(b, ok);
  return ok;
}
