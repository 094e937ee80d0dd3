// A LaTeX article of a document or a book. Nothing a document holds may reach
// TeX as a command: every text is escaped, code that could close its verbatim
// block is written as escaped monospace lines instead, and link targets are
// limited to followable schemes with TeX's special characters percent-encoded.

import { type DocJson } from "../format";
import { bookOf, embedTitle, exportDocOf, type PageMap } from "./book";

const TEX_ESCAPES: Record<string, string> = {
  "\\": "\\textbackslash{}",
  "{": "\\{",
  "}": "\\}",
  "&": "\\&",
  "%": "\\%",
  $: "\\$",
  "#": "\\#",
  _: "\\_",
  // "\^" and "\~" are accents that would swallow the next letter.
  "^": "\\textasciicircum{}",
  "~": "\\textasciitilde{}",
  "<": "\\textless{}",
  ">": "\\textgreater{}",
};

export const escapeLatex = (s: string): string => s.replace(/[\\{}&%$#_^~<>]/g, (c) => TEX_ESCAPES[c]);

/** An href TeX may carry: absolute http, https, mailto or tel, with \ { } % # ~ ^ percent-encoded; else null. */
export function latexHref(href: unknown): string | null {
  if (typeof href !== "string") return null;
  const t = href.trim();
  if (!/^(https?:\/\/|mailto:|tel:)/i.test(t) || /[\u0000-\u0020\u007f]/.test(t)) return null;
  return t.replace(/[\\{}%#~^]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase().padStart(2, "0")}`);
}

function inlineTex(nodes: DocJson[] | undefined): string {
  let out = "";
  for (const n of nodes ?? []) {
    if (n.type === "hardBreak") out += "\\\\\n";
    else if (n.type === "text") {
      let s = escapeLatex(n.text ?? "");
      for (const m of n.marks ?? []) {
        if (m.type === "bold") s = `\\textbf{${s}}`;
        else if (m.type === "italic") s = `\\textit{${s}}`;
        else if (m.type === "underline") s = `\\underline{${s}}`;
        else if (m.type === "code") s = `\\texttt{${s}}`;
        else if (m.type === "link") {
          const href = latexHref(m.attrs?.href);
          if (href) s = `\\href{${href}}{${s}}`;
        }
      }
      out += s;
    }
  }
  return out;
}

const SECTIONS = ["section", "subsection", "subsubsection", "paragraph", "subparagraph", "subparagraph"];

function codeTex(code: string): string {
  if (!code.includes("\\end{verbatim}")) return `\\begin{verbatim}\n${code}\n\\end{verbatim}`;
  const lines = code.split("\n").map((l) => `\\texttt{${escapeLatex(l).replace(/ /g, "\\ ") || "~"}}\\\\`);
  return `\\begin{flushleft}\n${lines.join("\n")}\n\\end{flushleft}`;
}

function blockTex(b: DocJson): string {
  switch (b.type) {
    case "heading": {
      const level = Math.max(1, Math.min(6, Number(b.attrs?.level ?? 1) || 1));
      return `\\${SECTIONS[level - 1]}{${inlineTex(b.content)}}`;
    }
    case "paragraph":
      return inlineTex(b.content);
    case "bulletList":
    case "taskList":
    case "orderedList": {
      const env = b.type === "orderedList" ? "enumerate" : "itemize";
      const items = (b.content ?? []).map((it) => {
        const box = it.type === "taskItem" ? (it.attrs?.checked ? "[x] " : "[ ] ") : "";
        return `\\item ${escapeLatex(box)}${(it.content ?? []).map(blockTex).filter(Boolean).join("\n\n")}`;
      });
      return items.length ? `\\begin{${env}}\n${items.join("\n")}\n\\end{${env}}` : "";
    }
    case "blockquote":
      return `\\begin{quote}\n${(b.content ?? []).map(blockTex).filter(Boolean).join("\n\n")}\n\\end{quote}`;
    case "codeBlock":
      return codeTex((b.content ?? []).map((n) => n.text ?? "").join(""));
    case "horizontalRule":
      return "\\noindent\\rule{\\linewidth}{0.4pt}";
    case "image":
      return "% [image omitted]";
    case "table":
      return "% [table omitted]";
    case "artifactEmbed":
      return `\\textit{[diagram: ${escapeLatex(embedTitle(b))}]}`;
    case "pageBreak":
      return "\\newpage";
    case "columnLayout":
    case "column":
      return (b.content ?? []).map(blockTex).filter(Boolean).join("\n\n");
    default:
      return "";
  }
}

export const tiptapDocToLatex = (content: DocJson): string => (content.content ?? []).map(blockTex).filter(Boolean).join("\n\n");

export function exportLatex(ids: string[], pages: PageMap, bookTitle: string, pageId?: string): string {
  const book = bookOf(ids, pages, bookTitle, pageId);
  const lines = [
    "\\documentclass[12pt,a4paper]{article}",
    "\\usepackage[utf8]{inputenc}",
    "\\usepackage[T1]{fontenc}",
    "\\usepackage{lmodern}",
    "\\usepackage{amsmath}",
    "\\usepackage{amssymb}",
    "\\usepackage{verbatim}",
    "\\usepackage{parskip}",
    "\\usepackage{hyperref}",
  ];
  if (book.showTitle) lines.push(`\\title{${escapeLatex(bookTitle.trim())}}`, "\\date{}");
  lines.push("\\begin{document}");
  if (book.showTitle) lines.push("\\maketitle");
  for (const { page, label } of book.parts) {
    if (label) lines.push("", book.single ? `\\section*{${escapeLatex(label)}}` : `\\section{${escapeLatex(label)}}`);
    const body = tiptapDocToLatex(exportDocOf(page, pages));
    if (body) lines.push("", body);
  }
  lines.push("", "\\end{document}", "");
  return lines.join("\n");
}
