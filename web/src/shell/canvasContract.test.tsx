import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { activeCanvas, EditorCommits, offerCanvasHandle } from "../canvas/active";
import { registerCanvas, type CanvasHandle } from "../canvas/registry";
import { commitPack, useWorkspaceStore } from "../store/workspaceStore";
import { freshWorkspace } from "../test/workspace";
import { ExportDialog, exportPageAs } from "./ExportDialog";
import { PageRail } from "./PageRail";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const handle = (text = ""): CanvasHandle => ({ getText: () => text, getJson: () => text, getSelection: () => null, hasSelection: () => false, setContent: () => undefined });
const current = () => useWorkspaceStore.getState().currentPackId;

let root: Root;
let host: HTMLElement;
beforeEach(() => {
  freshWorkspace();
  host = document.createElement("div");
  document.body.append(host);
  root = createRoot(host);
});
afterEach(() => {
  act(() => root.unmount());
  host.remove();
});

describe("the viewport's commit rule", () => {
  it("refuses an edit made on content replaced since it was applied", () => {
    const id = current();
    const editor = new EditorCommits(id, useWorkspaceStore.getState().packs[id].content);
    expect(editor.commit({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "mine" }] }] })).toBe("landed");
    // Something else writes the page; the editor has not applied it yet.
    commitPack(id, { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "theirs" }] }] }, "agent-write");
    expect(editor.commit({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "late" }] }] })).toBe("stale-parent");
    editor.adopt(useWorkspaceStore.getState().packs[id].content);
    expect(editor.commit({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "after" }] }] })).toBe("landed");
  });

  it("refuses a handle for a page that is not current", () => {
    expect(offerCanvasHandle("not-current", "doc", handle())).toBe(false);
    expect(activeCanvas()).toBeNull();
    expect(offerCanvasHandle(current(), "doc", handle())).toBe(true);
    expect(activeCanvas()?.pageId).toBe(current());
    offerCanvasHandle(current(), "doc", null);
    expect(activeCanvas()).toBeNull();
  });
});

describe("+ New page", () => {
  it.each([
    ["doc", "Untitled page"],
    ["sheet", "Spreadsheet"],
    ["slides", "Presentation"],
  ])("a %s page starts titled %s", (kind, title) => {
    act(() => root.render(<PageRail />));
    act(() => (host.querySelector("button.new-page") as HTMLButtonElement).click());
    act(() => (host.querySelector(`.new-page-menu [data-kind=${kind}]`) as HTMLButtonElement).click());
    const page = useWorkspaceStore.getState().packs[current()];
    expect(page.canvasType).toBe(kind);
    expect(page.title).toBe(title);
  });
});

describe("the export dialog", () => {
  it("lists the on-screen kind's formats then the workspace, and a format's own step can stop it", async () => {
    let wrote = 0;
    registerCanvas({
      type: "fakekind",
      label: "Fake",
      load: async () => ({ default: () => null }),
      exportFormats: [
        { id: "csv", label: "CSV", ext: ".csv", handler: async (h) => ((wrote += 1), { blob: new Blob([h.getText()], { type: "text/csv" }), filename: "a.csv" }) },
        { id: "xlsx", label: "Excel", ext: ".xlsx", before: async () => false, handler: async () => ((wrote += 1), { blob: new Blob(["x"]), filename: "a.xlsx" }) },
      ],
    });
    offerCanvasHandle(current(), "fakekind", handle("a,b"));
    act(() => root.render(<ExportDialog />));
    expect([...host.querySelectorAll("[data-format]")].map((b) => b.getAttribute("data-format"))).toEqual(["csv", "xlsx", "workspace"]);
    const [csv, xlsx] = (await import("../canvas/registry")).canvasFor("fakekind")!.exportFormats!;
    expect(await exportPageAs(xlsx)).toBeNull();
    expect(wrote).toBe(0);
    expect(await exportPageAs(csv)).toBe("web");
    expect(wrote).toBe(1);
    // No format of this kind exports a book, so the dialog offers no book scope.
    expect(host.querySelector(".export-scope")).toBeNull();
  });

  it("offers a kind's book scope and exports through it when asked", async () => {
    const calls: string[] = [];
    registerCanvas({
      type: "bookkind",
      label: "Document",
      load: async () => ({ default: () => null }),
      exportFormats: [
        {
          id: "md",
          label: "Markdown",
          ext: ".md",
          handler: async () => (calls.push("page"), { blob: new Blob(["p"]), filename: "page.md" }),
          book: async () => (calls.push("book"), { blob: new Blob(["b"]), filename: "book.md" }),
        },
      ],
    });
    offerCanvasHandle(current(), "bookkind", handle("x"));
    act(() => root.render(<ExportDialog />));
    expect(host.querySelector(".export-scope")?.textContent).toContain("Every document of this workspace as one book");
    const [md] = (await import("../canvas/registry")).canvasFor("bookkind")!.exportFormats!;
    await exportPageAs(md);
    await exportPageAs(md, true);
    expect(calls).toEqual(["page", "book"]);
  });
});
