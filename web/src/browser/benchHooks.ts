// Timing hooks for the reader's benchmark in the real window: a generated
// article, its baseline (bare Readability, DOMPurify and a plain frame's first
// layout), and the reader's whole path (extraction, thresholds, cleaning, the
// sealed frame until it reports its height).

import { Readability } from "@mozilla/readability";
import DOMPurify from "dompurify";
import { plainFrameFirstLayout } from "../artifacts/plainFrame";
import { showSanitized } from "../artifacts/SanitizedFrame";
import { forgetLastSanitized } from "../artifacts/sanitize";
import { sealedFrameClose, sealedFrameOpen } from "../commands/app";
import { registerTestHooks } from "../services/testBridge";
import { extractArticle } from "./reader";

const BENCH_URL = "https://news.example/2026/tides-and-moons";

interface Held {
  __browserArticle?: string;
}
const held = () => window as unknown as Held;

/** A news page of about `mb` MB: chrome around one long article with links, pictures, scripts and handlers. */
export function makeArticle(mb: number): string {
  const para = (i: number) =>
    `<p>Paragraph ${i}: tides rise and fall because the moon and the sun pull on the oceans while the earth turns beneath the bulges of water they raise; ` +
    `<a href="/tides/${i}" onclick="track(${i})">more on this</a>, with <em>emphasis</em> and <strong>weight</strong> and a figure of ${i * 7} metres.</p>` +
    (i % 10 === 0 ? `<figure><img src="/img/${i}.jpg" alt="chart ${i}" width="640" height="360" onerror="boom()"><figcaption>Chart ${i}</figcaption></figure>` : "") +
    (i % 25 === 0 ? `<h2>Section ${i / 25}</h2><script>window.ads && ads.push(${i})</script>` : "");
  // Paragraphs run near one length; the page comes out at about the size asked.
  const parts = Array.from({ length: Math.ceil((mb * 1_000_000) / para(1).length) }, (_, i) => para(i));
  const nav = Array.from({ length: 40 }, (_, i) => `<li><a href="/section/${i}">Section ${i}</a></li>`).join("");
  return (
    `<!doctype html><html><head><meta charset="utf-8"><title>Tides and moons — The Example News</title>` +
    `<meta property="og:site_name" content="The Example News"><link rel="stylesheet" href="https://cdn.example/site.css"><script src="https://cdn.example/app.js"></script></head>` +
    `<body><header><nav><ul>${nav}</ul></nav></header><main><article><h1>Tides and moons</h1><p class="byline">By Ada Sea</p>${parts.join("")}</article></main>` +
    `<aside><h3>Most read</h3><ul>${nav}</ul></aside><footer><form action="/subscribe"><input name="email"><button>Subscribe</button></form></footer></body></html>`
  );
}

export function registerBrowserBenchHooks(): void {
  registerTestHooks({
    browserBenchMakeArticle: (mb: number) => {
      const html = makeArticle(mb);
      held().__browserArticle = html;
      return html.length;
    },
    /**
     * The reader's baseline: bare Readability, DOMPurify on its article and
     * that in a plain srcdoc frame until the first layout; milliseconds in
     * all and of each.
     */
    browserBenchBareReader: async () => {
      const html = held().__browserArticle!;
      const t0 = performance.now();
      const parsed = new Readability(new DOMParser().parseFromString(html, "text/html")).parse();
      const t1 = performance.now();
      if (!parsed || (parsed.textContent ?? "").length < 1000) throw new Error("bare Readability found no article");
      const clean = DOMPurify.sanitize(parsed.content ?? "");
      const t2 = performance.now();
      const frame = await plainFrameFirstLayout(clean);
      return { ms: t2 - t0 + frame.ms, extractMs: t1 - t0, sanitizeMs: t2 - t1, layoutMs: frame.ms };
    },
    /**
     * Milliseconds from the article's HTML to the reader's sealed frame
     * reporting a height, and where they go: the extraction, the cleaning
     * with the frame's document, the hand-over to the core, the frame's own
     * parse and layout until its first height.
     */
    browserBenchReader: () =>
      new Promise<{ ms: number; extractMs: number; cleanMs: number; handOverMs: number; loadMs: number; chars: number }>((resolve, reject) => {
        const html = held().__browserArticle!;
        // Every round cleans afresh, as a first showing does; the bare side has no cache either.
        forgetLastSanitized();
        const frame = document.createElement("iframe");
        frame.setAttribute("sandbox", "allow-scripts");
        frame.style.cssText = "position:fixed;left:-10000px;top:0;width:800px;height:600px";
        document.body.appendChild(frame);
        const t0 = performance.now();
        const r = extractArticle(html, BENCH_URL);
        const t1 = performance.now();
        if (!r.ok) {
          frame.remove();
          reject(new Error(r.error));
          return;
        }
        let t2 = 0;
        let t3 = 0;
        const transport = {
          open: async (doc: string, policy: string) => {
            t2 = performance.now();
            const url = await sealedFrameOpen(doc, policy);
            t3 = performance.now();
            return url;
          },
          close: sealedFrameClose,
        };
        const stop = showSanitized(
          frame,
          { html: r.article.contentHtml },
          {
            height: () => {
              const t4 = performance.now();
              stop();
              frame.remove();
              resolve({ ms: t4 - t0, extractMs: t1 - t0, cleanMs: t2 - t1, handOverMs: t3 - t2, loadMs: t4 - t3, chars: r.article.length });
            },
            failure: (f) => {
              stop();
              frame.remove();
              reject(new Error(f));
            },
          },
          { timeoutMs: 60_000, transport },
        );
      }),
  });
}
