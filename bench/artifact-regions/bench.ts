// Times normalizeForWrite of a one-region edit on a 1 MB, 400-region
// dashboard against htmlparser2's parseDocument of the same text. Prints
// medians of paired rounds and the ratio.

import { parseDocument } from "htmlparser2";
import { performance } from "node:perf_hooks";
import { normalizeArtifact, normalizeForWrite } from "../../web/src/artifacts/regions";

const rounds = Number(process.argv[process.argv.length - 1]) || 7;

let seed = 7;
const rnd = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const WORDS = "revenue margin churn pipeline forecast region quarter retail online cost growth target actual variance segment".split(" ");
const words = (n: number) => Array.from({ length: n }, () => WORDS[Math.floor(rnd() * WORDS.length)]).join(" ");

/** One of four region shapes, about 2.6 KB each. */
function region(i: number): string {
  switch (i % 4) {
    case 0:
      return `<section class="panel"><h2>Panel ${i} ${words(2)}</h2>${Array.from({ length: 13 }, () => `<p>${words(30)}</p>`).join("")}</section>`;
    case 1:
      return `<table class="grid"><caption>Table ${i}</caption>${Array.from({ length: 16 }, (_, r) => `<tr>${Array.from({ length: 6 }, (_, c) => `<td>${r * c} ${words(2)}</td>`).join("")}</tr>`).join("")}</table>`;
    case 2:
      return `<ul class="facts">${Array.from({ length: 24 }, () => `<li>${words(14)}</li>`).join("")}</ul>`;
    default:
      return `<figure><svg viewBox="0 0 100 40">${Array.from({ length: 20 }, (_, k) => `<rect x="${k * 5}" y="${40 - k}" width="4" height="${k}"></rect>`).join("")}</svg><figcaption>Figure ${i} ${words(40)}</figcaption></figure>`;
  }
}

const body = Array.from({ length: 400 }, (_, i) => region(i)).join("\n");
const raw = `<!doctype html><html><head><meta charset="utf-8"><title>Dashboard</title><style>body{font:14px sans-serif}</style></head><body><main>${body}</main></body></html>`;
const base = normalizeArtifact(raw);
if (base.regions.records.length < 400) throw new Error(`only ${base.regions.records.length} regions`);
// The edit: one panel's paragraph rewritten.
const edited = base.html.replace(/(<section[^>]*data-artifact-region="panel-8[^"]*"[^>]*>[\s\S]*?<p>)[^<]*/, `$1${words(30)} edited`);
if (edited === base.html) throw new Error("the edit did not land");

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const norm: number[] = [];
const parse: number[] = [];
for (let r = 0; r < rounds; r++) {
  let t = performance.now();
  const out = normalizeForWrite(edited, { baseHtml: base.html, expectedBaseDigest: base.digest, prior: base.regions });
  norm.push(performance.now() - t);
  if (!out.ok) throw new Error(out.reason);
  t = performance.now();
  parseDocument(edited, { withStartIndices: true, withEndIndices: true });
  parse.push(performance.now() - t);
}
const n = median(norm);
const p = median(parse);
console.log(`document: ${(edited.length / 1e6).toFixed(2)} MB, ${base.regions.records.length} regions, ${rounds} rounds`);
console.log(`normalizeForWrite (one-region edit): median ${n.toFixed(1)} ms`);
console.log(`htmlparser2 parseDocument:           median ${p.toFixed(1)} ms`);
console.log(`ratio: ${(n / p).toFixed(2)}x (goal: at most 10x)`);
