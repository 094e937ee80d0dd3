import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { DocFilePreview, MarkdownView, WORD_PREVIEW_LIMIT } from "./Preview";
import { setDocxToMarkdown } from "./Preview.test-support";

const enc = (s: string) => new TextEncoder().encode(s);
let roots: Root[] = [];
function render(el: React.ReactElement): { container: HTMLElement } {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  roots.push(root);
  act(() => root.render(el));
  return { container };
}
function cleanup() {
  for (const r of roots) act(() => r.unmount());
  roots = [];
  document.body.innerHTML = "";
}
const shows = (text: string | RegExp) => (typeof text === "string" ? document.body.textContent!.includes(text) : text.test(document.body.textContent!));
afterEach(() => {
  cleanup();
  setDocxToMarkdown(null);
});

describe("document file preview", () => {
  it("draws Markdown as elements and never as markup", () => {
    const { container } = render(<MarkdownView markdown={'# Title\n\n- one\n- two\n\n1. first\n\n```\n<b>code</b>\n```\n\nText <img src=x onerror=alert(1)> [site](https://example.org) [bad](javascript:alert(1))'} />);
    expect(container.querySelector("h1")?.textContent).toBe("Title");
    expect(container.querySelectorAll("ul li")).toHaveLength(2);
    expect(container.querySelectorAll("ol li")).toHaveLength(1);
    expect(container.querySelector("pre")?.textContent).toBe("<b>code</b>");
    expect(container.querySelector("img")).toBeNull();
    const links = [...container.querySelectorAll("a")];
    expect(links.map((a) => [a.textContent, a.getAttribute("href"), a.getAttribute("rel")])).toEqual([["site", "https://example.org", "noopener noreferrer"]]);
    expect(container.textContent).toContain("bad");
  });

  it.each<[string, Uint8Array, string]>([
    ["plain text", enc("a <b>\nline"), "a <b>\nline"],
    ["binary", new Uint8Array([0x89, 0x50, 0, 1, 2]), "Binary content — preview not available."],
  ])("%s", (_n, bytes, want) => {
    const { container } = render(<DocFilePreview name="f.txt" bytes={bytes} />);
    expect(container.querySelector(".doc-preview-text, .doc-preview-note")?.textContent).toBe(want);
  });

  it("converts a Word file, and reports a large or failing one", async () => {
    setDocxToMarkdown(async () => "## From Word");
    render(<DocFilePreview name="r.docx" bytes={enc("PK")} />);
    expect(shows("Converting Word document…")).toBe(true);
    await vi.waitFor(() => expect(document.querySelector("h2")?.textContent).toBe("From Word"));
    cleanup();
    setDocxToMarkdown(async () => {
      throw new Error("not a zip");
    });
    render(<DocFilePreview name="r.docx" bytes={enc("PK")} />);
    await vi.waitFor(() => expect(shows("Couldn't preview this Word document: not a zip")).toBe(true));
    cleanup();
    render(<DocFilePreview name="big.docx" bytes={new Uint8Array(WORD_PREVIEW_LIMIT + 1)} />);
    expect(shows(/This Word document is large \(~25\.0 MB\)\. Inline preview is skipped/)).toBe(true);
  });
});
