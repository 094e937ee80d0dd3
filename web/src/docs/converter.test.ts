import JSZip from "jszip";
import { describe, expect, it } from "vitest";
import { registerConverter } from "../store/converters";
import { HOME_ID, type Page } from "../store/schema";
import { buildArchive } from "../store/workspaceFiles";
import { docConverter } from "./converter";
import { readDocx } from "../doc/import/docx/reader";
import { serializeDoc } from "../doc/markdown";

const bytes = (text: string) => new TextEncoder().encode(text);

/** The Markdown of a Word file's content, read by the Word reader the Airlock runs. */
const wordMarkdown = async (b: Uint8Array) => serializeDoc((await readDocx(b)).model.content).markdown;

describe("documents as files", () => {
  it.each([
    ["a heading, emphasis and a list", "notes.md", "# Notes\n\nSome **bold** words.\n\n- one\n- two"],
    ["a fenced code block", "code.markdown", "```\nlet x = 1;\n```"],
    ["plain text read as Markdown", "todo.txt", "milk\n\neggs"],
  ])("%s reads into a page and leaves as a Word file with the same blocks", async (_n, name, markdown) => {
    const page = await docConverter.importFile(name, bytes(`\uFEFF${markdown}`));
    expect(page).toMatchObject({ title: name.slice(0, name.lastIndexOf(".")), canvasType: "doc" });
    expect(await wordMarkdown(await docConverter.exportPage(page))).toBe(markdown);
  });

  it("reads Windows line ends as plain line ends", async () => {
    const page = await docConverter.importFile("w.md", bytes("# A\r\n\r\nb\r\n"));
    expect(await wordMarkdown(await docConverter.exportPage(page))).toBe("# A\n\nb");
  });

  it("refuses a file that is not UTF-8", async () => {
    await expect(docConverter.importFile("bad.txt", new Uint8Array([0xff, 0xfe, 0xfd]))).rejects.toThrow();
  });

  it("an archive carries a document page as a Word file under documents/", async () => {
    registerConverter(docConverter);
    const page: Page = { id: "p1", title: "Field notes", canvasType: "doc", content: (await docConverter.importFile("x.md", bytes("# Rain"))).content };
    const zip = await JSZip.loadAsync(
      await buildArchive("ws1", {
        schemaVersion: 1,
        bookTitle: "W",
        items: [HOME_ID, "p1"],
        packs: { [HOME_ID]: { id: HOME_ID, title: "Home", canvasType: "home", content: {} }, p1: page },
        currentPackId: "p1",
        files: [],
        contextFiles: [],
        saveSeq: 0,
        savedAt: 0,
      } as never),
    );
    expect(await wordMarkdown(await zip.file("documents/Field notes.docx")!.async("uint8array"))).toBe("# Rain");
  });
});
