// Tier 0 of the intent router timed against the bare work it is made of.
// Both sides run the same regular expressions over the same prompts and scan
// the same 1,200 example vectors once per prompt (norms computed beforehand); the kernel adds spelling
// correction, the correction lookup, merging, the resolver and the trace.

import { performance } from "node:perf_hooks";
import { HashEmbeddings } from "../../web/src/ai/embeddings";
import { Kernel } from "../../web/src/router/kernel";
import type { ActionSpec } from "../../web/src/router/types";

const rounds = Number(process.argv[process.argv.length - 1]) || 5;

let seed = 11;
const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const pick = <T>(a: readonly T[]) => a[Math.floor(rnd() * a.length)];
const VERBS = ["open", "show", "create", "list", "find", "rename", "archive", "share", "pin", "sort", "export", "move", "copy", "star", "mute", "hide"];
const NOUNS = ["note", "sheet", "deck", "task", "calendar", "inbox", "photo", "folder", "agent", "workspace", "draft", "contact", "invoice", "report", "chart", "tab", "slide", "event", "file", "bookmark"];
const SURFACES = ["home", "doc", "sheet", "slides", "email", "calendar", "photos", "notes"];
const FILL = "the my a this that new last recent all today quarterly weekly shared team personal old".split(" ");

function actions(): ActionSpec[] {
  const out: ActionSpec[] = [];
  for (let i = 0; out.length < 300; i++) {
    const v = VERBS[i % VERBS.length];
    const n = NOUNS[Math.floor(i / VERBS.length) % NOUNS.length];
    const id = `${n}.${v}_${Math.floor(i / (VERBS.length * NOUNS.length))}${i}`;
    out.push({
      id,
      surface: i % 3 === 0 ? "*" : SURFACES[i % SURFACES.length],
      label: `${v} ${n}`,
      description: `Lets the user ${v} a ${n} from anywhere in the app`,
      examples: [`${v} ${n}`, `${v} the ${n}`, `${v} my ${pick(FILL)} ${n}`, `please ${v} ${n} ${i}`],
      flow: "in",
      effects: [{ kind: "read", reversibility: "free" }],
      patterns: [new RegExp(`^${v} (?:the |my )?${n}(?: (?<name>\\w+))?$`, "i"), new RegExp(`\\b${v}\\b.*\\b${n}s?\\b.*\\b${i}\\b`, "i")],
      handler: () => ({ kind: "acted" }),
    });
  }
  return out;
}

function prompts(): Array<{ text: string; surface: string }> {
  const out: Array<{ text: string; surface: string }> = [];
  for (let i = 0; i < 1000; i++) {
    const r = rnd();
    const text =
      r < 0.4
        ? `${pick(VERBS)} ${pick(["the ", "my ", ""])}${pick(NOUNS)}`
        : r < 0.6
          ? `${pick(VERBS)} ${pick(FILL)} ${pick(NOUNS)} ${Math.floor(rnd() * 300)}`
          : r < 0.8
            ? `${pick(VERBS)} the ${pick(NOUNS).replace(/e/, "ee")}` // a misspelling for the corrector
            : Array.from({ length: 4 + Math.floor(rnd() * 8) }, () => pick([...FILL, ...NOUNS, ...VERBS])).join(" ");
    out.push({ text, surface: pick(SURFACES) });
  }
  return out;
}

const median = (xs: number[]) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function run(dimension: number, perSurface: boolean) {
  const embedder = new HashEmbeddings(dimension);
  const specs = actions();
  const kernel = new Kernel({ embedder, embedderKind: dimension === 64 ? "hash" : "semantic", defines: { tauAnn: "", annFloor: "", surfaceAnn: perSurface ? "" : "0" } });
  for (const s of specs) kernel.register(s);
  await kernel.settled();
  const list = prompts();
  const norm = (v: Float32Array) => Math.sqrt(v.reduce((a, x) => a + x * x, 0));
  const exampleVectors = specs.flatMap((s) => s.examples.map((e) => embedder.embedSync(e))).map((v) => ({ v, n: norm(v) }));
  const regexes = specs.map((s) => (s.patterns as RegExp[]).slice());
  for (const p of list) embedder.embedSync(p.text); // the token cache warm on both sides

  const bare = async () => {
    let sink = 0;
    for (const p of list) {
      for (const rs of regexes) for (const re of rs) if (re.test(p.text)) sink += 1;
      const q = await embedder.embed(p.text);
      const qn = norm(q);
      let best = -1;
      for (const e of exampleVectors) {
        let dot = 0;
        for (let i = 0; i < dimension; i++) dot += q[i] * e.v[i];
        const s = qn === 0 || e.n === 0 ? 0 : dot / (qn * e.n);
        if (s > best) best = s;
      }
      sink += best;
    }
    return sink;
  };
  const routed = async () => {
    let sink = 0;
    for (const p of list) sink += (await kernel.dispatch({ prompt: p.text, context: { surface: p.surface } })).decision.confidence;
    return sink;
  };

  const info = console.info;
  console.info = () => undefined;
  try {
    await bare();
    await routed();
    const tb: number[] = [];
    const tk: number[] = [];
    for (let r = 0; r < rounds; r++) {
      let t = performance.now();
      await bare();
      tb.push(performance.now() - t);
      t = performance.now();
      await routed();
      tk.push(performance.now() - t);
    }
    const kinds = new Map<string, number>();
    for (const t of kernel.recentTraces(200)) kinds.set(t.decision.kind, (kinds.get(t.decision.kind) ?? 0) + 1);
    return { bare: median(tb), kernel: median(tk), kinds };
  } finally {
    console.info = info;
  }
}

// With one index for every surface the kernel scans all 1,200 vectors, as the
// bare pass does; per surface it scans only the prompt's surface and "*".
for (const [dim, perSurface] of [[64, false], [384, false], [64, true], [384, true]] as const) {
  const r = await run(dim, perSurface);
  console.log(
    `${dim}-d, ${perSurface ? "per-surface index" : "one index"}: 1000 prompts · bare ${r.bare.toFixed(1)} ms · kernel ${r.kernel.toFixed(1)} ms · ratio ${(r.kernel / r.bare).toFixed(2)}× (goal ≤ 1.5×) · last 200 decisions ${[...r.kinds].map(([k, n]) => `${k} ${n}`).join(", ")}`,
  );
}
