// Word import of a generated 300-page .docx by the docx-import engine's reader
// beside mammoth's convertToHtml of the same file. Prints medians and the ratio.
import { performance } from "node:perf_hooks";
import { createRequire } from "node:module";

// mammoth is the page's own pinned copy.
const mammoth = createRequire(new URL("../../web/package.json", import.meta.url))("mammoth") as { convertToHtml(i: { buffer: Buffer }): Promise<unknown> };
import { exportDocxWithLoss } from "../../web/src/doc/export/docx";
import { readDocx } from "../../web/src/doc/import/docx/reader";
import { bigDocument, median } from "../doc-export/gen";

const rounds = Number(process.argv[process.argv.length - 1]) || 5;
const page = { id: "p", title: "Bench", canvasType: "doc", content: bigDocument() };
const bytes = (await exportDocxWithLoss(["p"], { p: page }, "Bench", "p")).bytes;
const ours: number[] = [];
const peer: number[] = [];
let blocks = 0;
for (let r = 0; r < rounds; r++) {
  let t = performance.now();
  blocks = (await readDocx(bytes)).model.content.content!.length;
  ours.push(performance.now() - t);
  t = performance.now();
  await mammoth.convertToHtml({ buffer: Buffer.from(bytes) });
  peer.push(performance.now() - t);
}
const a = median(ours);
const b = median(peer);
console.log(`.docx ${bytes.length} bytes, ${blocks} blocks read`);
console.log(`word import (our reader)    median ${a.toFixed(0)} ms`);
console.log(`mammoth convertToHtml       median ${b.toFixed(0)} ms`);
console.log(`ratio ${(a / b).toFixed(2)}x (goal: at most 1.5x)`);
