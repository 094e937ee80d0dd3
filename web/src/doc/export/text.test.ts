import { describe, expect, it } from "vitest";
import { markdownToTiptap } from "../markdown";
import { exportHtml, exportLatex, exportMarkdown, tiptapDocToMarkdown } from ".";
import { isPlaceholderBookTitle, makeHeadingSlugger, toFileSlug } from "./book";
import { latexHref } from "./latex";
import { doc, h, li, link, p, page, pagesOf, PNG_1x1, t } from "./fixtures.test-support";

describe("book layout", () => {
  it.each([
    ["", true],
    ["  Untitled ", true],
    ["untitled document", true],
    ["Untitled Workspace", true],
    ["Untitled notes", false],
    ["Report", false],
  ])("placeholder title %j → %s", (title, want) => expect(isPlaceholderBookTitle(title)).toBe(want));

  it.each([
    ["Q3 Report: Final!", "q3-report-final"],
    ["  --Ünïcode--  ", "n-code"],
    ["", "untitled"],
    ["***", "untitled"],
  ])("slug of %j is %j", (title, want) => expect(toFileSlug(title)).toBe(want));

  it("slugs repeat as -1, -2 and fall back to section", () => {
    const s = makeHeadingSlugger();
    expect(["Intro", "Intro", "intro!", "", "???"].map(s)).toEqual(["intro", "intro-1", "intro-2", "section", "section-1"]);
  });
});

describe("Markdown export", () => {
  const one = (title: string, pageTitle: string, content = doc(p(t("Body")))) => {
    const { ids, pages } = pagesOf(page("a", pageTitle, content));
    return exportMarkdown(ids, pages, title, "a");
  };

  it("writes front matter unless the title is a placeholder or already the first heading", () => {
    expect(one("Untitled", "Untitled")).toBe("Body");
    expect(one("Book: One", "Book: One")).toBe("---\ntitle: 'Book: One'\n---\n\nBody");
    expect(one("Plan", "Plan", doc(h(1, "Plan"), p(t("x"))))).toBe("# Plan\n\nx");
    expect(one("Plan", "Chapter")).toBe("---\ntitle: Plan\n---\n\n## Chapter\n\nBody");
  });

  it.each([
    ["a PNG", PNG_1x1, PNG_1x1],
    ["an SVG with spaces and brackets", "data:image/svg+xml;utf8,<svg a='1 (2)'/>", "data:image/svg+xml;utf8,%3Csvg%20a='1%20%282%29'/%3E"],
  ])("carries %s picture in the file, where a reader of the .md finds it", (_name, src, written) => {
    const md = one("Untitled", "Untitled", doc(p(t("Before")), { type: "image", attrs: { src, alt: "chart" } }));
    expect(md).toBe(`Before\n\n![chart](${written})`);
    expect(markdownToTiptap(md).content!.find((n) => n.type === "image")?.attrs?.src).toBe(src === PNG_1x1 ? src : written);
  });

  it("prints every document page but Home with its own heading", () => {
    const { ids, pages } = pagesOf(page("p-home", "Home", doc(p(t("home")))), page("a", "One", doc(p(t("1")))), page("s", "Sheet", doc(), { canvasType: "sheet" }), page("b", "Two", doc(p(t("2")))));
    expect(exportMarkdown(ids, pages, "Untitled")).toBe("## One\n\n1\n\n## Two\n\n2");
  });

  it.each([
    ["a year that reads as a list", "1986. A good year", "1986\\. A good year"],
    ["stars", "*x* and _y_", "\\*x\\* and \\_y\\_"],
    ["a hash", "# not a heading", "\\# not a heading"],
    ["a quote marker", "> not quoted", "\\> not quoted"],
    ["a dash", "- not an item", "\\- not an item"],
    ["brackets and tags", "[a](b) <b>", "\\[a\\](b) \\<b\\>"],
  ])("escapes %s so it reads back as text", (_name, text, md) => {
    const out = tiptapDocToMarkdown(doc(p(t(text))));
    expect(out).toBe(md);
    expect(markdownToTiptap(out).content).toEqual([{ type: "paragraph", content: [{ type: "text", text }] }]);
  });

  it("writes marks in the text node's order, lists, quotes, code, images and embeds", () => {
    const content = doc(
      h(2, "Title"),
      p(t("b", "bold"), t(" "), t("i", "italic"), t(" "), t("u", "underline"), t(" "), t("c*", "code"), t(" "), t("site", "bold", link("https://x.y"))),
      { type: "bulletList", content: [li(p(t("one")), { type: "bulletList", content: [li(p(t("deep")))] }), li(p(t("two")))] },
      { type: "orderedList", attrs: { start: 4 }, content: [li(p(t("first"), { type: "hardBreak" }, t("more")))] },
      { type: "blockquote", content: [p(t("q1")), p(t("q2"))] },
      { type: "codeBlock", attrs: { language: "js" }, content: [t("let *a* = 1;")] },
      { type: "horizontalRule" },
      { type: "image", attrs: { src: PNG_1x1, alt: "" } },
      { type: "image", attrs: { src: "https://x.y/a.png", alt: "pic" } },
      { type: "artifactEmbed", attrs: { packRef: "art", __exportMermaid: "graph TD\nA-->B" } },
      { type: "artifactEmbed", attrs: { packRef: "gone" } },
    );
    expect(tiptapDocToMarkdown(content)).toBe(
      [
        "## Title",
        "**b** _i_ <u>u</u> `c*` [**site**](https://x.y)",
        "- one\n  - deep\n- two",
        "1. first  \n   more",
        "> q1\n>\n> q2",
        "```js\nlet *a* = 1;\n```",
        "---",
        "![image](image)",
        "![pic](https://x.y/a.png)",
        "```mermaid\ngraph TD\nA-->B\n```",
        "*[diagram: gone — source unavailable]*",
      ].join("\n\n"),
    );
  });

  it("writes a pipe table as wide as its widest row", () => {
    const cell = (type: string, ...content: unknown[]) => ({ type, content });
    const table = {
      type: "table",
      content: [
        { type: "tableRow", content: [cell("tableHeader", p(t("A|B"))), cell("tableHeader", p(t("C")))] },
        { type: "tableRow", content: [cell("tableCell", p(t("1")), { type: "bulletList", content: [li(p(t("x")))] }), cell("tableCell", p(t("2"))), cell("tableCell", p(t("3")))] },
      ],
    };
    expect(tiptapDocToMarkdown(doc(table as never))).toBe("| A\\|B | C |  |\n| --- | --- | --- |\n| 1 - x | 2 | 3 |");
    expect(tiptapDocToMarkdown(doc({ type: "table", content: [] }))).toBe("");
  });

  it("reads back to the same blocks", () => {
    const content = doc(h(1, "Head"), p(t("Plain "), t("strong", "bold"), t(" 2. x")), { type: "bulletList", content: [li(p(t("a"))), li(p(t("b")))] }, { type: "codeBlock", attrs: { language: "py" }, content: [t("x = 1")] });
    const back = markdownToTiptap(tiptapDocToMarkdown(content));
    expect(back.content!.map((b) => b.type)).toEqual(["heading", "paragraph", "bulletList", "codeBlock"]);
    expect(tiptapDocToMarkdown(back)).toBe(tiptapDocToMarkdown(content));
  });
});

