// Test hooks of mail's sanitising and framing: the sanitiser on its own, a
// generated newsletter and the timings of the benchmark in the real window.

import DOMPurify from "dompurify";
import { forgetLastSanitized, sanitizeHtml } from "../artifacts/sanitize";
import { sealedFrameClose, sealedFrameOpen } from "../commands/app";
import { showSanitized } from "../artifacts/SanitizedFrame";
import { plainFrameFirstLayout } from "../artifacts/plainFrame";
import { registerTestHooks } from "../services/testBridge";

export function registerMailBenchHooks(): void {
  registerTestHooks({
    /** The sanitiser on its own, in the real window's DOM. */
    mailSanitize: (html: string) => sanitizeHtml(html),
    /** A generated newsletter of about `mb` MB, kept in the page for the timing hooks below. */
    mailBenchMakeNewsletter: (mb: number) => {
      const item = (i: number) =>
        `<table width="600" style="border:1px solid #ddd;margin:8px auto"><tr><td style="padding:12px;font-family:Arial"><h2 style="color:#234">Story ${i}</h2><p style="line-height:1.5">Lorem ipsum dolor sit amet, consectetur adipiscing elit ${i}. <a href="https://news.example/${i}" onclick="track(${i})">Read more</a></p><img src="https://cdn.example/${i}.png" width="560" alt="pic ${i}"></td></tr></table>`;
      const parts: string[] = [];
      let n = 0;
      for (let i = 0; n < mb * 1_000_000; i++) {
        const p = item(i);
        parts.push(p);
        n += p.length;
      }
      (window as unknown as { __mailNewsletter: string }).__mailNewsletter = `<html><head><style>body{background:#f4f4f4}</style></head><body>${parts.join("")}<script>evil()</script></body></html>`;
      return n;
    },
    /** Milliseconds of bare DOMPurify.sanitize on the newsletter. */
    mailBenchBareSanitize: () => {
      const html = (window as unknown as { __mailNewsletter: string }).__mailNewsletter;
      const t0 = performance.now();
      DOMPurify.sanitize(html, { WHOLE_DOCUMENT: true });
      return performance.now() - t0;
    },
    /**
     * The newsletter's baseline: bare DOMPurify, then its output in a plain
     * srcdoc frame until the first layout; milliseconds in all and of each.
     */
    mailBenchBareFrame: async () => {
      const html = (window as unknown as { __mailNewsletter: string }).__mailNewsletter;
      const t0 = performance.now();
      const clean = DOMPurify.sanitize(html, { WHOLE_DOCUMENT: true });
      const sanitize = performance.now() - t0;
      const frame = await plainFrameFirstLayout(clean);
      return { ms: sanitize + frame.ms, sanitize, layout: frame.ms };
    },
    /** Milliseconds of our sanitiser alone on the newsletter. */
    mailBenchOurSanitize: () => {
      const html = (window as unknown as { __mailNewsletter: string }).__mailNewsletter;
      forgetLastSanitized();
      const t0 = performance.now();
      sanitizeHtml(html);
      return performance.now() - t0;
    },
    /**
     * Where the framing time goes, in milliseconds: sanitising with the frame's
     * document, the hand-over to the core, the frame's parse and layout until
     * its first height.
     */
    mailBenchFrameParts: () =>
      new Promise<{ sanitize: number; handOver: number; load: number }>((resolve, reject) => {
        const html = (window as unknown as { __mailNewsletter: string }).__mailNewsletter;
        forgetLastSanitized();
        const frame = document.createElement("iframe");
        frame.style.cssText = "position:fixed;left:-10000px;top:0;width:800px;height:600px";
        document.body.appendChild(frame);
        const t0 = performance.now();
        let t1 = 0;
        let t2 = 0;
        const transport = {
          open: async (doc: string, policy: string) => {
            t1 = performance.now();
            const url = await sealedFrameOpen(doc, policy);
            t2 = performance.now();
            return url;
          },
          close: sealedFrameClose,
        };
        const end = (f: () => void) => {
          stop();
          frame.remove();
          f();
        };
        const stop = showSanitized(frame, { html }, {
          height: () => {
            const t3 = performance.now();
            end(() => resolve({ sanitize: t1 - t0, handOver: t2 - t1, load: t3 - t2 }));
          },
          failure: (f) => end(() => reject(new Error(f))),
        }, { timeoutMs: 60_000, transport });
      }),
    /** Milliseconds from the newsletter to its sealed frame reporting a height. */
    mailBenchFrame: () =>
      new Promise<number>((resolve, reject) => {
        const html = (window as unknown as { __mailNewsletter: string }).__mailNewsletter;
        forgetLastSanitized();
        const frame = document.createElement("iframe");
        frame.setAttribute("sandbox", "allow-scripts");
        frame.style.cssText = "position:fixed;left:-10000px;top:0;width:800px;height:600px";
        document.body.appendChild(frame);
        const t0 = performance.now();
        const stop = showSanitized(frame, { html }, {
          height: () => {
            const t = performance.now() - t0;
            stop();
            frame.remove();
            resolve(t);
          },
          failure: (f) => {
            stop();
            frame.remove();
            reject(new Error(f));
          },
        }, { timeoutMs: 60_000 });
      }),
  });
}
