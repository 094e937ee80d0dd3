// A generated 300-page document (about 10,000 blocks: headings, prose with
// marks and links, lists, tables), shared by the export and import benches.
import type { DocJson } from "../../web/src/doc/format";

let seed = 42;
const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const WORDS = "the quick brown fox jumps over a lazy dog while seven field notes describe river levels sample counts and weather".split(" ");
const sentence = (n: number) => Array.from({ length: n }, () => WORDS[Math.floor(rnd() * WORDS.length)]).join(" ");

function inline(): DocJson[] {
  const out: DocJson[] = [{ type: "text", text: `${sentence(8)} ` }];
  if (rnd() < 0.5) out.push({ type: "text", text: sentence(2), marks: [{ type: "bold" }] });
  if (rnd() < 0.3) out.push({ type: "text", text: ` ${sentence(3)}`, marks: [{ type: "italic" }] });
  if (rnd() < 0.2) out.push({ type: "text", text: " link", marks: [{ type: "link", attrs: { href: "https://example.org/a" } }] });
  out.push({ type: "text", text: ` ${sentence(6)}.` });
  return out;
}
const para = (): DocJson => ({ type: "paragraph", content: inline() });
const item = (): DocJson => ({ type: "listItem", content: [{ type: "paragraph", content: [{ type: "text", text: sentence(6) }] }] });

export function bigDocument(pages = 300): DocJson {
  const content: DocJson[] = [];
  for (let n = 1; n <= pages; n++) {
    content.push({ type: "heading", attrs: { level: 1 }, content: [{ type: "text", text: `Chapter ${n}` }] });
    for (let k = 0; k < 3; k++) {
      content.push({ type: "heading", attrs: { level: 2 }, content: [{ type: "text", text: `Section ${n}.${k}` }] });
      for (let j = 0; j < 7; j++) content.push(para());
      content.push({ type: "bulletList", content: [item(), item(), item()] });
    }
    content.push({
      type: "table",
      content: [0, 1, 2, 3].map((r) => ({
        type: "tableRow",
        content: [0, 1, 2].map(() => ({ type: r === 0 ? "tableHeader" : "tableCell", content: [{ type: "paragraph", content: [{ type: "text", text: sentence(2) }] }] })),
      })),
    });
  }
  return { type: "doc", content };
}

export const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