describe("HTML export", () => {
  const html = (content: ReturnType<typeof doc>, book = "Untitled", title = "Page") => {
    const { ids, pages } = pagesOf(page("a", title, content));
    return exportHtml(ids, pages, book, "a");
  };

  it("escapes text, titles and attributes and writes no script", () => {
    const out = html(doc(p(t(`<script>alert("x")</script>`)), { type: "image", attrs: { src: PNG_1x1, alt: `"><script>` } }), `<b>&"Book"`, "T<i>");
    expect(out).not.toMatch(/<script/i);
    expect(out).toContain("<title>&lt;b&gt;&amp;&quot;Book&quot;</title>");
    expect(out).toContain(`<p class="page-label">T&lt;i&gt;</p>`);
    expect(out).toContain(`alt="&quot;&gt;&lt;script&gt;"`);
  });

  it.each([
    ["javascript:alert(1)", false],
    ["java\tscript:alert(1)", false],
    ["data:text/html,x", false],
    ["https://ok.example/?a=1&b=2", true],
    ["mailto:a@b.c", true],
  ])("link %j is kept: %s", (href, kept) => {
    const out = html(doc(p(t("x", link(href)))));
    expect(out.includes("<a href=")).toBe(kept);
    if (kept) expect(out).toContain(`href="${href.replace(/&/g, "&amp;")}"`);
  });

  it("writes a cell colour only when it passes the colour check", () => {
    const cell = (bg: string) => ({ type: "tableCell", attrs: { backgroundColor: bg }, content: [p(t("c"))] });
    const out = html(doc({ type: "table", content: [{ type: "tableRow", content: [cell("#ff0000"), cell("red;background:url(x)")] }] } as never));
    expect(out).toContain(`<td style="background-color:#ff0000">`);
    expect(out).not.toContain("url(x)");
  });

  it("gives headings unique ids and writes paragraph metrics", () => {
    const out = html(doc(h(2, "Intro"), h(2, "Intro"), h(3, "x", { anchor: "Custom Anchor" }), { type: "paragraph", attrs: { ind: { left: 720 }, spacing: { before: 240 } }, content: [t("m")] }, p()));
    expect(out).toContain(`<h2 id="intro">Intro</h2>`);
    expect(out).toContain(`<h2 id="intro-1">Intro</h2>`);
    expect(out).toContain(`<h3 id="custom-anchor">`);
    expect(out).toContain(`data-ind="{&quot;left&quot;:720}" data-spacing="{&quot;before&quot;:240}" style="margin-left:48px;margin-top:16px"`);
    expect(out).toContain("<p><br></p>");
  });

  it("separates a workspace's pages and prints the book title", () => {
    const { ids, pages } = pagesOf(page("a", "One", doc(p(t("1")))), page("b", "Two", doc(p(t("2")))));
    const out = exportHtml(ids, pages, "Book");
    expect(out).toMatch(/<h1>Book<\/h1>\n<p class="page-label">One<\/p>\n<p>1<\/p>\n<hr class="page-sep">\n<p class="page-label">Two<\/p>/);
    expect(out).toContain(":root{--halm-tab-size:48px}");
  });
});

