// Every stylesheet of the page closes each block it opens. A lost "}" (a merge
// is the usual way) is no parse error for the web view: it reads every later
// rule as nested inside the open one, so whole editors lose their layout
// without a single failing script.

import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const ROOT = join(__dirname);

function stylesheets(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? (e.name === "node_modules" ? [] : stylesheets(join(dir, e.name))) : e.name.endsWith(".css") ? [join(dir, e.name)] : [],
  );
}

/** The lines of the blocks left open at the end, and of any "}" with nothing open. */
function unbalancedBlocks(css: string): { unclosed: number[]; stray: number[] } {
  const open: number[] = [];
  const stray: number[] = [];
  let line = 1;
  for (let i = 0; i < css.length; i++) {
    const ch = css[i]!;
    if (ch === "\n") line++;
    else if (ch === "/" && css[i + 1] === "*") {
      const end = css.indexOf("*/", i + 2);
      const stop = end < 0 ? css.length : end + 2;
      line += (css.slice(i, stop).match(/\n/g) ?? []).length;
      i = stop - 1;
    } else if (ch === '"' || ch === "'") {
      let j = i + 1;
      while (j < css.length && css[j] !== ch && css[j] !== "\n") j += css[j] === "\\" ? 2 : 1;
      i = j;
    } else if (ch === "{") open.push(line);
    else if (ch === "}") {
      if (open.length === 0) stray.push(line);
      else open.pop();
    }
  }
  return { unclosed: open, stray };
}

describe("stylesheets", () => {
  it.each<[string, string, { unclosed: number[]; stray: number[] }]>([
    ["balanced, with braces in comments and strings", '.a { content: "}"; }\n/* { */\n@media (x) {\n  .b { c: d; }\n}\n', { unclosed: [], stray: [] }],
    ["a rule left open", ".a {\n  c: d;\n.b {\n  e: f;\n}\n", { unclosed: [1], stray: [] }],
    ["a close too many", ".a { c: d; }\n}\n", { unclosed: [], stray: [2] }],
  ])("the check finds %s", (_, css, want) => {
    expect(unbalancedBlocks(css)).toEqual(want);
  });

  it.each(stylesheets(ROOT).map((f) => [relative(ROOT, f), f]))("%s closes every block it opens", (_, file) => {
    expect(unbalancedBlocks(readFileSync(file, "utf8"))).toEqual({ unclosed: [], stray: [] });
  });
});
