// The preview of a document file (md, mdx, markdown, txt, docx): Markdown
// through a small converter drawn as elements (the file's text never goes in
// as markup), other text as it is, a Word file converted by the importer
// unless it is large. Links open outside through the shell.

import { useEffect, useState, type ReactNode } from "react";
import { openExternalOrReport } from "../../connections";
import { addPack, commitPack, navigateTo } from "../../store/workspaceStore";
import { answerBlocks } from "./assistant";
import { safeHref } from "../format";
import { testSeams } from "../../core/testSeams";

export const WORD_PREVIEW_LIMIT = 25 * 1024 * 1024;

type DocxToMarkdown = (bytes: Uint8Array) => Promise<string>;
// The Word importer (loaded on first use) reads the file in its sandbox; tests put their own in.
const importDocx: DocxToMarkdown = async (bytes) => (await (await import("../import/importer")).importBytesToMarkdown(bytes, "preview.docx")).markdown;
let docxToMarkdown: DocxToMarkdown | null = importDocx;
const setDocxToMarkdown = (f: DocxToMarkdown | null) => (docxToMarkdown = f);

/** Text when the bytes are UTF-8 text; null for binary content. */
export function textOf(bytes: Uint8Array): string | null {
  if (bytes.subarray(0, 8000).includes(0)) return null;
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

function Link({ href, children }: { href: string; children: ReactNode }) {
  const safe = safeHref(href);
  if (!/^(https?|mailto):/i.test(safe)) return <>{children}</>;
  return (
    <a
      href={safe}
      target="_blank"
      rel="noopener noreferrer"
      onClick={(e) => {
        e.preventDefault();
        void openExternalOrReport(safe);
      }}
    >
      {children}
    </a>
  );
}

function inline(text: string, key: string): ReactNode[] {
  const out: ReactNode[] = [];
  const re = /\[([^\]]+)\]\(([^)\s]+)\)/g;
  let last = 0;
  for (let m = re.exec(text); m; m = re.exec(text)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    out.push(<Link key={`${key}-${m.index}`} href={m[2]}>{m[1]}</Link>);
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

/** Headings, bullet and numbered lists, fenced code and paragraphs. */
export function MarkdownView({ markdown }: { markdown: string }) {
  const lines = markdown.replace(/\r\n?/g, "\n").split("\n");
  const out: ReactNode[] = [];
  let para: string[] = [];
  let list: { ordered: boolean; items: string[] } | null = null;
  const flush = () => {
    if (para.length) out.push(<p key={`p${out.length}`}>{inline(para.join(" "), `p${out.length}`)}</p>);
    para = [];
    if (list) {
      const items = list.items.map((t, i) => <li key={i}>{inline(t, `l${out.length}-${i}`)}</li>);
      out.push(list.ordered ? <ol key={`l${out.length}`}>{items}</ol> : <ul key={`l${out.length}`}>{items}</ul>);
      list = null;
    }
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (/^```/.test(line)) {
      flush();
      const code: string[] = [];
      for (i++; i < lines.length && !/^```/.test(lines[i]); i++) code.push(lines[i]);
      out.push(<pre key={`c${out.length}`}><code>{code.join("\n")}</code></pre>);
      continue;
    }
    const h = /^(#{1,6})\s+(.*)$/.exec(line);
    if (h) {
      flush();
      const Tag = `h${Math.min(6, h[1].length)}` as "h1";
      out.push(<Tag key={`h${out.length}`}>{inline(h[2], `h${out.length}`)}</Tag>);
      continue;
    }
    const li = /^\s*(?:([-*+])|(\d+)[.)])\s+(.*)$/.exec(line);
    if (li) {
      const ordered = !li[1];
      if (para.length || (list && list.ordered !== ordered)) flush();
      list ??= { ordered, items: [] };
      list.items.push(li[3]);
      continue;
    }
    if (!line.trim()) {
      flush();
      continue;
    }
    if (list) flush();
    para.push(line.trim());
  }
  flush();
  return <div className="doc-preview-md">{out}</div>;
}

function openInDoc(name: string, markdown: string): void {
  const id = addPack("doc", undefined, undefined, name.replace(/\.[^.]+$/, "") || name);
  // The file's text lands through the schema's value checks like any outside content.
  const blocks = answerBlocks(markdown);
  commitPack(id, { type: "doc", content: blocks.length ? blocks : [{ type: "paragraph" }] }, "open-in-doc");
  navigateTo(id);
}

type State = { kind: "md" | "text"; text: string } | { kind: "converting" } | { kind: "note"; text: string };

export function DocFilePreview({ name, bytes }: { name: string; bytes: Uint8Array }) {
  const ext = (/\.([^.]+)$/.exec(name)?.[1] ?? "").toLowerCase();
  const [state, setState] = useState<State>(() => {
    if (ext === "docx") {
      if (bytes.length > WORD_PREVIEW_LIMIT)
        return { kind: "note", text: `This Word document is large (~${(bytes.length / 1024 / 1024).toFixed(1)} MB). Inline preview is skipped to keep the app responsive — click Open in Doc above to view and edit it.` };
      return { kind: "converting" };
    }
    const text = textOf(bytes);
    if (text === null) return { kind: "note", text: "Binary content — preview not available." };
    return { kind: ["md", "mdx", "markdown"].includes(ext) ? "md" : "text", text };
  });
  useEffect(() => {
    if (state.kind !== "converting") return;
    let live = true;
    const convert = docxToMarkdown ?? (() => Promise.reject(new Error("the Word importer is not available")));
    convert(bytes)
      .then((md) => live && setState({ kind: "md", text: md }))
      .catch((e) => live && setState({ kind: "note", text: `Couldn't preview this Word document: ${e instanceof Error ? e.message : String(e)}` }));
    return () => {
      live = false;
    };
  }, [state.kind, bytes]);
  const canOpen = state.kind === "md" || state.kind === "text" || (ext === "docx" && !!docxToMarkdown);
  const open = async () => {
    if (state.kind === "md" || state.kind === "text") return openInDoc(name, state.kind === "text" ? state.text.split(/\n{2,}/).join("\n\n") : state.text);
    if (docxToMarkdown) openInDoc(name, await docxToMarkdown(bytes));
  };
  return (
    <div className="doc-preview">
      <div className="doc-preview-bar">
        <span>{name}</span>
        <button type="button" disabled={!canOpen} onClick={() => void open()}>Open in Doc</button>
      </div>
      {state.kind === "converting" && <div className="doc-preview-note">Converting Word document…</div>}
      {state.kind === "note" && <div className="doc-preview-note">{state.text}</div>}
      {state.kind === "md" && <MarkdownView markdown={state.text} />}
      {state.kind === "text" && <pre className="doc-preview-text">{state.text}</pre>}
    </div>
  );
}

// What tests may reset or replace here; they take it from ./Preview.test-support.
declare global {
  interface HalmTestSeams {
    "doc/editor/Preview": { setDocxToMarkdown: typeof setDocxToMarkdown };
  }
}
testSeams("doc/editor/Preview", { setDocxToMarkdown });
