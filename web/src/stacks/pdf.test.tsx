// The PDF preview: the engine reads a real PDF with the preview's options and
// hands its web links to the overlay; a file without bytes and a failed read
// each say so.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { act } from "react";
import { describe, expect, it } from "vitest";
// Node 20 lacks what the engine expects of a current web view.
import "../doc/import/engines/globalShim";
import { mountEachTest } from "../test/mount";
import { NO_BYTES_HINT, NO_BYTES_TEXT, pageLinks, PdfPreview, pdfSource } from "./PdfPreview";

describe("PDF engine over a real file", () => {
  it("reads the pages and finds the web links where they are drawn, leaving code evaluation off", async () => {
    const dir = mkdtempSync(join(tmpdir(), "stacks-pdf-"));
    try {
      writeFileSync(join(dir, "l.md"), "# Links\n\nSee [the site](https://example.org/a?b=1) and [mail](mailto:a@example.org).\n\n\\newpage\n\nSecond page.\n");
      execFileSync("pandoc", [join(dir, "l.md"), "-o", join(dir, "l.pdf")], { timeout: 120000 });
      // In Node the engine runs its worker in this thread.
      (globalThis as unknown as { pdfjsWorker: unknown }).pdfjsWorker = await import("pdfjs-dist/legacy/build/pdf.worker.mjs");
      const pdfjs = await import("pdfjs-dist/legacy/build/pdf.mjs");
      const source = pdfSource(new Uint8Array(readFileSync(join(dir, "l.pdf"))));
      expect(source.isEvalSupported).toBe(false);
      const task = pdfjs.getDocument(source);
      const doc = await task.promise;
      try {
        expect(doc.numPages).toBe(2);
        const page = await doc.getPage(1);
        const viewport = page.getViewport({ scale: 2 });
        const links = pageLinks(await page.getAnnotations(), ([x1, y1, x2, y2]) => [...viewport.convertToViewportPoint(x1!, y1!), ...viewport.convertToViewportPoint(x2!, y2!)]);
        expect(links.map((l) => l.url)).toEqual(["https://example.org/a?b=1", "mailto:a@example.org"]);
        for (const l of links) {
          expect(l.width).toBeGreaterThan(0);
          expect(l.height).toBeGreaterThan(0);
          expect(l.left + l.width).toBeLessThanOrEqual(viewport.width);
          expect(l.top + l.height).toBeLessThanOrEqual(viewport.height);
        }
      } finally {
        await task.destroy();
      }
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 120000);

  it("keeps only web links with a place on the page", () => {
    const same = (r: number[]) => r;
    expect(
      pageLinks(
        [
          { subtype: "Link", url: "https://a.example/", rect: [10, 40, 30, 20] },
          { subtype: "Link", rect: [0, 0, 1, 1] },
          { subtype: "Link", url: "", rect: [0, 0, 1, 1] },
          { subtype: "Link", url: "https://b.example/" },
          { subtype: "Widget", url: "https://c.example/", rect: [0, 0, 1, 1] },
        ],
        same,
      ),
    ).toEqual([{ url: "https://a.example/", left: 10, top: 20, width: 20, height: 20 }]);
  });
});

describe("PDF preview states", () => {
  const m = mountEachTest();
  const shown = async (read: () => Promise<Uint8Array | null>) => {
    await act(async () => m.root.render(<PdfPreview url="asset://localhost/h/a.pdf" name="a.pdf" read={read} />));
    await act(async () => new Promise((r) => setTimeout(r, 20)));
    return m.host.textContent;
  };

  it.each([
    ["no bytes", () => Promise.resolve(null), `${NO_BYTES_TEXT}${NO_BYTES_HINT}`],
    ["a failed read", () => Promise.reject(new Error("asset: path outside the allowed scope")), "Could not preview a.pdf: asset: path outside the allowed scope"],
    ["bytes that are no PDF", () => Promise.resolve(new TextEncoder().encode("not a pdf")), /^Could not preview a\.pdf: /],
  ])("%s", async (_, read, want) => {
    const text = await shown(read as () => Promise<Uint8Array | null>);
    if (typeof want === "string") expect(text).toBe(want);
    else expect(text).toMatch(want);
  });

  it("says it is loading until the read answers", async () => {
    expect(await shown(() => new Promise(() => {}))).toBe("Loading preview…");
  });
});
