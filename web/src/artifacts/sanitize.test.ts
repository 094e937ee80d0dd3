/// <reference types="node" />
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import DOMPurify from "dompurify";
import { describe, expect, it, vi } from "vitest";
import { FRAME_SCRIPT, FRAME_SCRIPT_HASH } from "./frameScript";
import { frameHeight, readFrameMessage } from "./frameMessages";
import { allowedUrl, forgetLastSanitized, framePolicy, frameDocument, hasRemoteImages, hasVisibleContent, sanitizeHtml } from "./sanitize";

describe("the frame script", () => {
  it("is the inline script of public/sanitized-frame.html byte for byte, and the policy names its hash", () => {
    const file = readFileSync(resolve(dirname(fileURLToPath(import.meta.url)), "../../public/sanitized-frame.html"), "utf8");
    const inline = /<script>([\s\S]*)<\/script>/.exec(file)![1];
    expect(inline).toBe(FRAME_SCRIPT);
    expect(FRAME_SCRIPT_HASH).toBe(`'sha256-${createHash("sha256").update(FRAME_SCRIPT, "utf8").digest("base64")}'`);
    expect(framePolicy(false)).toContain(`script-src ${FRAME_SCRIPT_HASH}`);
  });
});

describe("sanitising", () => {
  // The element and attribute rules need a real DOM parser: the real window's
  // end-to-end test feeds them a hostile list.
  it.each<[string, boolean]>([
    ["https://example.com/a", true],
    ["mailto:a@example.com", true],
    ["cid:part1", true],
    ["/relative", true],
    ["data:image/png;base64,AAAA", true],
    ["data:text/html,hi", false],
    ["java\u0000script:alert(1)", false],
    [" javascript:alert(1)", false],
    ["vbscript:x", false],
  ])("address %j allowed: %s", (url, ok) => expect(allowedUrl(url)).toBe(ok));
  it("finds remote images in img and CSS, and tells an empty result", () => {
    expect(hasRemoteImages('<img src="https://t.example/p.gif">')).toBe(true);
    expect(hasRemoteImages('<div style="background:url( \'http://t.example/b.png\')">')).toBe(true);
    expect(hasRemoteImages('<img src="data:image/png;base64,AA">')).toBe(false);
    expect(hasVisibleContent("<html><head><style>p{}</style></head><body> &nbsp; </body></html>")).toBe(false);
    expect(hasVisibleContent('<body><img src="cid:x"></body>')).toBe(true);
  });
  it("sanitises a text once for the emptiness check and the frame, afresh for other text or image rules", () => {
    // The rules themselves need a real parser (the real window checks them); here only the reuse is looked at.
    let n = 0;
    const spy = vi.spyOn(DOMPurify, "sanitize").mockImplementation(((h: string) => `clean ${n++} ${h}`) as never);
    try {
      forgetLastSanitized();
      const html = '<p>Hi <img src="https://t.example/p.png"></p>';
      const first = sanitizeHtml(html);
      expect(sanitizeHtml(`<p>Hi ${'<img src="https://t.example/p.png">'}</p>`)).toBe(first);
      expect(spy).toHaveBeenCalledTimes(1);
      // Showing images is another answer, and going back is too: nothing stale leaks across.
      expect(sanitizeHtml(html, { remoteImages: true })).toBe(`clean 1 ${html}`);
      expect(sanitizeHtml(html)).toBe(`clean 2 ${html}`);
      expect(sanitizeHtml("<p>Other</p>")).toBe("clean 3 <p>Other</p>");
      forgetLastSanitized();
      expect(sanitizeHtml("<p>Other</p>")).toBe("clean 4 <p>Other</p>");
    } finally {
      spy.mockRestore();
      forgetLastSanitized();
    }
  });
  it("frames the document with its policy and the script once, https images only when allowed", () => {
    const doc = frameDocument("<html><head></head><body><p>Hi</p></body></html>", framePolicy(false));
    expect(doc.startsWith("<!doctype html>")).toBe(true);
    expect(doc.split(FRAME_SCRIPT).length).toBe(2);
    expect(framePolicy(false)).toContain("img-src data: blob:;");
    expect(framePolicy(true)).toContain("img-src data: blob: https:;");
    expect(framePolicy(false)).toContain("form-action 'none'; base-uri 'none'");
  });
});

describe("frame messages", () => {
  it.each<[unknown, unknown]>([
    [{ halmEmail: 1, kind: "height", height: 300 }, { kind: "height", height: 300 }],
    [{ halmEmail: 1, kind: "link", url: "https://x" }, { kind: "link", url: "https://x" }],
    [{ halmEmail: 2, kind: "height", height: 1 }, null],
    [{ halmEmail: 1, kind: "height", height: "1" }, null],
    [{ halmEmail: 1, kind: "navigate", url: "x" }, null],
    ["text", null],
  ])("%j", (data, want) => expect(readFrameMessage(data)).toEqual(want));
  it("bounds the height", () => expect([frameHeight(20), frameHeight(500), frameHeight(50_000)]).toEqual([100, 504, 10_000]));
});
