import { beforeEach, describe, expect, it } from "vitest";
import {
  importBytes, importFile, importBytesToMarkdown, ImportError, lossDigest, lossLines, proseBeyondReport, markdownToDoc, extensionOf, baseNameOf,
  importOutcomeMessage, _resetPandocCacheForTests, type ImporterDeps,
} from ".";
import type { LossEntry } from "../export/book";

const enc = (s: string) => new TextEncoder().encode(s);
const L = (featureId: string, action: LossEntry["action"], detail = featureId): LossEntry => ({ featureId, action, detail });

interface Calls {
  pandoc: string[];
  engines: string[];
  reads: number;
}
function deps(over: Partial<ImporterDeps> & { pandoc?: boolean } = {}): ImporterDeps & { calls: Calls } {
  const calls: Calls = { pandoc: [], engines: [], reads: 0 };
  let t = 0;
  return {
    calls,
    now: () => (t += 1),
    pandocStatus: async () => ({ available: over.pandoc ?? false, version: over.pandoc ? "3.1" : null }),
    pandocImportBytes: async (_b64, ext) => {
      calls.pandoc.push(ext);
      return "# From pandoc\n\ntext";
    },
    importThrough: async (module) => {
      calls.engines.push(module);
      throw new Error(`${module} unavailable`);
    },
    stat: async () => ({ size: 10 }),
    readBase64: async () => {
      calls.reads++;
      return btoa("# Hi\n\nthere");
    },
    scopeRoots: () => ["/home/u/Documents"],
    ...over,
  };
}

beforeEach(() => _resetPandocCacheForTests());

async function importError(p: Promise<unknown>): Promise<ImportError> {
  const e = await p.then(() => null, (x) => x);
  expect(e).toBeInstanceOf(ImportError);
  return e as ImportError;
}

describe("names", () => {
  it.each([
    ["C:\\docs\\Report.Final.DOCX", "docx", "Report.Final"],
    ["/a/b/.hidden", "", ".hidden"],
    ["noext", "", "noext"],
    ["/a/b/", "", "Imported document"],
  ])("%j → ext %j, base %j", (name, ext, base) => {
    expect(extensionOf(name)).toBe(ext);
    expect(baseNameOf(name)).toBe(base);
  });
});

describe("front matter", () => {
  it("keeps the title and names the dropped keys", () => {
    const r = markdownToDoc("---\ntitle: Plan\ntags: [a, b]\n---\n# Body\n");
    expect(r.title).toBe("Plan");
    expect(r.warnings).toEqual(["Front matter: kept the title, dropped 1 other key (tags)."]);
    expect(r.content.content?.[0].type).toBe("heading");
  });

  it.each([
    ["a blank second line", "---\n\ntitle: x\n---\nbody"],
    ["YAML that is not a mapping", "---\n- a\n- b\n---\nbody"],
    ["broken YAML", "---\ntitle: [\n---\nbody"],
    ["no closing line", "---\ntitle: x\nbody"],
  ])("reads %s as ordinary text", (_n, text) => {
    const r = markdownToDoc(text);
    expect(r.title).toBeUndefined();
    expect(r.warnings).toEqual([]);
  });

  it("refuses YAML's custom tags instead of building them", () => {
    const r = markdownToDoc("---\ntitle: !!js/function 'function(){}'\n---\nx");
    expect(r.title).toBeUndefined();
  });

  it("drops an unusable title with the other keys, sorted", () => {
    expect(markdownToDoc("---\nzeta: 1\ntitle: 5\nalpha: 2\n---\nx").warnings).toEqual(["Front matter: kept the title, dropped 3 other keys (alpha, title, zeta)."]);
  });
});

