import { act } from "react";
import { describe, expect, it } from "vitest";
import { mountEachTest } from "../../test/mount";
import { ProjectArtifactBlock, type ProjectArtifactNode } from "./ProjectArtifactBlock";

const node = (file: string | null, title: string | null = "Tide chart"): ProjectArtifactNode => ({ type: "projectArtifact", attrs: { file, png: null, title } });

describe("the project artifact block", () => {
  const m = mountEachTest();
  const settle = () => act(async () => new Promise((r) => setTimeout(r, 0)));

  it("says it is loading until the file is read, then shows it with its caption", async () => {
    let answer!: (html: string) => void;
    const read = () => new Promise<string>((r) => (answer = r));
    act(() => m.root.render(<ProjectArtifactBlock folder="/p" node={node("artifacts/s-tide-chart-0a1b2c3d.html")} read={read} />));
    expect(m.host.textContent).toBe("Loading artifact…");
    answer("<!doctype html><html><body><p>06:10</p></body></html>");
    await settle();
    expect(m.host.querySelector("figcaption")?.textContent).toBe("Tide chart · click to preview");
    expect(m.host.querySelector("[role=button]")?.getAttribute("tabindex")).toBe("0");
  });

  it.each([
    ["a file that cannot be read", node("artifacts/gone.html"), async () => Promise.reject(new Error("No such file or directory")), "⚠ artifact unavailable — artifacts/gone.html: No such file or directory"],
    ["a block without a file", node(null), async () => "<p>x</p>", "⚠ artifact unavailable — (no file): the block names no file"],
    ["an empty file", node("artifacts/e.html"), async () => "  ", "⚠ artifact unavailable — artifacts/e.html: the file is empty"],
  ])("names what is missing for %s", async (_what, n, read, text) => {
    act(() => m.root.render(<ProjectArtifactBlock folder="/p" node={n} read={read} />));
    await settle();
    expect(m.host.textContent).toBe(text);
  });
});
