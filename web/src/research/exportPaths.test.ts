import { describe, expect, it } from "vitest";
import { EXPORT_FORMATS, checkedOutputPath, outputPathFor, outsideFormat } from "./exportPaths";

describe("export paths", () => {
  it.each([
    ["md", "outputs/acme-memo.md"],
    [" PDF ", "outputs/acme-memo.pdf"],
    ["pandoc.docx", "outputs/acme-memo.pandoc.docx"],
  ])("extension %j", (ext, want) => expect(outputPathFor("Acme Memo", ext)).toBe(want));

  it.each(["pdf/../x", "pdf/x", "a..b", ".pdf", "pdf.", "", "p d f", "pdf\\x"])("refuses the extension %j", (ext) => {
    expect(() => outputPathFor("Acme", ext)).toThrow(`export: refusing an unsafe output extension '${ext}'`);
  });

  it.each([
    ["", "it is empty"],
    ["/etc/passwd", "'/etc/passwd' is absolute"],
    ["C:\\x.md", "'C:\\x.md' is absolute"],
    ["outputs/../../x.md", "'outputs/../../x.md' climbs out with '..'"],
    ["outputs\\..\\x.md", "'outputs\\..\\x.md' climbs out with '..'"],
    ["source.md", "'source.md' is not under 'outputs/'"],
  ])("refuses the path %j", (path, why) => {
    expect(() => checkedOutputPath(path)).toThrow(`export: refusing an output path outside the project — ${why}`);
  });

  it("names a past run's export with its label and falls back to 'project' for an empty slug", () => {
    expect(outputPathFor("Acme", "md", "Run 3")).toBe("outputs/acme run-3.md");
    expect(outputPathFor("!!!", "md")).toBe("outputs/project.md");
  });

  it("never sends options that turn the sandbox off or reach the network", () => {
    for (const f of EXPORT_FORMATS) for (const a of f.pandocArgs ?? []) expect(a).not.toMatch(/^--(sandbox|self-contained|embed-resources)/);
  });

  it.each([
    ["pdf", true, "pdf-pandoc", false],
    ["pdf", false, "pdf", true],
    ["docx", false, "docx", false],
  ] as const)("%s from outside the export screen (typst %s)", (asked, typst, format, noted) => {
    const r = outsideFormat(asked, typst);
    expect(r.format).toBe(format);
    expect(r.note !== undefined).toBe(noted);
  });
});
