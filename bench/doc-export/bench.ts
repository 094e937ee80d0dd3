// Word export of a generated 300-page document beside pandoc turning the
// same document's Markdown into .docx. Prints medians of paired rounds and the ratio.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { performance } from "node:perf_hooks";
import { exportDocxWithLoss } from "../../web/src/doc/export/docx";
import { tiptapDocToMarkdown } from "../../web/src/doc/export/markdown";
import { bigDocument, median } from "./gen";

const rounds = Number(process.argv[process.argv.length - 1]) || 5;
const dir = mkdtempSync(join(tmpdir(), "bench-doc-export-"));
const content = bigDocument();
const page = { id: "p", title: "Bench", canvasType: "doc", content };
const md = join(dir, "in.md");
writeFileSync(md, tiptapDocToMarkdown(content));
const ours: number[] = [];
const peer: number[] = [];
let size = 0;
for (let r = 0; r < rounds; r++) {
  let t = performance.now();
  size = (await exportDocxWithLoss(["p"], { p: page }, "Bench", "p")).bytes.length;
  ours.push(performance.now() - t);
  t = performance.now();
  execFileSync("pandoc", ["-f", "markdown", "-t", "docx", md, "-o", join(dir, "out.docx")]);
  peer.push(performance.now() - t);
}
rmSync(dir, { recursive: true, force: true });
const a = median(ours);
const b = median(peer);
console.log(`blocks ${content.content!.length}, our .docx ${size} bytes`);
console.log(`word export (docx library)  median ${a.toFixed(0)} ms`);
console.log(`pandoc markdown -> docx     median ${b.toFixed(0)} ms`);
console.log(`ratio ${(a / b).toFixed(2)}x (goal: at most 1.5x)`);
