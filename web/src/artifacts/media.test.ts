import { describe, expect, it } from "vitest";

import { MediaCache, decodeBase64Strict, heldMedia, mediaUrls, mimeOfPath } from "./media";

describe("media caches", () => {
  it("evicts the oldest entries when a new one would pass the budget, and says so", () => {
    const lines: string[] = [];
    const c = new MediaCache("held", 10, (l) => lines.push(l));
    c.put("a", "image/png", "AAAA");
    c.put("b", "image/png", "BBBB");
    c.put("a", "image/png", "AAAA");
    c.put("c", "image/png", "CCCC");
    expect([c.get("a"), c.get("b")?.base64, c.get("c")?.base64]).toEqual([undefined, "BBBB", "CCCC"]);
    expect(c.bytes()).toBe(8);
    expect(lines).toEqual(["artifact media: evicted held bytes for a — the budget is full"]);
  });

  it("resolves references from the held pictures, for the document and its site files", async () => {
    const h1 = "1".repeat(64);
    const h2 = "2".repeat(64);
    heldMedia.put(h1, "image/webp", "UklGRg==");
    const urls = await mediaUrls(`<img src="halm-media:${h1}">`, { files: { "a.png": { kind: "media", ref: `halm-media:${h2}` } } });
    expect(urls.get(h1)).toBe("data:image/webp;base64,UklGRg==");
    expect(urls.has(h2)).toBe(false);
  });

  it.each([
    ["photo.JPEG", "image/jpeg"],
    ["clip.webm", "video/webm"],
    ["notes", "application/octet-stream"],
  ])("reads the type of %s as %s", (p, m) => expect(mimeOfPath(p)).toBe(m));

  it.each([
    ["data:image/png;base64,iVBORw0KGgo=", 8],
    ["iVBO Rw0K\nGgo=", 8],
    ["not base64!", null],
    ["", null],
  ])("decodes %j", (text, len) => {
    const b = decodeBase64Strict(text);
    expect(b === null ? null : b.length).toBe(len);
  });
});
