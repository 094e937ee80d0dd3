import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { CHROME_SELECTORS, elementRects, iframeSnapshot, occlusionLines, OCCLUSION_URL, POLL_MS, readViewList, startOcclusionWatch } from "./testView";

function place(el: HTMLElement, x: number, y: number, w: number, h: number) {
  el.getBoundingClientRect = () => ({ left: x, top: y, width: w, height: h, x, y, right: x + w, bottom: y + h, toJSON: () => ({}) }) as DOMRect;
}

function chrome() {
  document.body.innerHTML = `
    <div data-testid="browser-canvas"><input class="browser-url"><button class="browser-new-tab">+</button></div>
    <textarea aria-label="AI prompt"></textarea>
    <iframe class="artifact-frame" sandbox="allow-scripts" srcdoc="<p>hi</p>"></iframe>
    <iframe src="about:blank" style="display:none"></iframe>`;
  place(document.querySelector<HTMLElement>(CHROME_SELECTORS.canvas)!, 0, 0, 1000, 700);
  place(document.querySelector<HTMLElement>(CHROME_SELECTORS.urlBar)!, 100, 40, 600, 30);
  place(document.querySelector<HTMLElement>(CHROME_SELECTORS.newTab)!, 900, 5, 24, 24);
  place(document.querySelector<HTMLElement>(CHROME_SELECTORS.prompt)!, 200, 640, 600, 40);
  place(document.querySelector<HTMLElement>("iframe.artifact-frame")!, 0, 100, 800, 400);
}

describe("layout snapshot", () => {
  beforeEach(chrome);

  it("reports each selector: found with its box and visibility, or missing", () => {
    const byKey = Object.fromEntries(elementRects().map((r) => [r.selector, r]));
    expect(byKey[CHROME_SELECTORS.urlBar]).toEqual({ selector: ".browser-url", found: true, rect: { x: 100, y: 40, w: 600, h: 30, visible: true } });
    expect(byKey[CHROME_SELECTORS.aiPanel]).toEqual({ selector: ".browser-ai", found: false, rect: null });
    expect(byKey[CHROME_SELECTORS.reader]!.found).toBe(false);
    expect(Object.keys(byKey)).toHaveLength(Object.keys(CHROME_SELECTORS).length);
  });

  it("lists every frame and the playground frame's attributes", () => {
    const s = iframeSnapshot();
    expect(s.iframes).toEqual([
      { src: "about:srcdoc", visible: true, x: 0, y: 100, w: 800, h: 400 },
      { src: "about:blank", visible: false, x: 0, y: 0, w: 0, h: 0 },
    ]);
    expect(s.pgIframeAttrs).toMatchObject({ hasSrc: false, srcStart: "", hasSrcdoc: true, srcdocLen: 9, sandbox: "allow-scripts" });
    document.querySelector("iframe.artifact-frame")!.removeAttribute("sandbox");
    expect(iframeSnapshot().pgIframeAttrs!.sandbox).toBe("(none)");
  });
});

describe("occlusion", () => {
  it.each([
    ["an array in device pixels, halved by the ratio", [{ label: "browser_tab_a", x: 200, y: 100, width: 400, height: 400 }], 2, [{ label: "browser_tab_a", box: { x: 100, y: 50, w: 200, h: 200 } }]],
    ["an object holding webviews, short size names", { webviews: [{ label: "main", x: 0, y: 0, w: 10, h: 10 }] }, 1, [{ label: "main", box: { x: 0, y: 0, w: 10, h: 10 } }]],
    ["entries without a label or a number left out", [{ x: 1, y: 1, width: 1, height: 1 }, { label: "browser_tab_b", x: "1", y: 0, width: 1, height: 1 }], 1, []],
    ["anything else is an empty list", "nope", 1, []],
  ])("reads %s", (_what, body, scale, want) => {
    expect(readViewList(body, scale)).toEqual(want);
  });

  it("names only tab views that cover a piece of the chrome; touching edges do not count", () => {
    const url = { selector: ".browser-url", box: { x: 100, y: 40, w: 600, h: 30 } };
    const lines = occlusionLines(
      [
        { label: "browser_tab_t1", box: { x: 0, y: 60, w: 800, h: 500 } },
        { label: "browser_tab_t2", box: { x: 0, y: 70, w: 800, h: 500 } },
        { label: "mcpapp-x", box: { x: 0, y: 0, w: 800, h: 500 } },
      ],
      [url],
    );
    expect(lines).toEqual(["[halm:occlusion] webview browser_tab_t1 {x:0,y:60,w:800,h:500} overlaps chrome .browser-url {x:100,y:40,w:600,h:30}"]);
  });

  describe("the watch", () => {
    beforeEach(() => {
      chrome();
      vi.useFakeTimers();
    });
    afterEach(() => vi.useRealTimers());

    it("stays idle when nothing answers the probe", async () => {
      const fetch = vi.fn(() => Promise.reject(new TypeError("connection refused")));
      const w = startOcclusionWatch({ fetch, log: () => {}, scale: () => 1 });
      expect(await w.ready).toBe(false);
      await vi.advanceTimersByTimeAsync(POLL_MS * 5);
      expect(fetch).toHaveBeenCalledTimes(1);
      expect(fetch.mock.calls[0]).toEqual([OCCLUSION_URL, expect.anything()]);
    });

    it("gives up on a probe slower than half a second", async () => {
      const fetch = vi.fn((_u: unknown, init?: RequestInit) => new Promise<Response>((_res, rej) => init?.signal?.addEventListener("abort", () => rej(new Error("aborted")))));
      const w = startOcclusionWatch({ fetch, log: () => {}, scale: () => 1 });
      await vi.advanceTimersByTimeAsync(600);
      expect(await w.ready).toBe(false);
    });

    it("polls every second once the endpoint answers and logs each overlap", async () => {
      let views = [{ label: "browser_tab_x", x: 0, y: 600, width: 800, height: 100 }];
      const fetch = vi.fn(() => Promise.resolve(new Response(JSON.stringify(views))));
      const lines: string[] = [];
      const w = startOcclusionWatch({ fetch, log: (l) => lines.push(l), scale: () => 1 });
      expect(await w.ready).toBe(true);
      expect(lines).toEqual([expect.stringContaining('overlaps chrome [aria-label="AI prompt"]')]);
      views = [{ label: "browser_tab_x", x: 0, y: 80, width: 800, height: 400 }];
      await vi.advanceTimersByTimeAsync(POLL_MS);
      expect(fetch).toHaveBeenCalledTimes(2);
      expect(lines).toHaveLength(1);
      views = [{ label: "browser_tab_x", x: 850, y: 0, width: 200, height: 60 }];
      await vi.advanceTimersByTimeAsync(POLL_MS);
      expect(lines[1]).toContain("overlaps chrome .browser-new-tab");
      w.stop();
      await vi.advanceTimersByTimeAsync(POLL_MS * 3);
      expect(fetch).toHaveBeenCalledTimes(3);
    });
  });
});
