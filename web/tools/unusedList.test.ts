import { describe, expect, it } from "vitest";
// @ts-expect-error: a plain script module of the check, without declarations
import { compareToBaseline, findingsOf, formatBaseline, parseBaseline } from "./unusedList.mjs";

const report = {
  issues: [
    { file: "package.json", dependencies: [{ name: "left-pad" }], exports: [], types: [], files: [] },
    { file: "src/a.ts", files: [], exports: [{ name: "wireMe" }, { name: "alsoUnused" }], types: [{ name: "Shape" }] },
    { file: "src/gone.ts", files: [{ name: "src/gone.ts" }], exports: [], types: [] },
  ],
};

describe("the unused-code list", () => {
  const findings = findingsOf(report);

  it("names every finding once by name and file", () => {
    expect(findings.map((f: { key: string }) => f.key)).toEqual([
      "left-pad package.json",
      "alsoUnused src/a.ts",
      "Shape src/a.ts",
      "wireMe src/a.ts",
      "(file) src/gone.ts",
    ]);
  });

  it("fails on a name it lacks, a name used now and a line still unclassified", () => {
    const list = parseBaseline(
      ["# header", "left-pad package.json # mail", "wireMe src/a.ts # agent runs part 1", "(file) src/gone.ts # UNCLASSIFIED", "usedNow src/b.ts # faces", ""].join("\n"),
    );
    expect(list.errors).toEqual([]);
    const { unlisted, used, unclassified } = compareToBaseline(findings, list);
    expect(unlisted.map((f: { key: string }) => f.key)).toEqual(["alsoUnused src/a.ts", "Shape src/a.ts"]);
    expect(used.map((e: { key: string }) => e.key)).toEqual(["usedNow src/b.ts"]);
    expect(unclassified.map((e: { key: string }) => e.key)).toEqual(["(file) src/gone.ts"]);
  });

  it("reports lines it cannot read and repeated ones", () => {
    const list = parseBaseline("wireMe src/a.ts\nwireMe src/a.ts # x\nwireMe  src/a.ts  #  y\n");
    expect(list.errors).toEqual(['line 1 is not "<name> <file> # <subject>": wireMe src/a.ts', "line 3 repeats wireMe src/a.ts"]);
  });

  it("rewrites the list keeping the header and each kept subject, dropping used lines, adding new ones unclassified", () => {
    const old = "# header one\n# header two\n\nwireMe src/a.ts # agent runs part 1\nusedNow src/b.ts # faces\n";
    const text = formatBaseline(old, findings, parseBaseline(old));
    expect(text).toBe(
      [
        "# header one",
        "# header two",
        "",
        "left-pad package.json # UNCLASSIFIED",
        "alsoUnused src/a.ts # UNCLASSIFIED",
        "Shape src/a.ts # UNCLASSIFIED",
        "wireMe src/a.ts # agent runs part 1",
        "(file) src/gone.ts # UNCLASSIFIED",
        "",
      ].join("\n"),
    );
  });
});
