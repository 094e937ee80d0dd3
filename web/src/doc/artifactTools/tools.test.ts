import { afterEach, beforeEach, describe, expect, it } from "vitest";

import type { LandingRecord, RunContext } from "../../agent/runContext";
import type { DocRunHost } from "../tools/env";

import { normalizeArtifact } from "../../artifacts/regions";
import { takeText, type ArtifactContent } from "../../artifacts/pages/content";
import { artifactToolTable, resetArtifactEditCount, type ArtifactToolEnv } from "./tools";
import { _setArtifactToolEnv } from "./tools.test-support";
import { joinContinuation, rewindCut, runLane, type LaneModel } from "./lane";

const DOC = `<!doctype html><html><head><title>Report</title></head><body>
<section><h2>Revenue</h2><p>Revenue grew twelve percent across all stores.</p><p>Total 42</p></section>
<section><h2>Costs</h2><p>Costs fell slightly this quarter in every store.</p><p>Total 42</p></section>
</body></html>`;

interface Page {
  id: string;
  title: string;
  canvasType: string;
  content: ArtifactContent;
}

let pages: Page[];
let writes: number;
let model: LaneModel | null;
let stored: Record<string, string>;
let blobStore: boolean;
let overlayPage: string | null;
let imageModel: { generate(prompt: string): Promise<string> } | null;
function fakeEnv(): ArtifactToolEnv {
  return {
    hasBlobStore: () => blobStore,
    imageModel: () => imageModel,
    storeMedia: async (hash, b64) => {
      if (b64 === "") throw new Error("disk full");
      stored[hash] = b64;
    },
    readLocal: async (path) => {
      if (path.endsWith("missing.png")) throw new Error("no such file");
      return "iVBORw0KGgo=";
    },
    pages: () => pages,
    current: () => "a1",
    overlay: () => overlayPage,
    write: (id, content) => {
      const p = pages.find((x) => x.id === id)!;
      p.content = content;
      writes++;
      return "landed";
    },
    model: () => model,
    keep: (input) => {
      const id = `a${pages.length + 1}`;
      pages.push({ id, title: input.title, canvasType: "artifact", content: { kind: "html-artifact", html: input.html, digest: input.addressing?.digest, regions: input.addressing?.regions, plan: input.plan, files: input.files } });
      return { ok: true, packId: id };
    },
    open: () => {},
    verdictAfter: async () => ({ status: "painted", verdict: "It painted: 2 top-level elements in the body, no errors and nothing blocked." }),
  };
}

beforeEach(() => {
  const n = normalizeArtifact(DOC);
  pages = [
    { id: "a1", title: "Report", canvasType: "artifact", content: { kind: "html-artifact", html: n.html, digest: n.digest, regions: n.regions } },
    { id: "d1", title: "Notes", canvasType: "doc", content: { type: "doc" } as unknown as ArtifactContent },
  ];
  writes = 0;
  model = null;
  stored = {};
  blobStore = true;
  overlayPage = null;
  imageModel = null;
  _setArtifactToolEnv(fakeEnv());
  resetArtifactEditCount();
});
afterEach(() => _setArtifactToolEnv(null));

const tool = (verb: string) => artifactToolTable().find((t) => t.def.name === `agent_tools_artifact_${verb}_both`)!;
const call = (verb: string, input: Record<string, unknown>, runId = "run-1") => tool(verb).dispatch(input, { runId }) as Promise<string>;

