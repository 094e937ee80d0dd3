import { describe, expect, it } from "vitest";

import { normalizeArtifact, normalizeForCreate, normalizeForWrite, outline, readArtifactRegions, resolveSelector, searchRegions, sha256Hex, type RegionMap } from "./index";
import { contentVerdict } from "./normalize";

const page = (body: string) => `<!doctype html><html><head><title>t</title></head><body>${body}</body></html>`;
const ids = (r: { regions: RegionMap }) => r.regions.records.map((x) => `${x.kind}:${x.id}`);

describe("detection", () => {
  it.each([
    [
      "an h2 section holds its h3 section until the next h2",
      "<h2>Sales overview</h2><p>one</p><h3>Detail part</h3><p>two</p><h2>Costs</h2><p>three</p>",
      ["section:sales-overview", "section:detail-part", "section:costs"],
    ],
    ["a chart canvas inside a figure is only the figure", '<figure><canvas class="chart"></canvas><figcaption>Revenue by month</figcaption></figure>', ["figure:revenue-by-month"]],
    ["a wrapper of one same-kind region keeps only the outer one", '<section id="outer"><section id="inner"><p>x</p></section></section>', ["section:outer"]],
    ["a sectioning element's leading heading is no region of its own", '<section id="intro"><h2>Intro</h2><p>hello there</p></section>', ["section:intro"]],
    [
      "tables, lists, code and diagrams",
      '<table><tr><td>a</td></tr></table><ul><li>x</li></ul><pre><code>let a</code></pre><div class="mermaid">graph TD; A-->B</div><img alt="" src="x.png">',
      ["table:a", "list:x", "code:let-a", "diagram:graph-td-a-b"],
    ],
    ["empty elements are no regions", "<section></section><table></table><div data-artifact-region='  '>x</div>", []],
  ])("%s", (_n, body, want) => {
    expect(ids(normalizeArtifact(page(body)))).toEqual(want);
  });

  it("writes ids into start tags, converges, and a normalised document takes one pass with nothing written", () => {
    const first = normalizeArtifact(page('<h2>Alpha</h2><p>a</p><table data-artifact-region="old"><tr><td>1</td></tr></table>'));
    expect(first.converged).toBe(true);
    expect(first.passes).toBe(2);
    expect(first.html).toContain('<h2 data-artifact-region="alpha">');
    expect(first.html).toContain('<table data-artifact-region="old">');
    const again = normalizeArtifact(first.html, { prior: first.regions });
    expect(again).toMatchObject({ written: 0, passes: 1, converged: true, html: first.html, digest: first.digest });
    expect(again.regions).toEqual(first.regions);
    expect(first.digest).toBe(sha256Hex(first.html));
    for (const [i, s] of first.spans.entries()) expect(first.regions.records[i].digest).toBe(sha256Hex(first.html.slice(s.start, s.end)));
  });

  it("leaves out regions that run to the end of a cut document", () => {
    const n = normalizeArtifact("<!doctype html><html><body><table><tr><td>1</td></tr></table><section><h2>Half", { truncated: true });
    expect(ids(n)).toEqual(["table:1"]);
  });
});

describe("identity across versions", () => {
  const base = page(
    "<section><h2>Quarterly revenue</h2><p>Revenue grew in every region this quarter with strong retail numbers and steady online growth.</p></section>" +
      "<section><h2>Team</h2><p>Alice and Bob joined the platform group this spring.</p></section>",
  );
  const v1 = normalizeArtifact(base);
  const strip = (h: string) => h.replace(/ data-artifact-region="[^"]*"/g, "");

  it("keeps the id of a section whose heading changed slightly when its text stayed", () => {
    const edited = strip(v1.html).replace("Quarterly revenue", "Quarterly revenue (Q3)");
    const v2 = normalizeArtifact(edited, { prior: v1.regions });
    expect(v2.regions.records.map((r) => r.id)).toEqual(v1.regions.records.map((r) => r.id));
    expect(v2.assigned[0].provenance).toBe("matched");
  });

  it("retires ids that did not survive, never mints them again, and refuses a hint naming a retired id", () => {
    const gone = strip(v1.html).replace(/<section><h2>Team[\s\S]*?<\/section>/, "");
    const v2 = normalizeArtifact(gone, { prior: v1.regions });
    expect(v2.regions.retired).toEqual(["team"]);
    const back = normalizeArtifact(gone.replace("</body>", '<section data-artifact-region="team"><h2>Team</h2><p>Alice and Bob joined the platform group this spring.</p></section></body>'), {
      prior: v2.regions,
    });
    const ids2 = back.regions.records.map((r) => r.id);
    expect(ids2).not.toContain("team");
    expect(ids2[1]).toMatch(/^team-\d+$/);
    expect(back.assigned[1]).toMatchObject({ provenance: "minted", refused: "retired-hint" });
  });

  it("gives two identical cards new ids when their scores tie", () => {
    const card = '<article class="card"><h3>Card</h3><p>Same words in both cards here.</p></article>';
    const one = normalizeArtifact(page(card));
    const two = normalizeArtifact(strip(page(card + card)), { prior: one.regions });
    const got = two.regions.records.map((r) => r.id);
    expect(got).not.toContain(one.regions.records[0].id);
    expect(new Set(got).size).toBe(2);
    expect(two.regions.retired).toEqual([one.regions.records[0].id]);
  });

  it("takes an id by hint when exactly one element names it", () => {
    const moved = strip(v1.html).replace("<section><h2>Team", '<section data-artifact-region="quarterly-revenue"><h2>Team');
    const v2 = normalizeArtifact(moved, { prior: v1.regions });
    expect(v2.assigned[1]).toMatchObject({ id: "quarterly-revenue", provenance: "hint" });
  });
});

