// Markdown text of a morphview (a tool's report, an app's text) as HTML for
// the sealed frame: GitHub-style tables and lists through marked, raw HTML in
// the text kept as text (a file name such as "<b>.txt" stays a name), then the
// frame's sanitiser on top.

import { Marked } from "marked";

const escapeHtml = (t: string) => t.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");

const reader = new Marked({
  gfm: true,
  async: false,
  renderer: {
    html: ({ text }) => escapeHtml(text),
  },
});

const STYLE =
  "<style>body{color:#222}h1,h2,h3{margin:0 0 8px;font-size:16px}ul{margin:0 0 10px;padding-left:20px}" +
  "table{border-collapse:collapse;margin:0 0 10px;width:100%}th,td{border:1px solid #d8d8d8;padding:3px 8px;text-align:left;vertical-align:top}" +
  "th{background:#f4f4f4}td:first-child{white-space:nowrap}code{font:12px ui-monospace,monospace}</style>";

/** The Markdown as an HTML body (styles first), not yet sanitised. */
export function markdownHtml(markdown: string): string {
  return STYLE + (reader.parse(markdown) as string);
}
