import { describe, expect, it } from "vitest";

import { composeSite, resolveRef, sitePathProblem, type SiteFiles } from "./site";

describe("site paths", () => {
  it.each([
    ["", "empty path"],
    ["a".repeat(201), "path longer than 200 characters"],
    ["css\\site.css", "backslash in path — POSIX separators only"],
    ["C:/x.css", "drive letter — relative paths only"],
    ["/etc/passwd", "absolute path — relative paths only"],
    ["a\u0007b", "control character in path"],
    [Array(17).fill("d").join("/"), "more than 16 path segments"],
    ["a//b", "empty path segment"],
    ["a/../../b", 'traversal segment ".."'],
    ["./a", '"." segment — write the path without it'],
    ["css/site.css", null],
    ["e\u0301.css", null],
  ])("%j → %s", (p, why) => expect(sitePathProblem(p)).toBe(why));

  it.each([
    ["x.css", "index.html", "x.css"],
    ["../img/a.png?v=2#f", "pages/b.html", "img/a.png"],
    ["a%20b.png", "index.html", "a b.png"],
    ["../../x", "pages/b.html", null],
  ])("resolves %s from %s", (ref, from, want) => expect(resolveRef(ref, from)).toBe(want));
});

const text = (t: string) => ({ kind: "text" as const, text: t });
const media = (h: string) => ({ kind: "media" as const, ref: `halm-media:${h.repeat(64)}` });

describe("composition", () => {
  it("inlines stylesheets with their imports and rewrites url() references", () => {
    const files: SiteFiles = {
      "css/site.css": text('@import "parts/a.css";\nbody{background:url(../img/bg.png)}'),
      "css/parts/a.css": text("@import url('../site.css');\n.a{mask:url(\"../../icons/i.svg\")}"),
      "img/bg.png": media("a"),
      "icons/i.svg": text("<svg/>"),
    };
    const out = composeSite('<head><link rel="stylesheet" href="css/site.css"></head>', files);
    expect(out.html).toContain('<style data-halm-file="css/site.css">');
    expect(out.html).toContain(`url("halm-media:${"a".repeat(64)}")`);
    expect(out.html).toContain(`url("data:image/svg+xml,${encodeURIComponent("<svg/>")}")`);
    expect(out.unresolved).toEqual(["../site.css (from css/parts/a.css): import cycle refused"]);
  });

  it("stops imports past eight levels", () => {
    const files: SiteFiles = {};
    for (let i = 0; i < 10; i++) files[`s${i}.css`] = text(`@import "s${i + 1}.css";.l${i}{}`);
    files["s10.css"] = text(".l10{}");
    const out = composeSite('<link rel="stylesheet" href="s0.css">', files);
    expect(out.html).toContain(".l7{}");
    expect(out.html).not.toContain(".l8{}");
    expect(out.unresolved).toEqual(["s8.css (from s7.css): imports nested deeper than 8 levels"]);
  });

  it.each([
    ["a text script is inlined", '<script src="app.js"></script>', { "app.js": text("run()") }, '<script data-halm-file="app.js">run()</script>', []],
    [
      "a media file is refused",
      '<script src="app.js"></script>',
      { "app.js": media("c") },
      '<script type="text/x-halm-unresolved" data-halm-unresolved="app.js (from index.html): not a text file"></script>',
      ["app.js (from index.html): not a text file"],
    ],
    [
      "src and a body are refused",
      '<script src="app.js">inline()</script>',
      { "app.js": text("run()") },
      '<script type="text/x-halm-unresolved" data-halm-unresolved="app.js (from index.html): a script with both src and a body"></script>',
      ["app.js (from index.html): a script with both src and a body"],
    ],
    [
      "a comment opener before a script tag is refused",
      '<script src="app.js"></script>',
      { "app.js": text("var s='<!--'; var t='<script>'") },
      expect.stringContaining('type="text/x-halm-unresolved"'),
      [expect.stringContaining("app.js (from index.html): the file holds")],
    ],
    [
      "a missing stylesheet leaves a marker",
      '<link rel="stylesheet" href="gone.css">',
      {},
      '<link rel="halm-unresolved" data-halm-unresolved="gone.css (from index.html): no such stylesheet">',
      ["gone.css (from index.html): no such stylesheet"],
    ],
    ["an alternate stylesheet stays", '<link rel="alternate stylesheet" href="x.css">', { "x.css": text("a{}") }, '<link rel="alternate stylesheet" href="x.css">', []],
    [
      "pictures, posters and srcset take media references",
      '<img src="a.png" srcset="a.png 1x, b.svg 2x"><video poster="a.png" src="https://cdn.example.com/v.mp4"></video>',
      { "a.png": media("d"), "b.svg": text("<svg/>") },
      `<img src="halm-media:${"d".repeat(64)}" srcset="halm-media:${"d".repeat(64)} 1x, data:image/svg+xml,${encodeURIComponent("<svg/>")} 2x"><video poster="halm-media:${"d".repeat(64)}" src="https://cdn.example.com/v.mp4"></video>`,
      [],
    ],
    [
      "links to pages become halm-page: links",
      '<a href="about.html#team">A</a><a href="index.html">Home</a><a href="missing.html">M</a><a href="https://example.com">W</a>',
      { "about.html": text("<p>about</p>") },
      '<a href="halm-page:about.html">A</a><a href="halm-page:">Home</a><a href="missing.html">M</a><a href="https://example.com">W</a>',
      ["missing.html (from index.html): no such page"],
    ],
  ])("%s", (_n, html, files, want, unresolved) => {
    const out = composeSite(html, files as SiteFiles);
    expect(out.html).toEqual(want);
    expect(out.unresolved).toEqual(unresolved);
  });

  it("shows another page of the site, resolving from its own folder; the entry by name or by default", () => {
    const files: SiteFiles = { "docs/p.html": text('<a href="../index.html">back</a><img src="pic.png">'), "docs/pic.png": media("e") };
    const out = composeSite("<p>entry</p>", files, { page: "docs/p.html" });
    expect(out.page).toBe("docs/p.html");
    expect(out.html).toBe(`<a href="halm-page:">back</a><img src="halm-media:${"e".repeat(64)}">`);
    expect(composeSite("<p>entry</p>", files, { page: "nope.html" }).html).toBe("<p>entry</p>");
    expect(composeSite('<a href="start.html">self</a>', {}, { entryName: "start.html" }).html).toBe('<a href="halm-page:">self</a>');
  });
});
