// Times the search tool's function over a page store mirror against a plain
// walk of the same stored objects. Prints medians of paired rounds and the ratio.

import { performance } from "node:perf_hooks";
import type { PackRowWire, WorkspaceRowWire } from "../../web/src/commands/packs";
import { PageStore } from "../../web/src/store/pageStore";
import { searchWorkspaces, workspacesFromMirror } from "../../web/src/doc/tools";

const rounds = Number(process.argv[process.argv.length - 1]) || 9;

let seed = 7;
const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const WORDS = "river levels sample counts weather field notes budget hiring plan review quarter travel kitchen garden report draft summary".split(" ");
const sentence = (n: number) => Array.from({ length: n }, () => WORDS[Math.floor(rnd() * WORDS.length)]).join(" ");
const text = (t: string) => ({ type: "text", text: t });
const para = (n = 14) => ({ type: "paragraph", content: [text(sentence(n))] });

function page(w: number, p: number): unknown {
  const blocks: unknown[] = [{ type: "heading", attrs: { level: 1 }, content: [text(`Page ${w}.${p}`)] }];
  for (let s = 0; s < 3; s++) {
    blocks.push({ type: "heading", attrs: { level: 2 }, content: [text(sentence(3))] });
    for (let k = 0; k < 4; k++) blocks.push(para());
    blocks.push({ type: "bulletList", content: [0, 1, 2].map(() => ({ type: "listItem", content: [para(6)] })) });
  }
  blocks.push({
    type: "table",
    content: [0, 1, 2, 3].map((r) => ({ type: "tableRow", content: [0, 1, 2].map(() => ({ type: r ? "tableCell" : "tableHeader", content: [para(2)] })) })),
  });
  blocks.push({ type: "image", attrs: { src: `halm-media:${(w * 1000 + p).toString(16).padStart(64, "0")}`, alt: "figure" } });
  if (p % 10 === 0) blocks.push({ type: "artifactEmbed", attrs: { packRef: `art-${w}` } });
  return { type: "doc", content: blocks };
}

const WS = 20;
const PAGES = 250;
const store = new PageStore(null, "desktop");
const records: WorkspaceRowWire[] = [];
const rows: PackRowWire[] = [];
for (let w = 0; w < WS; w++) {
  const ids = ["p-home", ...Array.from({ length: PAGES }, (_, p) => `w${w}p${p}`), `art-${w}`];
  records.push({ ws_id: `w${w}`, title: `Workspace ${w}`, canvas_type: "doc", item_order: JSON.stringify(ids), context_files: "[]", files: "[]", save_seq: 1, saved_at: 1, updated_at: 1, schema_version: 6, current_pack_id: ids[1], trail: "" });
  rows.push({ ws_id: `w${w}`, pack_id: "p-home", canvas_type: "home", title: "Home", updated_at: 1, save_seq: 1, content: "{}", revision: 1, deleted: 0 });
  for (let p = 0; p < PAGES; p++) {
    rows.push({ ws_id: `w${w}`, pack_id: `w${w}p${p}`, canvas_type: "doc", title: `Page ${p}`, updated_at: p, save_seq: 1, content: JSON.stringify(page(w, p)), revision: 1, deleted: 0 });
  }
  rows.push({ ws_id: `w${w}`, pack_id: `art-${w}`, canvas_type: "artifact", title: "Flow", updated_at: 1, save_seq: 1, content: JSON.stringify({ html: '<pre class="mermaid">graph TD; a--&gt;b</pre>' }), revision: 1, deleted: 0 });
}
store.absorbRows(records, rows);
const index = records.map((r) => ({ id: r.ws_id, title: r.title }));

// A word no page holds: every page of every workspace is read.
const QUERY = "zeppelin";

function tool(): number {
  return searchWorkspaces(workspacesFromMirror(store, index), QUERY, 8).length;
}

function baseline(): number {
  let hits = 0;
  const q = QUERY.toLowerCase();
  for (const w of index) {
    for (const r of store.list(w.id)) {
      const parts: string[] = [r.title];
      // Text fields sit on nodes reached through `content` lists.
      const walk = (n: { text?: unknown; content?: unknown }) => {
        if (typeof n.text === "string") parts.push(n.text);
        if (Array.isArray(n.content)) for (const c of n.content) if (c && typeof c === "object") walk(c);
      };
      if (r.content && typeof r.content === "object") walk(r.content as { content?: unknown });
      if (parts.join(" ").toLowerCase().indexOf(q) >= 0) hits++;
    }
  }
  return hits;
}

const median = (xs: number[]) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const time = (f: () => number) => {
  const t = performance.now();
  f();
  return performance.now() - t;
};
for (let i = 0; i < 2; i++) (tool(), baseline());
const a: number[] = [];
const b: number[] = [];
for (let i = 0; i < rounds; i++) {
  a.push(time(tool));
  b.push(time(baseline));
}
const ta = median(a);
const tb = median(b);
console.log(`pages: ${WS * (PAGES + 2)} in ${WS} workspaces; rounds: ${rounds}`);
console.log(`search tool: ${ta.toFixed(1)} ms   baseline walk: ${tb.toFixed(1)} ms   ratio: ${(ta / tb).toFixed(2)} (goal <= 1.5)`);
