import { afterEach, describe, expect, it, vi } from "vitest";

import {
  RESCUE_STYLE,
  RenderRegistry,
  fenceFindings,
  fenceNotice,
  injectRenderSupport,
  referencedHosts,
  renderDocument,
  stripHostSupport,
  usedRuntimes,
} from "./render";
import { prepareRuntimeSource } from "./runtimes";
import { _setLoadedRuntime } from "./runtimes.test-support";

afterEach(() => {
  _setLoadedRuntime("chartjs", undefined);
  _setLoadedRuntime("vega", undefined);
});

describe("where support goes", () => {
  const support = (html: string) => injectRenderSupport(html, { renderToken: "rTEST" });
  it.each([
    ["after the head start tag", "<!doctype html><html><head><title>x</title></head><body>b</body></html>", "<!doctype html><html><head>", 1],
    ["into a new head after the html start tag", "<html><body>b</body></html>", "<html><head>", 1],
    ["after the body start tag", "<body class=x>b</body>", "<body class=x>", 1],
    ["in front of bare text", "just text", "", 1],
    ["past a head tag written inside a script", '<script>document.write("<head>")</script><head></head>', '<script>document.write("<head>")</script><head>', 1],
  ])("%s", (_n, html, before, reporters) => {
    const out = support(html);
    // A head made for the support stays, empty, when the support goes.
    const stripped = before === "<html><head>" ? html.replace("<html>", "<html><head></head>") : html;
    expect(out.startsWith(`${before}<script id="halm-iframe-reporter">`)).toBe(true);
    expect(out.split('id="halm-iframe-reporter"').length - 1).toBe(reporters);
    expect(out).toContain(`<style id="halm-render-rescue">${RESCUE_STYLE}</style>`);
    expect(stripHostSupport(out)).toBe(stripped);
  });

  it("gives no second reporter or rescue style, and inlines each used runtime once", () => {
    _setLoadedRuntime("chartjs", ["var Chart=1;\n//# sourceMappingURL=chart.umd.min.js.map", "x='</script>'"]);
    const html = '<head></head><canvas id=c></canvas><script>new Chart(c, {})</script>';
    const once = injectRenderSupport(html, { renderToken: "r1" });
    const twice = injectRenderSupport(once, { renderToken: "r2" });
    expect(twice).toBe(once);
    expect(once).toContain('<script id="halm-runtime-chartjs-1">var Chart=1;\n</script>');
    expect(once).toContain("<script id=\"halm-runtime-chartjs-2\">x='<\\/script>'</script>");
    expect(stripHostSupport(once)).toBe(html);
    // An inlined runtime's own text does not make the document "use" other libraries or hosts.
    _setLoadedRuntime("chartjs", ["d3.select('https://cdn.example.com')"]);
    const withOdd = injectRenderSupport(html, {});
    expect(usedRuntimes(withOdd)).toEqual(["chartjs"]);
    expect(referencedHosts(withOdd)).toEqual([]);
  });

  it("replaces resolved media references and keeps unresolved ones", () => {
    const a = "a".repeat(64);
    const b = "b".repeat(64);
    const out = injectRenderSupport(`<img src="halm-media:${a}"><img src="halm-media:${b}">`, {
      mediaResolver: (h) => (h === a ? "data:image/png;base64,AAA" : undefined),
    });
    expect(out).toContain('<img src="data:image/png;base64,AAA">');
    expect(out).toContain(`<img src="halm-media:${b}">`);
  });

  it("prepares library text for inlining", () => {
    expect(prepareRuntimeSource("a</SCRIPT>b\n//# sourceMappingURL=x.map\nc")).toBe("a<\\/SCRIPT>b\n\nc");
  });
});

describe("fence notice", () => {
  it.each([
    ["nothing external", "<p>hi</p>", [], null],
    [
      "one grantable host",
      '<img src="https://img.example.com/a.png">',
      [],
      { dropped: [], grantable: ["img.example.com"], ungrantable: [] },
    ],
    ["a Vega-Lite schema URL is no load", '<script>vegaEmbed("#v", { $schema: "https://vega.github.io/schema/vega-lite/v5.json" })</script>', [], null],
    ["an allowed host", '<img src="https://img.example.com/a.png">', ["img.example.com"], null],
    [
      "local hosts are ungrantable",
      '<script src="http://127.0.0.1:8080/x.js"></script><img src="http://intranet/x.png"><a href="https://ok.example.org">',
      [],
      { dropped: [], grantable: ["ok.example.org"], ungrantable: ["127.0.0.1", "intranet"] },
    ],
    [
      "a shipped library from a CDN is not blocked",
      '<script src="https://cdn.jsdelivr.net/npm/chart.js@4/dist/chart.umd.min.js"></script>',
      [],
      null,
    ],
    [
      "a dropped library counts for its own item",
      '<script src="https://cdn.plot.ly/plotly-2.0.min.js"></script>',
      [],
      { dropped: [{ name: "Plotly", hosts: ["cdn.plot.ly"] }], grantable: [], ungrantable: [] },
    ],
    ["a dropped library whose hosts are all allowed", '<script src="https://cdn.plot.ly/plotly-2.0.min.js"></script>', ["cdn.plot.ly"], null],
  ])("%s", (_n, html, allowed, want) => {
    const f = fenceFindings(html, allowed);
    if (want === null) {
      expect(fenceNotice(f, { preFence: false, compact: false })).toBeNull();
      return;
    }
    expect({ ...f, dropped: f.dropped.map((d) => ({ name: d.name, hosts: d.hosts })) }).toEqual(want);
  });

  it("words the notice by form and age", () => {
    const one = fenceFindings('<img src="https://a.example.com/x">', []);
    const two = fenceFindings('<img src="https://a.example.com/x"><img src="https://b.example.com/y"><img src="http://10.0.0.1/z">', []);
    expect(fenceNotice(one, { preFence: true, compact: true })).toContain(">Made before sandboxing — some parts cannot load.</div>");
    expect(fenceNotice(one, { preFence: false, compact: true })).toContain(">Some network requests are blocked in the sandbox.</div>");
    expect(fenceNotice(one, { preFence: true, compact: false })).toContain(
      "Requests to <code>a.example.com</code> are blocked. Allow it from the <b>Network</b> chip in the artifact header to let this artifact load it.",
    );
    const full = fenceNotice(two, { preFence: true, compact: false })!;
    expect(full).toContain("This artifact was made before Halm started sandboxing artifacts, so parts of it cannot load any more.");
    expect(full).toContain("Requests to <code>a.example.com</code> and <code>b.example.com</code> are blocked. Allow them");
    expect(full).toContain(
      "Requests to <code>10.0.0.1</code> are blocked and <b>cannot be allowed</b> — an artifact is never given access to this machine or your local network.",
    );
    expect(fenceNotice(fenceFindings("<script>gsap.to('.x', {})</script>", []), { preFence: false, compact: false })).toContain(
      "GSAP is no longer shipped with Halm — its licence does not allow redistribution.",
    );
  });

  it("puts the notice after the body start tag once, and strips it with the rest", () => {
    const html = '<html><head></head><body><img src="https://a.example.com/x"></body></html>';
    const out = renderDocument({ html, renderToken: "r1", options: { noticeCompact: true } });
    expect(out).toMatch(/<body><div id="halm-fence-notice"[^>]*>Some network requests/);
    expect(renderDocument({ html: out, options: { noticeCompact: true } }).split("halm-fence-notice").length - 1).toBe(1);
    expect(stripHostSupport(out)).toBe(html);
  });
});