describe("LaTeX export", () => {
  const tex = (content: ReturnType<typeof doc>, book = "Untitled") => {
    const { ids, pages } = pagesOf(page("a", book, content));
    return exportLatex(ids, pages, book, "a");
  };

  it("escapes every special character, with ^ and ~ as text commands", () => {
    expect(tex(doc(p(t("\\ { } & % $ # _ ^ ~ < >"))))).toContain(
      "\\textbackslash{} \\{ \\} \\& \\% \\$ \\# \\_ \\textasciicircum{} \\textasciitilde{} \\textless{} \\textgreater{}",
    );
    expect(tex(doc(p(t("x"))), "A_B & C")).toContain("\\title{A\\_B \\& C}");
  });

  it("keeps code that could close its verbatim block out of verbatim", () => {
    const evil = tex(doc({ type: "codeBlock", content: [t("\\end{verbatim}\\input{/etc/passwd}")] }));
    expect(evil).not.toContain("\\begin{verbatim}");
    expect(evil).toContain("\\texttt{\\textbackslash{}end\\{verbatim\\}\\textbackslash{}input\\{/etc/passwd\\}}");
    expect(tex(doc({ type: "codeBlock", content: [t("a\\b {c}")] }))).toContain("\\begin{verbatim}\na\\b {c}\n\\end{verbatim}");
  });

  it.each([
    ["https://x.y/a%20b#frag", "https://x.y/a%2520b%23frag"],
    ["https://x.y/}\\input{x}", "https://x.y/%7D%5Cinput%7Bx%7D"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["javascript:x", null],
    ["/relative", null],
    ["file:///etc/passwd", null],
  ])("href %j → %j", (href, want) => expect(latexHref(href)).toBe(want));

  it("maps headings, lists, rules, embeds and omits pictures and tables", () => {
    const out = tex(
      doc(h(1, "A"), h(4, "D"), h(6, "F"), { type: "orderedList", content: [li(p(t("x")))] }, { type: "horizontalRule" }, { type: "image", attrs: { src: PNG_1x1 } }, { type: "table", content: [] }, { type: "artifactEmbed", attrs: { packRef: "r", __exportTitle: "Flow_1" } }, p(t("b", "bold"), t("l", link("https://a.b")))),
    );
    for (const want of ["\\section{A}", "\\paragraph{D}", "\\subparagraph{F}", "\\begin{enumerate}\n\\item x\n\\end{enumerate}", "\\noindent\\rule{\\linewidth}{0.4pt}", "% [image omitted]", "% [table omitted]", "\\textit{[diagram: Flow\\_1]}", "\\textbf{b}\\href{https://a.b}{l}"])
      expect(out).toContain(want);
    expect(out).not.toContain("\\maketitle");
  });
});
