/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { exportLatex } from "./latex";
import { exportHtml } from "./html";
import { exportMarkdown } from "./markdown";
import { doc, h, link, p, page, pagesOf, t } from "./fixtures.test-support";

const dir = mkdtempSync(join(tmpdir(), "export-oracles-"));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

describe("LaTeX export through pdflatex", () => {
  it("compiles a page full of special characters and prints them literally", () => {
    const special = "Cost: 100% of $5 & #3 at a_b {x} ~y^ \\z <q>";
    const { ids, pages } = pagesOf(
      page(
        "a",
        "Title & Co_1",
        doc(
          h(2, special),
          p(t(special), t(" link", link("https://example.com/a%20b#frag~x"))),
          { type: "codeBlock", content: [t("\\end{verbatim}\\input{/etc/passwd}")] },
          { type: "bulletList", content: [{ type: "listItem", content: [p(t("item ^ ~"))] }] },
        ),
      ),
    );
    writeFileSync(join(dir, "a.tex"), exportLatex(ids, pages, "Title & Co_1", "a"));
    execFileSync("pdflatex", ["-interaction=nonstopmode", "-halt-on-error", "-no-shell-escape", "a.tex"], { cwd: dir, stdio: "pipe", timeout: 120000 });
    const text = execFileSync("pdftotext", [join(dir, "a.pdf"), "-"], { encoding: "utf8" }).replace(/\s+/g, " ");
    expect(text).toContain("Title & Co_1");
    expect(text).toContain("Cost: 100% of $5 & #3 at a_b {x} ~y^ \\z <q>");
    expect(text).toContain("\\end{verbatim}\\input{/etc/passwd}");
    expect(text).not.toContain("root:");
    expect(text).toContain("item ^ ~");
  }, 180000);
});

describe("HTML and Markdown exports through pandoc", () => {
  const content = doc(
    h(1, "Findings <&>"),
    p(t("Levels rose "), t("sharply", "bold"), t(" — see "), t("the log", link("https://example.com/log?a=1&b=2")), t(".")),
    { type: "bulletList", content: [{ type: "listItem", content: [p(t("first"))] }, { type: "listItem", content: [p(t("1986. not a list"))] }] },
    { type: "table", content: [{ type: "tableRow", content: [{ type: "tableHeader", content: [p(t("A"))] }, { type: "tableHeader", content: [p(t("B|C"))] }] }, { type: "tableRow", content: [{ type: "tableCell", content: [p(t("1"))] }, { type: "tableCell", content: [p(t("2"))] }] }] } as never,
  );
  const { ids, pages } = pagesOf(page("a", "Report", content));

  it("HTML reads back in pandoc with its heading, list, table and link", () => {
    writeFileSync(join(dir, "x.html"), exportHtml(ids, pages, "Report", "a"));
    const md = execFileSync("pandoc", ["-f", "html", "-t", "gfm", "--wrap=none", join(dir, "x.html")], { encoding: "utf8" });
    // The escaped text arrives as the characters themselves (pandoc escapes them again for Markdown).
    expect(md).toMatch(/^# Findings \\<&\\>$/m);
    expect(md).toContain("[the log](https://example.com/log?a=1&b=2)");
    expect(md).toMatch(/^-\s+first$/m);
    expect(md).toMatch(/^\| A +\| B\\\|C +\|$/m);
  });

  it("Markdown reads back in pandoc with the same structure and literal text", () => {
    writeFileSync(join(dir, "x.md"), exportMarkdown(ids, pages, "Report", "a"));
    const json = JSON.parse(execFileSync("pandoc", ["-f", "gfm", "-t", "json", join(dir, "x.md")], { encoding: "utf8" })) as { blocks: { t: string }[] };
    expect(json.blocks.map((b) => b.t)).toEqual(["Header", "Para", "BulletList", "Table"]);
    const plain = execFileSync("pandoc", ["-f", "gfm", "-t", "plain", join(dir, "x.md")], { encoding: "utf8" });
    expect(plain).toContain("1986. not a list");
  });
});