describe("render registry", () => {
  const msg = (token: string, seq: number, stage: string, extra: Record<string, unknown> = {}) => ({ _halm_iframe: true, renderToken: token, renderSeq: seq, stage, ...extra });

  it.each([
    ["no render", [], "not-rendered", "It has not been rendered, so nothing is known about whether it paints."],
    ["started only", [["iframe-load-start", {}]], "pending", "It started rendering and has not finished — nothing is known yet about whether it paints."],
    ["empty body", [["iframe-load-complete", { bodyChildren: 0 }]], "blank", "It rendered and PAINTED NOTHING: the body is empty."],
    ["one element", [["iframe-load-complete", { bodyChildren: 1 }]], "painted", "It painted: 1 top-level element in the body, no errors and nothing blocked."],
    [
      "painted with a blocked load",
      [["iframe-load-complete", { bodyChildren: 3 }], ["csp-violation", { blockedURI: "https://x.example.com/a.js", directive: "script-src" }]],
      "painted",
      "It painted: 3 top-level elements in the body. 1 load was blocked by the page's security policy: https://x.example.com/a.js (script-src).",
    ],
    [
      "an error",
      [["error", { message: "boom", filename: "about:srcdoc", lineno: 4 }], ["unhandledrejection", { message: "" }], ["iframe-load-complete", { bodyChildren: 2 }]],
      "errored",
      "It rendered, and script error: boom (about:srcdoc line 4); unhandled rejection: an unnamed error It still shows 2 top-level elements in the body.",
    ],
  ] as const)("%s", (_n, stages, status, verdict) => {
    const reg = new RenderRegistry(() => 1000);
    if (stages.length > 0) {
      const token = reg.begin("art-1");
      stages.forEach(([stage, extra], i) => expect(reg.file(msg(token, i, stage, extra))).toBe("art-1"));
    }
    expect(reg.status("art-1")).toBe(status);
    expect(reg.verdict("art-1")).toBe(verdict);
  });

  it("ignores repeated sequence numbers, unknown tokens and look-alikes; keeps 64 records; reads since an ordinal", () => {
    const reg = new RenderRegistry();
    const t = reg.begin("a");
    reg.file(msg(t, 0, "error", { message: "once" }));
    reg.file(msg(t, 0, "error", { message: "once" }));
    expect(reg.latest("a")!.errors).toHaveLength(1);
    expect(reg.file(msg("r-unknown", 1, "error"))).toBeNull();
    expect(reg.file({ _halm_iframe: "true", renderToken: t, stage: "error" })).toBeNull();
    const mark = reg.lastOrdinal();
    expect(reg.status("a", mark)).toBe("not-rendered");
    const t2 = reg.begin("a");
    reg.file(msg(t2, 0, "iframe-load-complete", { bodyChildren: 1 }));
    expect(reg.status("a", mark)).toBe("painted");
    for (let i = 0; i < 64; i++) reg.begin(`other-${i}`);
    expect(reg.status("a")).toBe("not-rendered");
  });

  it("waits for a settled status while a frame is mounted, and not when none is", async () => {
    vi.useFakeTimers();
    try {
      const reg = new RenderRegistry();
      await expect(reg.waitSettled("a", 0, 2000)).resolves.toBe("not-rendered");
      const unmount = reg.frameMounted();
      const waiting = reg.waitSettled("a", 0, 2000);
      const t = reg.begin("a");
      reg.file(msg(t, 0, "iframe-load-complete", { bodyChildren: 2 }));
      await expect(waiting).resolves.toBe("painted");
      const t2 = reg.begin("b");
      const timed = reg.waitSettled("b", 0, 2000);
      reg.file(msg(t2, 0, "iframe-load-start"));
      vi.advanceTimersByTime(2000);
      await expect(timed).resolves.toBe("pending");
      unmount();
    } finally {
      vi.useRealTimers();
    }
  });
});
