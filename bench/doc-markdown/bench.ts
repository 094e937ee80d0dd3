// Times the document projection against prosemirror-markdown on the same
// generated content. Prints medians of paired rounds and the ratios.

import { performance } from "node:perf_hooks";
import { defaultMarkdownParser, defaultMarkdownSerializer, schema as peerSchema } from "prosemirror-markdown";
import type { DocJson } from "../../web/src/doc/format";
import { parseDoc, serializeDoc } from "../../web/src/doc/markdown";
import { carryNodeIds } from "../../web/src/doc/ops/carry";
import { repairAndCheck } from "../../web/src/doc/schema";

const rounds = Number(process.argv[process.argv.length - 1]) || 7;

let seed = 42;
const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const pick = <T,>(xs: T[]) => xs[Math.floor(rnd() * xs.length)];
const WORDS = "the quick brown fox jumps over a lazy dog while seven field notes describe river levels sample counts and weather".split(" ");
const sentence = (n: number) => Array.from({ length: n }, () => pick(WORDS)).join(" ");
const PICTURE = `data:image/png;base64,${"iVBORw0KGgoAAAANSUhEUgAA".repeat(80)}`;
let nextId = 0;
const id = () => `00000000-0000-4000-8000-${String(nextId++).padStart(12, "0")}`;

function inline(): DocJson[] {
  const out: DocJson[] = [{ type: "text", text: `${sentence(8)} ` }];
  if (rnd() < 0.5) out.push({ type: "text", text: sentence(2), marks: [{ type: "bold" }] });
  if (rnd() < 0.3) out.push({ type: "text", text: ` ${sentence(3)}`, marks: [{ type: "italic" }] });
  if (rnd() < 0.2) out.push({ type: "text", text: " link", marks: [{ type: "link", attrs: { href: "https://example.org/a" } }] });
  out.push({ type: "text", text: ` ${sentence(6)}.` });
  return out;
}
const para = (): DocJson => ({ type: "paragraph", attrs: { dataNodeId: id() }, content: inline() });
const item = (type: string): DocJson => ({ type, attrs: { dataNodeId: id(), ...(type === "taskItem" ? { checked: rnd() < 0.5 } : {}) }, content: [{ type: "paragraph", attrs: { dataNodeId: id() }, content: [{ type: "text", text: sentence(6) }] }] });

/** One page: a heading, prose, a list, and now and then a table, code, a picture. About 33 blocks. */
function page(n: number): DocJson[] {
  const out: DocJson[] = [{ type: "heading", attrs: { level: 1, dataNodeId: id() }, content: [{ type: "text", text: `Chapter ${n}` }] }];
  for (let k = 0; k < 3; k++) {
    out.push({ type: "heading", attrs: { level: 2, dataNodeId: id() }, content: [{ type: "text", text: `Section ${n}.${k}` }] });
    for (let j = 0; j < 7; j++) out.push(para());
    out.push({ type: "bulletList", attrs: { dataNodeId: id() }, content: [item("listItem"), item("listItem"), item("listItem")] });
    if (k === 1) out.push({ type: "taskList", attrs: { dataNodeId: id() }, content: [item("taskItem"), item("taskItem")] });
  }
  out.push({
    type: "table",
    attrs: { dataNodeId: id() },
    content: [0, 1, 2, 3].map((r) => ({
      type: "tableRow",
      attrs: { dataNodeId: id() },
      content: [0, 1, 2].map(() => ({ type: r === 0 ? "tableHeader" : "tableCell", attrs: { dataNodeId: id() }, content: [{ type: "paragraph", attrs: { dataNodeId: id() }, content: [{ type: "text", text: sentence(2) }] }] })),
    })),
  });
  out.push({ type: "codeBlock", attrs: { language: "python", dataNodeId: id() }, content: [{ type: "text", text: "def total(xs):\n    return sum(xs)\n" }] });
  out.push({ type: "image", attrs: { src: PICTURE, alt: `figure ${n}`, dataNodeId: id() } });
  out.push({ type: "paragraph", attrs: { dataNodeId: id() }, content: inline() });
  return out;
}

const doc: DocJson = { type: "doc", content: Array.from({ length: 300 }, (_, n) => page(n)).flat() };

// The same content in the peer's schema (no tables or task lists there: their cells and items become paragraphs and list items).
function toPeer(n: DocJson): unknown {
  const marks = (m: DocJson["marks"]) => (m ?? []).map((x) => (x.type === "bold" ? { type: "strong" } : x.type === "italic" ? { type: "em" } : { type: "link", attrs: { href: x.attrs?.href } }));
  switch (n.type) {
    case "doc":
      return { type: "doc", content: n.content!.flatMap((c) => (c.type === "table" ? c.content!.flatMap((r) => r.content!.map((cell) => toPeer(cell.content![0]))) : [toPeer(c)])) };
    case "text":
      return { type: "text", text: n.text, marks: marks(n.marks) };
    case "heading":
      return { type: "heading", attrs: { level: n.attrs?.level }, content: n.content!.map(toPeer) };
    case "paragraph":
      return { type: "paragraph", content: (n.content ?? []).map(toPeer) };
    case "bulletList":
    case "taskList":
      return { type: "bullet_list", content: n.content!.map((i) => ({ type: "list_item", content: i.content!.map(toPeer) })) };
    case "codeBlock":
      return { type: "code_block", attrs: { params: n.attrs?.language }, content: n.content!.map(toPeer) };
    case "image":
      return { type: "paragraph", content: [{ type: "image", attrs: { src: n.attrs?.src, alt: n.attrs?.alt } }] };
    default:
      throw new Error(n.type);
  }
}
const peerDoc = peerSchema.nodeFromJSON(toPeer(doc) as never);

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function ours(): number {
  const d = structuredClone(doc);
  const t0 = performance.now();
  const s = serializeDoc(d);
  parseDoc(s.markdown, s.blocks);
  return performance.now() - t0;
}
function peer(): number {
  const t0 = performance.now();
  const md = defaultMarkdownSerializer.serialize(peerDoc);
  defaultMarkdownParser.parse(md);
  return performance.now() - t0;
}
function wholeWrite(): number {
  const d = structuredClone(doc);
  const t0 = performance.now();
  const s = serializeDoc(d);
  // An anchored change: one paragraph in the middle rewritten.
  const anchor = s.blocks[5000].md;
  const edited = s.markdown.replace(anchor, () => "An **edited** paragraph in the middle.");
  const next = parseDoc(edited, s.blocks);
  const carried = { ...next, content: carryNodeIds(d.content!, next.content!) };
  const r = repairAndCheck(carried, d);
  if (!r.ok) throw new Error(r.error);
  return performance.now() - t0;
}

console.log(`blocks: ${doc.content!.length}, markdown: ${(serializeDoc(structuredClone(doc)).markdown.length / 1e6).toFixed(1)} MB`);
for (let k = 0; k < 2; k++) (ours(), peer(), wholeWrite()); // warm-up
const a: number[] = [];
const b: number[] = [];
const c: number[] = [];
for (let k = 0; k < rounds; k++) {
  b.push(peer());
  a.push(ours());
  c.push(wholeWrite());
}
const [ma, mb, mc] = [median(a), median(b), median(c)];
console.log(`prosemirror-markdown serialize+parse: ${mb.toFixed(1)} ms`);
console.log(`projection round trip: ${ma.toFixed(1)} ms (${(ma / mb).toFixed(2)}× the peer; goal ≤ 2.5×)`);
console.log(`whole pipeline write: ${mc.toFixed(1)} ms (${(mc / mb).toFixed(2)}× the peer; goal ≤ 4×)`);
