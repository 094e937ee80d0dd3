import { describe, expect, it } from "vitest";

import { EXPORT_MARKER, buildArtifactExport, skippedMediaNotice, takeText, withTakes, type ArtifactContent } from "./content";
import { videoPlan } from "./video";

const art = (html: string, extra: Partial<ArtifactContent> = {}): ArtifactContent => ({ kind: "html-artifact", html, ...extra });

describe("versions", () => {
  const chain = (texts: string[]) => {
    let c = art(texts[0]);
    let t = 0;
    for (const next of texts.slice(1)) c = withTakes(c, { ...art(next), takes: undefined }, ++t);
    return c;
  };
  const texts = (c: ArtifactContent) => (c.takes ?? []).map(takeText);

  it.each([
    ["the sixth change drops the oldest take", ["v1", "v2", "v3", "v4", "v5", "v6", "v7"], ["v6", "v5", "v4", "v3", "v2"]],
    ["an unchanged write adds none", ["v1", "v1", "v2", "v2"], ["v1"]],
    ["a revert keeps one take per text", ["a", "b", "a", "b"], ["a", "b"]],
  ])("%s", (_n, seq, want) => expect(texts(chain(seq))).toEqual(want));

  it("keeps takes of site files that changed, were removed or became media", () => {
    const old = art("x", { files: { "a.css": { kind: "text", text: "a{}" }, "b.js": { kind: "text", text: "b()" }, "c.js": { kind: "text", text: "c()" } } });
    const next = withTakes(old, art("x", { files: { "a.css": { kind: "text", text: "a{color:red}" }, "c.js": { kind: "text", text: "c()" } } }));
    expect(next.takes).toBeUndefined();
    expect(next.fileTakes!.map((t) => [t.file, takeText(t)])).toEqual([
      ["b.js", "b()"],
      ["a.css", "a{}"],
    ]);
  });
});

describe("export", () => {
  const hash = "a".repeat(64);
  const gone = "b".repeat(64);
  it("starts with the marker, fences the file to its allowed hosts and inlines media it has", async () => {
    const out = await buildArtifactExport(
      art(`<!doctype html><html><head><title>x</title></head><body><img src="halm-media:${hash}"><img src="halm-media:${gone}"></body></html>`, { allowedDomains: ["cdn.example.com", "localhost"] }),
      "Sales — Q3 Dashboard!",
      async (h) => (h === hash ? "data:image/png;base64,AAAA" : undefined),
    );
    if ("error" in out) throw new Error(out.error);
    expect(out.html.startsWith(`${EXPORT_MARKER}\n<!doctype html><html><head><meta http-equiv="Content-Security-Policy" content="default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval' https://cdn.example.com;`)).toBe(true);
    expect(out.html).toContain('<img src="data:image/png;base64,AAAA">');
    expect(out.html).toContain(`halm-media:${gone}`);
    expect(out.html).not.toContain("halm-iframe-reporter");
    expect(out.baseName).toBe("sales-q3-dashboard");
    expect(skippedMediaNotice(out.skipped)).toBe(
      "Exported, but image bbbbbbbbbbbb — its bytes are not in this machine's blob store, so it is a broken image in the exported file.",
    );
  });

  it("uses the base policy without hosts, and refuses an artifact with no HTML", async () => {
    const out = await buildArtifactExport(art("<p>x</p>"), "", async () => undefined);
    if ("error" in out) throw new Error(out.error);
    expect(out.html).toContain(`content="default-src 'none'; script-src 'unsafe-inline' 'unsafe-eval'; style-src 'unsafe-inline'; img-src data: blob:; form-action 'none'"`);
    expect(out.baseName).toBe("artifact");
    expect(await buildArtifactExport(art("   "), "t", async () => undefined)).toEqual({ error: "this artifact page has no generated HTML to export yet" });
  });
});

describe("video URLs", () => {
  it.each([
    ["https://www.youtube.com/watch?v=dQw4w9WgXcQ&t=10", { kind: "frame", url: "https://www.youtube.com/embed/dQw4w9WgXcQ?rel=0" }],
    ["https://youtu.be/dQw4w9WgXcQ?si=x", { kind: "frame", url: "https://www.youtube.com/embed/dQw4w9WgXcQ?rel=0" }],
    ["https://vimeo.com/76979871", { kind: "frame", url: "https://player.vimeo.com/video/76979871" }],
    ["https://vimeo.com/channels/staff", { kind: "none" }],
    ["https://cdn.example.com/clip.MP4", { kind: "file", url: "https://cdn.example.com/clip.MP4" }],
    ["javascript:alert(1)//x.mp4", { kind: "none" }],
    ["data:video/mp4;base64,AAAA", { kind: "none" }],
    ["https://www.youtube.com/watch?v=%22%3E%3Cscript%3E", { kind: "none" }],
    ["https://www.dailymotion.com/video/x7", { kind: "none" }],
  ])("%s", (src, want) => expect(videoPlan(src)).toEqual(want));
});

describe("keeping", () => {
  it("refuses HTML that is only injected support", async () => {
    const { keepArtifactPack } = await import("./keep");
    const { injectRenderSupport } = await import("../render");
    const onlySupport = injectRenderSupport("", { renderToken: "r1" });
    expect(onlySupport).toContain("halm-iframe-reporter");
    expect(keepArtifactPack({ html: onlySupport, title: "x" })).toEqual({ ok: false, error: "Nothing to keep — this artifact has no HTML." });
  });
});
