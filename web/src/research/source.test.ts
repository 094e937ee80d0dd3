import { describe, expect, it } from "vitest";
import { anchorHeadings, changedSections, documentParts, extractPieces, mapPieces, patchSection, placeAnchor, retitleSections, sectionContent, splitSource, joinSource, stripAnchors } from "./source";
import { pieceFallbackTitle } from "./source.test-support";

const SOURCE = "# Memo\n\n<!-- halm:section=intro -->\n## Intro\n\nold intro\n\n<!--   halm:section = body   -->\n## Body\n\nold body\n";

describe("anchors", () => {
  it("splits at anchors with white space inside the comment and joins back unchanged", () => {
    expect(splitSource(SOURCE).map((p) => p.id)).toEqual([null, "intro", "body"]);
    expect(joinSource(splitSource(SOURCE))).toBe(SOURCE);
    expect(sectionContent(SOURCE, "body")).toBe("## Body\n\nold body\n");
    expect(sectionContent(SOURCE, "none")).toBeNull();
  });

  it("patches under the anchor, leaves the other sections and keeps a blank line before the next anchor", () => {
    const out = patchSection(SOURCE, "intro", "## Intro\n\nnew text\n\n\n");
    expect(out).toBe("# Memo\n\n<!-- halm:section=intro -->\n## Intro\n\nnew text\n\n<!--   halm:section = body   -->\n## Body\n\nold body\n");
    expect(patchSection(out, "body", "x")).toMatch(/-->\nx\n$/);
  });

  it("names the section whose anchor is missing", () => {
    expect(() => patchSection(SOURCE, "gone", "x")).toThrow('patchSection: section "gone" anchor not found in source.md');
  });

  it.each([
    ["one section's text", SOURCE.replace("old body", "new body"), ["body"]],
    ["only the head", SOURCE.replace("# Memo", "# Memo 2"), []],
    ["an anchor removed", SOURCE.replace("<!--   halm:section = body   -->\n", ""), ["intro", "body"]],
    ["nothing", SOURCE, []],
  ])("changed sections: %s", (_, after, want) => expect(changedSections(SOURCE, after)).toEqual(want));

  it("strips anchors and piece comments, keeping the text", () => {
    expect(stripAnchors(SOURCE + "<!-- halm:artifact=artifacts/c.html -->\n")).not.toMatch(/halm:/);
  });
});

describe("piece embeds", () => {
  it.each([
    ["artifacts/revenue-chart-0a1b2c3d.html", "revenue chart"],
    ["artifacts/revenue_chart.html", "revenue chart"],
    ["artifacts/chart-xyz12345.html", "chart xyz12345"],
  ])("fallback title of %s", (file, title) => expect(pieceFallbackTitle(file)).toBe(title));

  it("takes a piece's title from its image line, else the fallback, and removes both lines", () => {
    const content = "a\n<!-- halm:artifact=artifacts/m-0a1b2c3d.html -->\n![Market map](artifacts/m-0a1b2c3d.png)\nb\n<!-- halm:artifact=artifacts/cost_curve.html -->\nc";
    expect(extractPieces(content)).toEqual({
      text: "a\nb\nc",
      pieces: [
        { file: "artifacts/m-0a1b2c3d.html", title: "Market map" },
        { file: "artifacts/cost_curve.html", title: "cost curve" },
      ],
    });
    // The document shows each piece as a block where it stands, with its snapshot when the source names one.
    expect(documentParts(content)).toEqual([
      { type: "text", text: "a" },
      { type: "projectArtifact", attrs: { file: "artifacts/m-0a1b2c3d.html", png: "artifacts/m-0a1b2c3d.png", title: "Market map" } },
      { type: "text", text: "b" },
      { type: "projectArtifact", attrs: { file: "artifacts/cost_curve.html", png: null, title: "cost curve" } },
      { type: "text", text: "c" },
    ]);
    // A piece written for a section is named without the section's id.
    expect(documentParts("<!-- halm:section=context -->\n## Context\n<!-- halm:artifact=artifacts/context-queue-throughput-0a1b2c3d.html -->")[1]).toEqual({
      type: "projectArtifact",
      attrs: { file: "artifacts/context-queue-throughput-0a1b2c3d.html", png: null, title: "queue throughput" },
    });
  });
});

describe("headings and anchors a re-plan or an import needs", () => {
  it.each([
    ["a heading renamed, the text kept", { intro: "Opening" }, "# Memo\n\n<!-- halm:section=intro -->\n## Opening\n\nold intro\n\n<!--   halm:section = body   -->\n## Body\n\nold body\n", ["intro"]],
    ["the same title changes nothing", { body: "Body" }, SOURCE, []],
    ["a section without its anchor is left alone", { gone: "Gone" }, SOURCE, []],
  ])("retitle: %s", (_, titles, text, changed) => expect(retitleSections(SOURCE, titles)).toEqual({ text, changed }));

  it("retitles a section that has no heading by putting one on top", () => {
    expect(retitleSections("# M\n<!-- halm:section=a -->\nplain text\n", { a: "Alpha" }).text).toBe("# M\n<!-- halm:section=a -->\n## Alpha\n\nplain text\n");
  });

  it("anchors the headings of imported text that name sections, once each, and never inside code", () => {
    const md = "Intro line.\n\n## Risks:\n\nMany.\n\n```\n# Context\n```\n\n# **Context**\n\nWhy.\n\n## Risks\n\nAgain.";
    const { text, anchored } = anchorHeadings(md, [
      { id: "context", title: "Context" },
      { id: "risks", title: "Risks" },
      { id: "options", title: "Options" },
    ]);
    expect(anchored).toEqual(["risks", "context"]);
    expect(text).toBe("Intro line.\n\n<!-- halm:section=risks -->\n## Risks:\n\nMany.\n\n```\n# Context\n```\n\n<!-- halm:section=context -->\n# **Context**\n\nWhy.\n\n## Risks\n\nAgain.");
  });

  it.each([
    ["before the next section that has one", "intro", "# Memo\n\n<!-- halm:section=intro -->\n## Intro\n\nold intro\n\n<!--   halm:section = body   -->\n## Body\n\nold body\n"],
    ["at the end when no later one has", "tail", `${SOURCE.trimEnd()}\n\n<!-- halm:section=tail -->\n## Tail\n`],
  ])("places a missing anchor %s", (_, id, want) => {
    const source = id === "intro" ? "# Memo\n\n<!--   halm:section = body   -->\n## Body\n\nold body\n" : SOURCE;
    const out = placeAnchor(source, id, id === "intro" ? "Intro" : "Tail", ["intro", "body", "tail"]);
    expect(out).toBe(id === "intro" ? "# Memo\n\n<!-- halm:section=intro -->\n## Intro\n\n<!--   halm:section = body   -->\n## Body\n\nold body\n" : want);
    expect(placeAnchor(out, id, "x", ["intro", "body", "tail"])).toBe(out);
  });

  it("maps each piece's lines, its image line with it", () => {
    const text = "a\n<!-- halm:artifact=artifacts/chart-0123abcd.html -->\n![Share](artifacts/chart-0123abcd.png)\nb\n<!-- halm:artifact=artifacts/t_x.html -->\nc";
    expect(mapPieces(text, (p) => `[${p.title}|${p.file}]`)).toBe("a\n[Share|artifacts/chart-0123abcd.html]\nb\n[t x|artifacts/t_x.html]\nc");
  });
});
