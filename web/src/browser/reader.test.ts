import { describe, expect, it } from "vitest";
import { extractArticle, NO_ARTICLE, readMinutes, tinyBody } from "./reader";

const para = (n: number) => `<p>${"Tides rise and fall twice a day because the moon pulls on the sea. ".repeat(n)}</p>`;
const page = (body: string, head = "<title>Tides</title>") => `<!doctype html><html><head>${head}</head><body>${body}</body></html>`;

describe("reader mode", () => {
  it("refuses a body under 100 characters, counting bytes", () => {
    expect(extractArticle("<p>é</p>", "https://a.test/")).toEqual({ ok: false, error: tinyBody(9) });
  });

  it("refuses a page whose text is under 100 characters", () => {
    const html = page(`<div>${"<span></span>".repeat(20)}<p>Short words only.</p></div>`);
    expect(html.length).toBeGreaterThanOrEqual(100);
    expect(extractArticle(html, "https://a.test/")).toEqual({ ok: false, error: NO_ARTICLE });
  });

  it("reads an article, resolving its links against the page", () => {
    const r = extractArticle(page(`<article><h1>Tides</h1>${para(30)}<p><a href="/more">more</a></p></article>`), "https://a.test/dir/x.html");
    if (!r.ok) throw new Error(r.error);
    expect(r.article.title).toBe("Tides");
    expect(r.article.textContent).toContain("moon pulls");
    expect(r.article.contentHtml).toContain('href="https://a.test/more"');
    expect(r.article.readMinutes).toBe(readMinutes(r.article.length));
  });

  it.each([
    [0, 1],
    [499, 1],
    [1499, 1],
    [1500, 2],
    [12_345, 12],
  ])("%i characters read in %i min", (len, min) => {
    expect(readMinutes(len)).toBe(min);
  });
});
