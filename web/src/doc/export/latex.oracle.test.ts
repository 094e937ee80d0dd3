/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, describe, expect, it } from "vitest";
import { exportLatex } from "./latex";
import { doc, h, link, p, page, pagesOf, t } from "./fixtures.test-support";

const dir = mkdtempSync(join(tmpdir(), "latex-oracle-"));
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