describe("reading", () => {
  it.each([
    ["a page of another kind", { id: "d1" }, '"Notes" (d1) is a doc document, not an artifact. The artifact tools only read and write artifacts. [resolve/not-artifact]'],
    ["nothing", { id: "nope" }, 'No document matches "nope". Pass an artifact\'s id or exact title. [resolve/not-found]'],
  ])("refuses %s", async (_n, input, want) => expect(await call("outline", input)).toBe(want));

  it("outlines, reads a region without its attributes, and finds text with its anchors", async () => {
    expect(await call("outline", { id: "this artifact" })).toBe('Artifact "Report" (doc a1).\n2 regions. Anchor = #id.\n#revenue  section  Revenue\n#costs  section  Costs');
    const region = await call("read", { id: "Report", selector: "#costs" });
    expect(region).toMatch(/^Artifact "Report" \(doc a1\), region #costs \(section, \d+ chars, digest [0-9a-f]{12}\):\n\n<section><h2>Costs<\/h2>/);
    expect(region).not.toContain("data-artifact-region");
    const found = await call("find", { id: "1", query: "total 42" });
    expect(found).toMatch(/^"total 42" in artifact "Report" \(doc a1\) — 2 hits:\n {2}at \d+: …/);
    expect(found.match(/\n {4}#\w+/g)).toEqual(["\n    #revenue", "\n    #costs"]);
  });

  it("addresses a page kept without its regions through the regions its text gives, and stores them on the first edit", async () => {
    pages[0].content = { kind: "html-artifact", html: DOC };
    expect(await call("outline", { id: "a1" })).toBe('Artifact "Report" (doc a1).\n2 regions. Anchor = #id.\n#revenue  section  Revenue\n#costs  section  Costs');
    expect(await call("read", { id: "a1", selector: "#costs" })).toMatch(/^Artifact "Report" \(doc a1\), region #costs \(section, /);
    expect((await call("find", { id: "a1", query: "total 42" })).match(/\n {4}#\w+/g)).toEqual(["\n    #revenue", "\n    #costs"]);
    expect(await call("update", { id: "a1", selector: "#costs", new_str: "<section><h2>Costs</h2><p>Costs are flat.</p></section>" })).toMatch(/^Edited artifact "Report" \(doc a1\), region #costs/);
    expect(pages[0].content.html).toContain("Costs are flat.");
    expect(pages[0].content.html).toContain("Revenue grew twelve percent");
    expect(pages[0].content.regions!.records.map((r) => r.id)).toEqual(["revenue", "costs"]);
  });
});

describe("anchored edits", () => {
  it("refuses an old_str found twice, naming its regions, and writes nothing", async () => {
    expect(await call("update", { id: "a1", old_str: "Total 42", new_str: "Total 43" })).toBe(
      '"Total 42…" occurs 2 times in this artifact, so an edit anchored on it could land in 2 places. Add surrounding text to make it unique, or use a selector. Candidates: #revenue, #costs. [edit/ambiguous]',
    );
    expect(writes).toBe(0);
  });

  it("replaces a region, keeps the ids and the prior version as a take", async () => {
    const before = pages[0].content.html;
    const out = await call("update", { id: "a1", selector: "#costs", new_str: "<section><h2>Costs</h2><p>Costs are flat.</p></section>" });
    expect(out).toMatch(/^Edited artifact "Report" \(doc a1\), region #costs — replaced \d+ characters with 55 characters\. It painted/);
    expect(pages[0].content.regions!.records.map((r) => r.id)).toEqual(["revenue", "costs"]);
    expect(takeText(pages[0].content.takes![0])).toBe(before);
  });

  it("lands a batch's first edit, refuses the second and never tries the third", async () => {
    const out = await call("update", {
      id: "a1",
      edits: [
        { old_str: "twelve percent", new_str: "13 percent" },
        { old_str: "not in the document", new_str: "x" },
        { old_str: "fell slightly", new_str: "rose" },
      ],
    });
    expect(out).toMatch(/^1 of 3 edits landed \(#1 replaced 14 chars at #revenue\), then edit 2 was refused, so the rest were not attempted\. Nothing in this artifact matches "not in the document…"/);
    expect(pages[0].content.html).toContain("13 percent");
    expect(pages[0].content.html).toContain("fell slightly");
  });

  it("refuses the fifth separate call in a turn but takes a batch of ten", async () => {
    for (let k = 0; k < 4; k++) expect(await call("update", { id: "a1", old_str: k === 0 ? "twelve" : `v${k - 1}`, new_str: `v${k}` })).toMatch(/^Edited/);
    expect(await call("update", { id: "a1", old_str: "v3", new_str: "v4" })).toMatch(/^That is the fifth separate anchored-edit call on "Report" in this turn\./);
    resetArtifactEditCount("run-1");
    const edits = Array.from({ length: 10 }, (_, k) => ({ old_str: k === 0 ? "v3" : `w${k - 1}`, new_str: `w${k}` }));
    expect(await call("update", { id: "a1", edits })).toMatch(/^Edited artifact "Report" \(doc a1\): #1 replaced 2 chars at #revenue;.*#10 replaced/);
  });

  it("counts only the run's consecutive landings on the page by this tool; another run, another tool or no run at all starts afresh", async () => {
    const edit = (from: string, to: string, runId: string | null = "run-1") => (runId === null ? tool("update").dispatch({ id: "a1", old_str: from, new_str: to }, {}) : call("update", { id: "a1", old_str: from, new_str: to }, runId)) as Promise<string>;
    // Refused calls land nothing, so four edits still land after two of them.
    expect(await edit("not there", "x")).toMatch(/\[edit\/no-match\]$/);
    expect(await edit("not there either", "x")).toMatch(/\[edit\/no-match\]$/);
    for (let k = 0; k < 4; k++) expect(await edit(k === 0 ? "twelve" : `v${k - 1}`, `v${k}`)).toMatch(/^Edited/);
    expect(await edit("v3", "v4")).toMatch(/^That is the fifth separate anchored-edit call on "Report" in this turn\. .* \[commit\/too-many-edits\]$/);
    // Another run's turn counts its own.
    expect(await edit("v3", "v4", "run-2")).toMatch(/^Edited/);
    // An append by the first run breaks its run of edits.
    expect(await call("append", { id: "a1", fragment: "<p>Appendix</p>" })).toMatch(/^Appended/);
    expect(await edit("v4", "v5")).toMatch(/^Edited/);
    // Outside a run there is no turn, so nothing is counted.
    for (let k = 5; k < 11; k++) expect(await edit(`v${k}`, `v${k + 1}`, null)).toMatch(/^Edited/);
    // The turn's end starts the count again.
    for (let k = 11; k < 14; k++) expect(await edit(`v${k}`, `v${k + 1}`)).toMatch(/^Edited/);
    expect(await edit("v14", "v15")).toMatch(/too-many-edits/);
    resetArtifactEditCount("run-1");
    expect(await edit("v14", "v15")).toMatch(/^Edited/);
  });

  it.each([
    [{ selector: "#costs", new_str: "x".repeat(8 * 1024 + 1) }, /^That replacement is 9 KB — too large for an anchored edit \(the limit is 8 KB\)\./],
    [{ selector: "#costs", new_str: "x", expect_digest: "00000000" }, /^Region #costs has changed since you read it \(you expected 00000000…, it is now [0-9a-f]{12}…\)\./],
    [{ old_str: "Costs", new_str: "x", expect_digest: "abcdef12" }, /^"expect_digest" goes with a selector only/],
    [{ selector: "#costs" }, /^This edit carries no new_str\./],
    [{ selector: "#costs", old_str: "Costs", new_str: "x" }, /^Pass exactly one anchor/],
    [{ selector: "section", new_str: "x" }, /^"section" matches 2 regions: #revenue, #costs\./],
  ])("refuses %j", async (edit, want) => {
    expect(await call("update", { id: "a1", ...edit })).toMatch(want);
    expect(writes).toBe(0);
  });

  it("refuses a write that would cut the document, leaving it as it was", async () => {
    const before = pages[0].content.html;
    expect(await call("update", { id: "a1", old_str: "</body></html>", new_str: "</body>" })).toBe("The payload never reaches </html> — it was cut; the prior version stands [commit/normalize]");
    expect(pages[0].content.html).toBe(before);
  });
});

describe("append", () => {
  it.each([
    ["bare CSS", "body { color: red; }", "That reads as bare JavaScript or CSS. Wrap it in a <script> or <style> element and append that. [append/bare-code]"],
    ["bare script", "document.body.append('x')", "That reads as bare JavaScript or CSS. Wrap it in a <script> or <style> element and append that. [append/bare-code]"],
    ["nothing", "  ", "Nothing to append — pass the part to add. [append/no-fragment]"],
  ])("refuses %s", async (_n, fragment, want) => expect(await call("append", { id: "a1", fragment })).toBe(want));

  it("adds a style element before the body end tag", async () => {
    expect(await call("append", { id: "a1", fragment: "<style>body{color:red}</style>" })).toMatch(/^Appended 30 characters to artifact "Report" \(doc a1\) before <\/body>\./);
    expect(pages[0].content.html).toMatch(/<style>body\{color:red\}<\/style>\n<\/body><\/html>$/);
  });
});

/** A scripted model: each call yields the next segment in chunks; a segment that ends is a cut unless it closes the document. */
function scripted(segments: string[]): LaneModel & { requests: string[] } {
  const requests: string[] = [];
  let k = 0;
  return {
    requests,
    complete(req) {
      requests.push(req.messages[req.messages.length - 1].content);
      const seg = segments[k++] ?? "";
      return (async function* () {
        for (let i = 0; i < seg.length; i += 7) yield seg.slice(i, i + 7);
      })();
    },
  };
}

describe("generation lane", () => {
  it.each([
    ["a cut mid-tag continued without the overlap", ["<!doctype html><html><body><p>Hello <str", "<html><body><p>Hello <strong>world</strong></p></body></html>"], "<!doctype html><html><body><p>Hello <strong>world</strong></p></body></html>"],
    ["a cut mid-attribute", ['<!doctype html><html><body><div class="a', '<html><body><div class="a b">x</div></body></html>'], '<!doctype html><html><body><div class="a b">x</div></body></html>'],
    ["a restart", ["<!doctype html><html><body><p>one", "<!doctype html><html><body><p>two</p></body></html>"], "<!doctype html><html><body><p>two</p></body></html>"],
    ["fences stripped", ["```html\n<!doctype html><html><body>x</body></html>\n```"], "<!doctype html><html><body>x</body></html>"],
  ])("%s", async (_n, segs, want) => {
    const r = await runLane(scripted(segs), "sys", "make it");
    expect(r).toMatchObject({ ok: true, html: want, incomplete: false });
  });

  it("rewinds a tail cut inside a script string and anchors the continuation", async () => {
    expect(rewindCut('<script>const a = 1; const s = "unfinished')).toBe("<script>const a = 1;");
    expect(rewindCut("<p>done</p>")).toBe("<p>done</p>");
    expect(joinContinuation("abc <p>Hello world", "Hello world</p>")).toBe("abc <p>Hello world</p>");
    expect(joinContinuation("abc", " def")).toBe("abc def");
    const m = scripted(['<!doctype html><html><body><script>const a = 1; const s = "unfin', ' const s = "finished";</script></body></html>']);
    const r = await runLane(m, "sys", "u");
    expect(r).toMatchObject({ ok: true, html: '<!doctype html><html><body><script>const a = 1; const s = "finished";</script></body></html>' });
    expect(m.requests[1]).toMatch(/cut mid-stream by a ~60-second server limit[\s\S]*const a = 1;$/);
  });

  it("stops after six unfinished segments; a rewrite then leaves the stored version", async () => {
    const segs = ["<!doctype html><html><body><p>a</p>", "<p>b</p>", "<p>c</p>", "<p>d</p>", "<p>e</p>", "<p>f</p>", "<p>never asked</p></body></html>"];
    const m = scripted(segs);
    const r = await runLane(m, "s", "u");
    expect(r).toMatchObject({ ok: true, incomplete: true, segments: 6 });
    expect(m.requests).toHaveLength(6);
    model = scripted(segs);
    const before = pages[0].content.html;
    expect(await call("rewrite", { id: "a1", instruction: "add a chart" })).toBe("The generation was cut short, so this edit would replace the document with a partial one; the prior version stands. [rewrite/cut]");
    expect(pages[0].content.html).toBe(before);
  });

  it.each([
    [[""], "The model returned nothing. Try again, or switch the Intelligent model in Settings → AI."],
    [["Sure! Here is a lovely page about cats."], "The model replied with prose instead of an HTML document. Try again, or say more specifically what the page should show."],
  ])("answers %j", async (segs, error) => expect(await runLane(scripted(segs), "s", "u")).toMatchObject({ ok: false, error }));

  it("creates an artifact titled by its document, and refuses without a model or a request", async () => {
    expect(await call("create", { request: "a chart" })).toBe("Could not create the artifact: No Intelligent model is configured — pick one in Settings → AI, then try again. [create/generation]");
    model = scripted(["<!doctype html><html><head><title> Rain   by month </title></head><body><h2>Rain</h2><p>mm</p></body></html>"]);
    expect(await call("create", { request: "  " })).toBe("Nothing to create — say what the artifact should show. [create/no-request]");
    expect(await call("create", { request: "rain chart" })).toMatch(/^Created artifact "Rain by month" \(doc a3\)\. It painted/);
    expect(pages[2].content.html).toContain('data-artifact-region="rain"');
  });
});

describe("media", () => {
  it("holds a picture, stores it with the edit that places it, and notes references with no bytes", async () => {
    const out = await call("media", { id: "a1", bytes: "data:image/png;base64,iVBORw0KGgo=", mime: "image/png" });
    const ref = /halm-media:([0-9a-f]{64})/.exec(out)![1];
    expect(out).toMatch(/^Stored 8 bytes \(image\/png\) for "Report" as halm-media:[0-9a-f]{64}\./);
    expect(stored).toEqual({});
    const other = "c".repeat(64);
    const edit = await call("append", { id: "a1", fragment: `<img src="halm-media:${ref}" alt="logo"><img src="halm-media:${other}" alt="x">` });
    expect(stored[ref]).toBe("iVBORw0KGgo=");
    expect(pages[0].content.mediaRefs![ref]).toEqual({ mime: "image/png", bytes: 8 });
    expect(edit).toContain(`NOTE: 1 image reference(s) (cccccccccccc) was placed but no bytes for it were handed over in this session`);
  });

  it.each([
    [{ path: "/home/me/a.png", bytes: "AAAA" }, 'Pass exactly one of "path" (a file in a folder you were granted) or "bytes" (base64, with "mime").'],
    [{ bytes: "AAAA" }, 'Pass "mime" with "bytes" (for example image/png).'],
    [{ bytes: "not base64!", mime: "image/png" }, "That is not readable as base64 — nothing was stored. Send the picture's bytes as base64 text."],
    [{ path: "/home/me/missing.png" }, "That is not readable as a file — nothing was stored. no such file"],
  ])("refuses %j", async (input, want) => expect(await call("media", { id: "a1", ...input })).toBe(want));

  it("reads a granted file's type from its name, and refuses where there is no media store", async () => {
    expect(await call("media", { id: "a1", path: "/home/me/photo.JPG" })).toMatch(/^Stored 8 bytes \(image\/jpeg\)/);
    blobStore = false;
    expect(await call("media", { id: "a1", path: "/home/me/photo.jpg" })).toMatch(/^This build has no media store/);
  });
});

describe("plans and site files", () => {
  it.each([
    [[], "The plan was not recorded. A plan needs at least one file. [plan/invalid]"],
    [[{ path: "index.html", purpose: "x" }], 'The plan was not recorded. File 1: "index.html" is the entry document — the shell is built for you; plan the other files. [plan/invalid]'],
    [[{ path: "a/../b.js", purpose: "x" }], 'The plan was not recorded. File 1: traversal segment "..". [plan/invalid]'],
    [[{ path: "logo.png", purpose: "x" }], 'The plan was not recorded. File 1: "logo.png" is not a text file (html, css, js, mjs, json, svg, txt, md, xml or csv). [plan/invalid]'],
    [[{ path: "a.css", purpose: "x" }, { path: "a.css", purpose: "y" }], 'The plan was not recorded. File 2: "a.css" is listed twice. [plan/invalid]'],
    [[{ path: "a.css", purpose: "" }], 'The plan was not recorded. File 1: "a.css" needs a purpose (one line). [plan/invalid]'],
    [Array.from({ length: 25 }, (_, k) => ({ path: `f${k}.js`, purpose: "x" })), "The plan was not recorded. A plan holds at most 24 files; this one has 25. [plan/invalid]"],
  ])("refuses plan %#", async (files, want) => expect(await call("plan", { title: "Site", files })).toBe(want));

  it("starts a project from a shell, then writes, edits and deletes planned files, shown in the outline", async () => {
    const out = await call("plan", {
      title: "Field <notes>",
      files: [
        { path: "css/site.css", purpose: "Layout and colours" },
        { path: "app.mjs", purpose: "Renders the notes", provides: "render()" },
      ],
      contracts: "app.mjs reads window.NOTES",
    });
    expect(out).toMatch(/^Started "Field <notes>" \(doc a3\) with a shell and a plan of 2 file\(s\)\./);
    const shell = pages[2].content.html;
    expect(shell).toContain("<title>Field &lt;notes&gt;</title><link rel=\"stylesheet\" href=\"css/site.css\">");
    expect(shell).toContain('<script type="module" src="app.mjs"></script>');
    expect(shell).toContain("<p>Building — the shell renders first; styles, data and behaviour arrive as each file lands.</p>");
    expect(await call("rewrite", { id: "a3", file: "css/site.css", content: "main{margin:0}" })).toMatch(/^Wrote "css\/site.css" \(14 chars\) in "Field <notes>" \(doc a3\)\./);
    expect(await call("rewrite", { id: "a3", file: "css/site.css", content: "main{margin:0}" })).toBe('"css/site.css" in "Field <notes>" (doc a3) is unchanged — nothing was written.');
    expect(await call("update", { id: "a3", file: "css/site.css", old_str: "margin:0", new_str: "margin:1em" })).toMatch(/^Wrote "css\/site.css"/);
    expect(await call("outline", { id: "a3" })).toContain(
      "BUILD PLAN (files in build order; the entry document is the shell):\n  1. css/site.css — Layout and colours [written, 16 chars]\n  2. app.mjs — Renders the notes [NOT WRITTEN YET] provides: render()\nCONTRACTS: app.mjs reads window.NOTES",
    );
    expect(await call("rewrite", { id: "a3", file: "css/site.css", delete: true, content: "x" })).toBe('With "file", pass exactly one of "content" or "delete": true.');
    expect(await call("rewrite", { id: "a3", file: "index.html", content: "x" })).toMatch(/^"index.html" is the entry document/);
    expect(await call("rewrite", { id: "a3", file: "css/site.css", delete: true })).toMatch(/^Deleted "css\/site.css" from "Field <notes>"/);
    expect(pages[2].content.fileTakes!.map((t) => [t.file, takeText(t)])).toEqual([["css/site.css", "main{margin:1em}"], ["css/site.css", "main{margin:0}"]]);
  });
});

describe("generated pictures", () => {
  const PNG = "data:image/png;base64,iVBORw0KGgo=";
  it.each([
    [null, { subject: "a lighthouse" }, "No image model is configured, so nothing was generated. Set one up in Settings → Models."],
    [async () => PNG, { subject: " " }, "Nothing to draw — say what the picture should show."],
    [async () => { throw new Error("quota exceeded"); }, { subject: "x" }, "The image could not be generated: quota exceeded. Nothing was placed."],
    [async () => "https://img.example.com/x.png", { subject: "x" }, "The image model returned something that is not a data: URL — nothing was stored."],
  ])("refuses %#", async (gen, input, want) => {
    imageModel = gen ? { generate: gen as (p: string) => Promise<string> } : null;
    expect(await call("generate_image", { id: "a1", ...input })).toBe(want);
    expect(writes).toBe(0);
  });

  it("places the picture after the named region and stores its bytes; an unknown region leaves it stored but unplaced", async () => {
    imageModel = { generate: async () => PNG };
    const out = await call("generate_image", { id: "a1", subject: "a lighthouse", after: "#revenue" });
    const hash = /halm-media:([0-9a-f]{64})/.exec(out)![1];
    expect(out).toMatch(/^Placed a generated picture of "a lighthouse" in "Report" \(doc a1\)/);
    expect(pages[0].content.html).toMatch(new RegExp(`</section><img data-artifact-region="a-lighthouse" src="halm-media:${hash}" alt="a lighthouse">\\s*<section data-artifact-region="costs"`));
    expect(stored[hash]).toBe("iVBORw0KGgo=");
    const before = pages[0].content.html;
    expect(await call("generate_image", { id: "a1", subject: "x", after: "#nope" })).toMatch(/^The picture was generated and stored as halm-media:[0-9a-f]{64}, but not placed: "#nope" matches no region/);
    expect(pages[0].content.html).toBe(before);
  });
});

describe("site notes", () => {
  it("lists the entry's references that resolve to no file after a write", async () => {
    pages[0].content = { ...pages[0].content, files: { "a.css": { kind: "text", text: "p{}" } } };
    const out = await call("append", { id: "a1", fragment: '<link rel="stylesheet" href="gone.css"><script src="a.css"></script>' });
    expect(out).toContain(" 1 reference(s) resolve to no file: gone.css (from index.html): no such stylesheet.");
  });
});

describe("inside an agent run", () => {
  // The store's writer lands through the run's context when it is given one.
  beforeEach(() => {
    const base = fakeEnv();
    _setArtifactToolEnv({
      ...base,
      write: (id, content, runId, ctx) => {
        const v = ctx ? ctx.land(id, content, { parent: ctx.lastRead(id) ?? "none", lease: ctx.lease }) : "landed";
        return v === "landed" ? base.write(id, content, runId) : v;
      },
      keep: async (input, runId, land) => {
        const v = land ? await land(`a${pages.length + 1}`, { kind: "html-artifact", html: input.html }) : "landed";
        if (v !== "landed") return { ok: false, error: typeof v === "object" ? v.refused : v };
        return base.keep(input, runId);
      },
    });
  });

  // A run host that logs what the tools tell it, and lands (or refuses) as told.
  const runHost = (o: { refuse?: string; verdict?: "landed" | "stale-parent"; binding?: { pageId: string; kind: string; label: string } } = {}) => {
    const log: string[] = [];
    const records: LandingRecord[] = [];
    const reads = new Map<string, number>();
    const host: DocRunHost = {
      runId: "run-9",
      binding: () => o.binding,
      noteRead: (id) => {
        log.push(`read ${id}`);
        reads.set(id, 7);
      },
      rebind: (id) => log.push(`bind ${id}`),
      forWrite: async (id): Promise<RunContext | { refused: string }> => {
        log.push(`prepare ${id}`);
        if (o.refuse) return { refused: o.refuse };
        return {
          runId: "run-9",
          stagedChange: () => null,
          lastRead: (p) => reads.get(p),
          land: (p, _content, opts) => {
            log.push(`land ${p} parent=${opts.parent}${opts.created ? " created" : ""}`);
            return o.verdict ?? "landed";
          },
          record: (l) => records.push(l),
          acts: () => 1,
          replacedWhole: new Set(),
        };
      },
    };
    const run = (verb: string, input: Record<string, unknown>) => tool(verb).dispatch(input, { runId: "run-9", doc: host } as never) as Promise<string>;
    return { log, records, run };
  };

  it("reads \"this\" as the run's artifact, else the topmost overlay's, else the one on screen, and refuses it for a run bound to another kind", async () => {
    pages.push({ id: "a2", title: "Tides", canvasType: "artifact", content: { kind: "html-artifact", html: "<!doctype html><html><body><p>x</p></body></html>" } });
    expect(await runHost().run("read", { id: "this" })).toMatch(/^Artifact "Report" \(doc a1\)/);
    overlayPage = "a2";
    expect(await runHost().run("read", { id: "current artifact" })).toMatch(/^Artifact "Tides" \(doc a2\)/);
    expect(await runHost({ binding: { pageId: "a1", kind: "artifact", label: "Report" } }).run("read", { id: "this" })).toMatch(/^Artifact "Report" \(doc a1\)/);
    expect(await runHost({ binding: { pageId: "d1", kind: "doc", label: "Notes" } }).run("read", { id: "this" })).toBe(
      'This run is bound to "Notes" (d1), a doc page, so "this" names no artifact. Pass an artifact\'s id or exact title. [resolve/bound-elsewhere]',
    );
  });

  it("records its reads and lands an edit through the run, based on what it read", async () => {
    const h = runHost();
    await h.run("outline", { id: "a1" });
    const out = await h.run("update", { id: "a1", selector: "#costs", new_str: "<section><h2>Costs</h2><p>Flat.</p></section>" });
    expect(out).toMatch(/^Edited artifact "Report" \(doc a1\), region #costs/);
    expect(h.log).toEqual(["read a1", "read a1", "prepare a1", "land a1 parent=7", "read a1"]);
    expect(h.records.map((r) => [r.pageId, r.tool, r.op])).toEqual([["a1", "agent_tools_artifact_update_both", "edit"]]);
  });

  it.each([
    ["a refusal of the run", { refuse: "(waiting for the user to confirm a change)" }, "(waiting for the user to confirm a change)"],
    ["a stale base", { verdict: "stale-parent" as const }, "the artifact changed since this run last read it"],
  ])("writes nothing and records nothing on %s", async (_n, o, said) => {
    const h = runHost(o);
    const before = pages[0].content.html;
    const out = await h.run("append", { id: "a1", fragment: "<p>More</p>" });
    expect(out).toContain(said);
    expect(out).toContain("the prior version stands");
    expect(pages[0].content.html).toBe(before);
    expect(h.records).toEqual([]);
  });

  it("lands a create through the run and binds the run to the new artifact", async () => {
    const h = runHost();
    model = scripted([DOC.replace("Report", "Forecast")]);
    const out = await h.run("create", { request: "a forecast" });
    expect(out).toMatch(/^Created artifact "Forecast" \(doc a3\)/);
    expect(h.log).toEqual(["prepare a3", "land a3 parent=none created", "read a3", "bind a3"]);
    expect(h.records.map((r) => [r.pageId, r.op])).toEqual([["a3", "create"]]);
  });

  it("a refused create keeps no page and leaves the run unbound", async () => {
    const h = runHost({ refuse: "(refused: the run may not create pages)" });
    model = scripted([DOC]);
    expect(await h.run("create", { request: "a forecast" })).toBe("Could not create the artifact: (refused: the run may not create pages) [create/keep]");
    expect(pages.map((p) => p.id)).toEqual(["a1", "d1"]);
    expect(h.log).toEqual(["prepare a3"]);
  });
});

describe("site import", () => {
  const zipOf = async (files: Record<string, string | Uint8Array>) => {
    const JSZip = (await import("jszip")).default;
    const zip = new JSZip();
    for (const [name, data] of Object.entries(files)) zip.file(name, data);
    return zip.generateAsync({ type: "base64" });
  };
  const entry = "<!doctype html><html><head><title>Tide site</title></head><body><h1>Tides</h1></body></html>";

  it("imports a site of text files where there is no media store, and refuses one with a picture", async () => {
    blobStore = false;
    const text = await zipOf({ "site/index.html": entry, "site/app.css": "h1{color:navy}" });
    _setArtifactToolEnv({ ...fakeEnv(), readLocal: async () => text });
    expect(await call("import_site", { path: "/home/me/site.zip" })).toMatch(/^Imported "Tide site" \(doc a3\): the entry page plus 1 file\(s\)\./);
    expect(pages[2].content.files).toEqual({ "app.css": { kind: "text", text: "h1{color:navy}" } });
    const pictured = await zipOf({ "index.html": entry, "logo.png": new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]) });
    _setArtifactToolEnv({ ...fakeEnv(), readLocal: async () => pictured });
    expect(await call("import_site", { path: "/home/me/b.zip" })).toBe(
      "Not imported — this build has no media store for the site's 1 picture or other binary file(s); a site of text files alone imports here. [import/no-media-store]",
    );
    expect(pages).toHaveLength(3);
  });
});