describe("reader choice", () => {
  it("refuses a file over 50 MB before reading it", async () => {
    const e = await importError(importBytes(new Uint8Array(52428801), "a.md", deps()));
    expect([e.code, e.message]).toEqual(["TOO_LARGE", "This file is too large to import (max 50MB)."]);
  });

  it("reads Markdown natively without pandoc, and fails on an empty file", async () => {
    const r = await importBytes(enc("# Title\n\nBody *x*"), "notes.md", deps());
    expect([r.via, r.title]).toEqual(["native-markdown", "Title"]);
    const e = await importError(importBytes(enc("\n\n"), "e.txt", deps()));
    expect([e.code, e.message]).toEqual(["EMPTY_RESULT", "This file is empty."]);
  });

  it("falls back to the native reader when pandoc fails on a .txt", async () => {
    const d = deps({ pandoc: true, pandocImportBytes: async () => Promise.reject(new Error("boom")) });
    const r = await importBytes(enc("plain words"), "a.txt", d);
    expect(r.via).toBe("native-markdown");
  });

  it("uses pandoc for text files when it is there, with the file's own front-matter title first", async () => {
    const d = deps({ pandoc: true });
    const r = await importBytes(enc("---\ntitle: Own\nx: 1\n---\nbody"), "a.md", d);
    expect([r.via, r.title, r.rawMarkdown]).toEqual(["pandoc", "Own", "# From pandoc\n\ntext"]);
    expect(r.warnings[0]).toBe("Front matter: kept the title, dropped 1 other key (x).");
  });

  it.each([
    ["a .odt without pandoc", "a.odt", "FORMAT_UNSUPPORTED", "Importing .odt files needs Pandoc"],
    ["a name without an extension", "README", "FORMAT_UNSUPPORTED", "Importing .this files needs Pandoc"],
  ])("refuses %s", async (_n, name, code, start) => {
    const e = await importError(importBytes(enc("x"), name, deps()));
    expect(e.code).toBe(code);
    expect(e.message.startsWith(start)).toBe(true);
  });

  it("tries pandoc after the Word reader fails, and raises the Word error when pandoc fails too", async () => {
    const ok = deps({ pandoc: true });
    expect((await importBytes(enc("PK.."), "a.docx", ok)).via).toBe("pandoc");
    expect(ok.calls.engines).toEqual(["docx-import"]);
    const bad = deps({ pandoc: true, pandocImportBytes: async () => Promise.reject(new Error("no")) });
    await expect(importBytes(enc("PK.."), "a.docx", bad)).rejects.toThrow("docx-import unavailable");
    _resetPandocCacheForTests();
    await expect(importBytes(enc("PK.."), "a.docx", deps())).rejects.toThrow("docx-import unavailable");
  });

  it("refuses a Word package over the inflation budget without handing it to pandoc", async () => {
    const d = deps({ pandoc: true, importThrough: async () => Promise.reject(Object.assign(new Error("This file exceeds the 300 MB import limit once decompressed"), { name: "DocxBudgetError" })) });
    const e = await importError(importBytes(enc("PK"), "bomb.docx", d));
    expect([e.code, e.message]).toEqual(["TOO_LARGE", "This file exceeds the 300 MB import limit once decompressed"]);
    expect(d.calls.pandoc).toEqual([]);
  });

  it("lands a Word result with its losses, chrome and the base name for a default title", async () => {
    const loss = [L("docx.import.charts", "dropped", "A chart was left out.")];
    const d = deps({
      importThrough: async () => ({ model: { content: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "x", marks: [{ type: "link", attrs: { href: "javascript:alert(1)" } }] }] }] }, title: "Imported document", chrome: { header: "H" } }, loss, warnings: ["A chart was left out."] }),
    });
    const r = await importBytes(enc("PK"), "/x/Quarterly.docx", d);
    expect([r.via, r.title, r.chrome, r.loss]).toEqual(["native-docx", "Quarterly", { header: "H" }, loss]);
    // Imported links pass the scheme rule.
    expect(r.content.content![0].content![0].marks![0].attrs!.href).toBe("");
  });

  it.each([
    ["a page-limit error", Object.assign(new Error("This PDF has 2001 pages, over the 2000-page import limit. Split it and import the part you need."), { name: "PdfTooManyPagesError" }), "TOO_LARGE", "This PDF has 2001 pages"],
    ["any other failure", new Error("bad xref"), "READ_FAILED", "Could not read this PDF (it may be encrypted or corrupted): bad xref"],
  ])("maps %s of the PDF engine", async (_n, err, code, start) => {
    const e = await importError(importBytes(enc("%PDF"), "a.pdf", deps({ importThrough: async () => Promise.reject(err) })));
    expect(e.code).toBe(code);
    expect(e.message.startsWith(start)).toBe(true);
  });

  it("refuses a scanned PDF", async () => {
    const e = await importError(importBytes(enc("%PDF"), "a.pdf", deps({ importThrough: async () => ({ model: { text: "ab", likelyScanned: true }, loss: [], warnings: [] }) })));
    expect(e.code).toBe("EMPTY_RESULT");
  });
});