describe("acceptance", () => {
  it.each([
    ["", "empty"],
    ["  <p>x</p>", "unterminated"],
    ["<html><body></body></html>", "no-doctype"],
    ["<!-- made by hand --><!DOCTYPE html><html></html>\n", "intact"],
  ])("content verdict of %j is %s", (html, v) => expect(contentVerdict(html)).toBe(v));

  it.each([
    [{ expectedBaseDigest: "0".repeat(64), baseHtml: page("<p>x</p>") }, page("<p>y</p>"), "digest-mismatch", /^the document has changed since this edit was prepared \(expected 000000000000…, found [0-9a-f]{12}…\)$/],
    [{}, "", "empty", /^the payload is empty; the prior version stands$/],
    [{}, page("<p>x</p>").replace("</html>", ""), "unterminated", /^the payload never reaches <\/html> — it was cut; the prior version stands$/],
    [{ baseHtml: page("<p>x</p>") }, "<html><body><p>y</p></body></html>", "no-doctype", /^the payload declares no doctype/],
    [{ cut: true }, page("<p>y</p>"), "cut", /^the generation was cut short/],
  ])("a write is refused: %#", (opts, html, refusal, reason) => {
    const r = normalizeForWrite(html, opts);
    expect(r.ok).toBe(false);
    expect(r.refusal).toBe(refusal);
    expect(r.reason).toMatch(reason);
  });

  it("accepts a doctype-less write onto a doctype-less base, and a base digest that matches", () => {
    const base = "<html><body><p>x</p></body></html>";
    expect(normalizeForWrite("<html><body><p>y</p></body></html>", { baseHtml: base, expectedBaseDigest: sha256Hex(base) }).ok).toBe(true);
  });

  it.each([
    ["nothing", "", { ok: false, outcome: "refused", reason: "the generation produced no bytes" }],
    ["a complete document", page("<h2>A</h2><p>b</p>"), { ok: true, outcome: "committed", reason: "complete document" }],
    ["a cut one", "<!doctype html><html><body><h2>A</h2><p>b</p><section><h2>C</h2><p>half", { ok: true, outcome: "salvaged-partial", reason: "the stream was cut; committing a labelled partial" }],
  ])("creates from %s", (_n, html, want) => {
    const r = normalizeForCreate(html);
    expect(r).toMatchObject(want);
    if (r.outcome === "salvaged-partial") {
      expect(r.normalized!.html).toMatch(/<body><div data-halm-incomplete[^>]*>⚠️ Incomplete — the render couldn't be fully parsed; showing the partial\. Re-run the prompt to retry\.<\/div>/);
      expect(contentVerdict(r.normalized!.html)).toBe("intact");
    }
  });

  it("reads stored regions as fresh, stale or derived", () => {
    const n = normalizeArtifact(page("<h2>A</h2><p>b</p><ul><li>x</li></ul>"));
    const content = { html: n.html, digest: n.digest, regions: n.regions };
    expect(readArtifactRegions({ html: n.html }).verdict).toBe("derived");
    expect(readArtifactRegions(content)).toMatchObject({ verdict: "fresh", detail: "" });
    expect(readArtifactRegions({ ...content, digest: "f".repeat(64) }).detail).toBe(`envelope digest ffffffffffff… != ${n.digest.slice(0, 12)}…`);
    const bare = n.html.replace(/ data-artifact-region="[^"]*"/g, "");
    expect(readArtifactRegions({ ...content, html: bare, digest: n.digest }).detail).toBe("the stored document does not carry 2 region attribute(s): a, x");
    const records = n.regions.records.map((r, i) => (i === 0 ? { ...r, digest: "e".repeat(64) } : r));
    expect(readArtifactRegions({ ...content, regions: { ...n.regions, records } })).toMatchObject({
      verdict: "stale",
      detail: `region "a": digest eeeeeeeeeeee… != ${n.regions.records[0].digest.slice(0, 12)}…`,
    });
    expect(readArtifactRegions({ ...content, regions: { ...n.regions, records: records.slice(1) } }).detail).toBe("1 cached region(s) != 2 derived");
  });
});

describe("outline, search and selectors", () => {
  const doc = normalizeArtifact(
    page(
      '<h2>Revenue by quarter</h2><table><tr><th>Q</th><th>Rev</th><th>Cost</th></tr><tr><td>1</td><td>2</td><td>3</td></tr></table>' +
        '<ul><li>one</li></ul><pre class="language-python">a = 1\nb = 2\n</pre><figure><img src="a.png" alt="Logo"><img src="b.png" alt="Mark"></figure>' +
        '<svg viewBox="0 0 1 1"><rect/><circle/></svg><div class="mermaid">flowchart LR\nA-->B</div><div class="chart" id="sales-chart"><canvas></canvas></div>',
    ),
  );

  it("lists every region with its summary", () => {
    expect(outline(doc.html, doc.regions)).toBe(
      [
        "9 regions. Anchor = #id.",
        "#revenue-by-quarter  section  Revenue by quarter",
        "#q-rev-cost-1-2-3  table  3 cols × 2 rows",
        "#one  list  1 item",
        "#a-1-b-2  code  python, 2 lines",
        "#figure  figure  figure, 2 images",
        "#diagram  diagram  svg, 2 shapes",
        "#flowchart-lr-a-b  diagram  mermaid flowchart, 2 lines",
        "#sales-chart  chart  div chart",
        // A canvas inside a chart (not a figure) is a figure of its own.
        "#figure-2  figure  figure",
      ].join("\n"),
    );
    expect(outline(page("<p>just text</p>"), normalizeArtifact(page("<p>just text</p>")).regions)).toBe(
      "No addressable regions — no sections, tables, lists, figures or diagrams. Read it whole, or rewrite it.",
    );
  });

  it("falls back to top-level regions, then to what fits, within 2048 bytes", () => {
    const many = normalizeArtifact(page(Array.from({ length: 40 }, (_, i) => `<section id="s${i}"><h2>Part ${i}</h2><ul><li>x${i}</li></ul><ul><li>y${i}</li></ul></section>`).join("")));
    const o = outline(many.html, many.regions);
    expect(new TextEncoder().encode(o).length).toBeLessThanOrEqual(2048);
    expect(o.split("\n")[0]).toMatch(/^120 regions, \d+ listed — \d+ nested or over budget, not shown\. Search this artifact to reach them\. Anchor = #id\.$/);
    expect(o).not.toContain("  list  ");
  });

  it.each([
    ["revenue", /^\d of 9 regions match\. Anchor = #id\.\n#revenue-by-quarter {2}section {2}100% {2}id, name/],
    ["the part about the sales chart", /^1 of 9 regions match\. Anchor = #id\.\n#sales-chart {2}chart {2}100% {2}id, name$/],
    ["quart", /#revenue-by-quarter {2}section {2}100%/],
    ["zebra", /^No region of this artifact matches\. 9 regions searched\.$/],
  ])("search %j", (q, want) => expect(searchRegions(doc.html, doc.regions, q)).toMatch(want));

  it.each([
    ["#one", { ok: true, id: "one" }],
    ["table", { ok: true, id: "q-rev-cost-1-2-3" }],
    ["", { ok: false, reason: "an empty selector addresses nothing" }],
    ["[[", { ok: false, reason: '"[[" is not a valid CSS selector' }],
    [
      "ul, table",
      { ok: false, reason: '"ul, table" matches 2 regions: #q-rev-cost-1-2-3, #one. Name one of them and try again — editing a region you did not mean is not recoverable, so this is refused rather than guessed.' },
    ],
    ["body", { ok: false, reason: expect.stringMatching(/^"body" matches 1 element\(s\), none of which is an addressable region\. The addressable regions inside it are #revenue-by-quarter, /) }],
    ["#nope", { ok: false, reason: '"#nope" matches no region of this artifact. Anchors are "#id" — call the outline verb for the list, or the search verb to find one by content.' }],
  ])("selector %j", (sel, want) => {
    const r = resolveSelector(doc.html, doc.regions, sel);
    if (r.ok) expect({ ok: true, id: r.record.id }).toEqual(want);
    else expect(r).toEqual(want);
  });
});