describe("importFile", () => {
  it("reads nothing when the stat fails, and says why", async () => {
    const d = deps({ stat: async () => Promise.reject(new Error("permission denied")) });
    const e = await importError(importFile("/home/u/a.md", d));
    expect([e.code, e.message]).toEqual(["READ_FAILED", `Could not read "/home/u/a.md": permission denied`]);
    expect(d.calls.reads).toBe(0);
  });

  it.each([
    ["a stat over the cap", { stat: async () => ({ size: 52428801 }) }, "TOO_LARGE", `"/home/u/a.md" is too large to import (max 50MB).`],
    ["a read outside the granted folders", { readBase64: async () => Promise.reject(new Error("path is outside the scope roots")) }, "READ_FAILED", `"/home/u/a.md" is outside your granted folders, so it can't be imported. Add its folder in the Files section (or move the file into a granted folder) and try again.`],
    ["a file that grew past the cap after its stat", { readBase64: async () => "A".repeat(70000000) }, "TOO_LARGE", `"/home/u/a.md" is too large to import (max 50MB).`],
  ])("refuses %s", async (_n, over, code, message) => {
    const e = await importError(importFile("file:///home/u/a.md", deps(over as Partial<ImporterDeps>)));
    expect([e.code, e.message]).toEqual([code, message]);
  });

  it("refuses an empty path and imports a good one", async () => {
    expect((await importError(importFile("  ", deps()))).message).toBe("No file path given.");
    const r = await importFile(" file:///home/u/a.md ", deps());
    expect(r.title).toBe("Hi");
  });
});

describe("to Markdown", () => {
  it("escapes what the native reader imported so it reads back as text", async () => {
    const r = await importBytesToMarkdown(enc("1986\\. A year"), "a.md", deps());
    expect(r.markdown).toBe("1986\\. A year");
  });
  it("takes pandoc's text for Word files first, with a title from its first line", async () => {
    const d = deps({ pandoc: true, pandocImportBytes: async () => "## **Big** `Title`\n\nx" });
    expect(await importBytesToMarkdown(enc("PK"), "a.docx", d)).toEqual({ markdown: "## **Big** `Title`\n\nx", title: "Big Title", via: "pandoc", warnings: [] });
  });
});

describe("loss digest", () => {
  it("puts dropped labels first and counts the rest", () => {
    const loss = [L("docx.import.a.one", "degraded"), L("docx.import.b", "dropped"), L("docx.import.c", "degraded")];
    expect(lossDigest(loss, 200)).toBe("3 kinds of content were not carried in full: b, a.one, c.");
    expect(lossDigest(loss, 66)).toBe("3 kinds of content were not carried in full: b, a.one, c.");
    expect(lossDigest(loss, 65)).toBe("3 kinds of content were not carried in full: b, and 2 more.");
    expect(lossDigest([L("x.y", "dropped")], 64)).toBe("1 kind of content was not carried in full: x.y.");
    expect(lossDigest([], 64)).toBe("");
    expect(lossLines(loss)[0]).toBe("b (dropped): docx.import.b");
  });

  it("refuses a budget it cannot honour", () => {
    expect(() => lossDigest([], 63)).toThrow(
      "lossDigest: budget 63 is below MIN_DIGEST_BUDGET (64) — a bound this function cannot honour must be refused, not silently exceeded",
    );
  });

  it("writes only the head when no label fits", () => {
    const long = L(`a.b.${"x".repeat(80)}`, "dropped");
    expect(lossDigest([long], 64)).toBe("1 kind of content was not carried in full.");
  });

  it("keeps warnings that say more than the losses", () => {
    const loss = [L("a.b.c", "dropped", "Told already.")];
    expect(proseBeyondReport(["Told already.", "New one.", "Another."], loss, 200)).toBe("New one. Another.");
    expect(proseBeyondReport(["Told already.", "New one.", "Another.", "Third."], loss, 20)).toBe("New one. (+2 more)");
    expect(proseBeyondReport(["A long note that does not fit."], [], 10)).toBe("1 further note did not fit here.");
    expect(proseBeyondReport(["Told already."], loss, 200)).toBe("");
  });
});

describe("outcome notice", () => {
  const landed = { landed: true, verdict: "landed" as const, pageId: "p" };
  it.each([
    ["nothing lost", [], [], { message: `Imported "a.md" as a new page.`, durationMs: 2500, partial: false }],
    ["warnings only", ["W1.", "W2."], [], { message: `Imported "a.md", but some content could not be brought over: W1. W2.`, durationMs: 8000, partial: true }],
    ["loss and prose", ["Extra."], [L("d.i.charts", "dropped", "x")], { message: `Imported "a.md" — Extra. 1 kind of content was not carried in full: charts.`, durationMs: 8000, partial: true }],
    ["loss only", ["x"], [L("d.i.charts", "dropped", "x")], { message: `Imported "a.md" — 1 kind of content was not carried in full: charts.`, durationMs: 8000, partial: true }],
  ])("%s", (_n, warnings, loss, want) => expect(importOutcomeMessage("a.md", warnings as string[], loss as LossEntry[], landed)).toEqual({ ...want, landed: true }));

  it("repeats the landing's refusal", () => {
    expect(importOutcomeMessage("a.md", [], [], { landed: false, verdict: "blocked", message: "No." })).toEqual({ message: "No.", durationMs: 6000, partial: false, landed: false });
  });
});
