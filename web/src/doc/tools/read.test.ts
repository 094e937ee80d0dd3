import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

// The importer's readers run in the Airlock in the app; here they answer as scripted.
const readers = vi.hoisted(() => ({
  pdf: null as null | (() => Promise<{ text: string; pages: string[]; pageCount: number; likelyScanned: boolean }>),
  docx: null as null | (() => Promise<{ text: string; paragraphCount: number; warnings: string[] }>),
}));
vi.mock("../import/importer", () => ({
  extractPdfText: () => readers.pdf!(),
  extractDocxText: () => readers.docx!(),
}));
import { PageStore } from "../../store/pageStore";
import { _resetPageStoreForTests } from "../../store/sharedPageStore.test-support";
import { useWorkspaceIndexStore } from "../../store/workspaceIndex";
import { freshWorkspace } from "../../test/workspace";
import { docPage, fakeRun, mdDoc } from "../../test/docTools";
import { addPack, commitPack, generationOf, useWorkspaceStore } from "../../store/workspaceStore";
import { HOME_ID } from "../../store/schema";
import { canvasReadAll, canvasReadAt, canvasSearch, canvasGetOverview, canvasGetSelection, setCanvasToolEnv } from "../../canvas/tools";
import type { ActiveCanvas } from "../../canvas/active";
import type { DocJson } from "../format";
import { registerDocCanvasAdapter } from "./canvas";
import { GLOBAL_CONTEXT_KEY, resetDocToolEnv, setDocToolEnv, type ConsentCard, type ContextFile, type ContextTier, type FileRecord, type SearchWorkspace } from "./env";
import {
  getDocumentOutline, getDocumentSection, listContextFiles, listDocuments, listFiles, listImages, readContextFile, readFile, readFullDocument, searchDocs, searchWorkspaces,
  writeContextFile, MISSING_FILE_ID,
} from "./read";

const parse = (s: string) => JSON.parse(s);

beforeEach(() => {
  freshWorkspace();
  resetDocToolEnv();
});

describe("listing and reading documents", () => {
  it("lists every page but Home with an excerpt, an artifact by its request", () => {
    const blank = useWorkspaceStore.getState().currentPackId;
    const art = addPack("artifact", undefined, undefined, "Flow");
    commitPack(art, { kind: "html-artifact", lastRequest: "A flowchart of the signup steps", html: "<div>no text here</div>" }, "user-edit");
    const long = docPage("Long", "x".repeat(50) + "   \n\n" + "y".repeat(50));
    expect(listDocuments()).toBe(
      [`- ${blank} · Untitled page`, `- ${art} · Flow — A flowchart of the signup steps`, `- ${long} · Long — ${"x".repeat(50)} ${"y".repeat(29)}`].join("\n"),
    );
  });

  it("answers an empty list when only Home is left", () => {
    useWorkspaceStore.setState({ items: [HOME_ID] });
    setDocToolEnv({ workspace: () => ({ id: "W", title: "W", pages: [useWorkspaceStore.getState().packs[HOME_ID]], currentPageId: HOME_ID, files: [] }) });
    expect(listDocuments()).toBe("(empty document list — no Docs in this workspace)");
  });

  it("reads a document whole, records the read, and names what is missing or empty", () => {
    const id = docPage("Plan", "# Plan\n\nBody.");
    const fr = fakeRun();
    expect(readFullDocument({ doc_id: id }, { doc: fr.host })).toBe("# Plan\n\nBody.");
    expect(fr.reads.get(id)).toBe(generationOf(id));
    expect(readFullDocument({ doc_id: "gone" }, {})).toBe('(no page with id "gone")');
    expect(readFullDocument({ doc_id: useWorkspaceStore.getState().currentPackId }, {})).toBe("(empty document)");
  });

  const twice = "# Report\n\n## Notes\n\nfirst notes\n\n### Detail\n\nd\n\n## Notes\n\nsecond notes\n\n## End\n\ne";
  it("outlines the top-level headings with occurrence counts", () => {
    const id = docPage("Report", twice);
    expect(parse(getDocumentOutline({ doc_id: id }, {}))).toEqual({
      doc_id: id,
      title: "Report",
      headings: [
        { text: "Report", level: 1, occurrence: 1 },
        { text: "Notes", level: 2, occurrence: 1 },
        { text: "Detail", level: 3, occurrence: 1 },
        { text: "Notes", level: 2, occurrence: 2 },
        { text: "End", level: 2, occurrence: 1 },
      ],
    });
    expect(parse(getDocumentOutline({ doc_id: "x" }, {}))).toEqual({ error: 'no document with id "x"' });
  });

  it.each<[Record<string, unknown>, object]>([
    [{ heading: "Notes" }, { occurrence: 1, content: "first notes\n\n### Detail\n\nd" }],
    [{ heading: "notes", occurrence: 2 }, { occurrence: 2, content: "second notes" }],
    [{ heading: "Notes", occurrence: 3 }, { error: '(section "Notes" appears 2× but not 3× — pass a smaller occurrence; use get_document_outline to see the count)' }],
    [{ heading: " " }, { error: "missing heading" }],
  ])("reads the section %j", (input, want) => {
    const id = docPage("Report", twice);
    expect(parse(getDocumentSection({ doc_id: id, ...input }, {}))).toMatchObject(want);
  });

  it("shows a section's pictures as handles", () => {
    const id = docPage("Pics", "## A\n\ntext");
    const png = `data:image/png;base64,${btoa("x".repeat(3000))}`;
    commitPack(id, { type: "doc", content: [...(mdDoc("## A\n\ntext").content ?? []), { type: "image", attrs: { src: png, alt: " Map " } }] }, "user-edit");
    const section = parse(getDocumentSection({ doc_id: id, heading: "A" }, {}));
    expect(section.content).toBe(`text\n\n![ Map ](image-ref:${id}#img1 · image/png — bytes host-side; see agent_tools_doc_list_images_both)`);
    expect(parse(listImages({ doc_id: id }, {}))).toEqual([{ ref: `${id}#img1`, alt: "Map", mime: "image/png", sizeKB: 3 }]);
    expect(listImages({ doc_id: docPage("None", "x") }, {})).toBe("(no embedded images in this document)");
  });
});

describe("search across workspaces", () => {
  const ws = (id: string, title: string, ...pages: Array<[string, string, string]>): SearchWorkspace => ({
    id,
    title,
    pages: [{ id: HOME_ID, title: "Home", canvasType: "home", content: {} }, ...pages.map(([pid, t, md]) => ({ id: pid, title: t, canvasType: "doc", content: mdDoc(md) }))],
  });
  const all = () => [
    ws("w1", "Work", ["a", "Budget", "The quarterly budget is tight."], ["b", "Hiring", "No budget for hiring this year."]),
    ws("w2", "Home life", ["c", "Groceries", "Budget: 100 a week"], ["g-x", "App", "budget"]),
  ];

  it.each<[string, number, string | undefined, string]>([
    ["BUDGET", 1, undefined, "- a · Budget\n  Budget The quarterly budget is tight.\n\n(showing first 1 — more matches exist; narrow with a `workspace` scope)"],
    ["hiring", 8, undefined, "- b · Hiring\n  Hiring No budget for hiring this year."],
    ["budget", 8, "home", "- c · Groceries\n  Groceries Budget: 100 a week"],
    ["budget", 8, "W2", "- c · Groceries\n  Groceries Budget: 100 a week"],
    ["budget", 8, undefined, "## Work\n- a · Budget\n  Budget The quarterly budget is tight.\n- b · Hiring\n  Hiring No budget for hiring this year.\n\n## Home life\n- c · Groceries\n  Groceries Budget: 100 a week"],
    ["zebra", 8, undefined, '(no matches for "zebra" across your workspaces)'],
    ["zebra", 8, "Work", '(no matches for "zebra" in “Work”)'],
    ["  ", 8, undefined, "(no query)"],
  ])("%j limit %d in %j", (q, limit, scope, want) => expect(searchWorkspaces(all(), q, limit, scope)).toBe(want));

  it("cuts the snippet 60 characters around the hit and marks the cut sides", () => {
    const text = `${"a".repeat(100)} needle ${"b".repeat(100)}`;
    const out = searchWorkspaces([ws("w", "W", ["p", "T", text])], "needle");
    const snippet = out.split("\n")[1].trim();
    expect(snippet).toBe(`…${"a".repeat(59)} needle ${"b".repeat(59)}…`);
  });

  it("reads stored pages as they are: media stay references and nothing is copied or changed", () => {
    const ref = `halm-media:${"0".repeat(64)}`;
    const page = Object.freeze({ id: "p", title: "Pic", canvasType: "doc", content: Object.freeze(mdDoc(`Caption words\n\n![alt](${ref})`)) });
    expect(searchWorkspaces([{ id: "w", title: "W", pages: [page] }], "caption")).toBe("- p · Pic\n  Pic Caption words");
    expect(JSON.stringify(page.content)).toContain(ref);
  });

  it("finds an embedded diagram by its title and Mermaid source within the same workspace", () => {
    const w: SearchWorkspace = {
      id: "w",
      title: "W",
      pages: [
        { id: "d", title: "Doc", canvasType: "doc", content: { type: "doc", content: [{ type: "artifactEmbed", attrs: { packRef: "art" } }] } },
        { id: "art", title: "Signup", canvasType: "artifact", content: { html: '<pre class="mermaid">graph TD; Start--&gt;Finish</pre>' } },
      ],
    };
    expect(searchWorkspaces([w], "start-->finish")).toContain("- d · Doc\n  Doc [diagram: Signup] graph TD; Start-->Finish");
  });
});

describe("search through the default environment", () => {
  afterEach(() => _resetPageStoreForTests(null));

  it("reads the open workspace live and the others from the page store's mirror, in workspace order", () => {
    const here = docPage("Live page", "unsaved orbit notes");
    const store = new PageStore(null, "desktop");
    const row = (pack: string, title: string, md: string, updated: number) => ({
      ws_id: "w2", pack_id: pack, canvas_type: "doc", title, updated_at: updated, save_seq: 1, content: JSON.stringify(mdDoc(md)), revision: 1, deleted: 0,
    });
    store.absorbRows(
      [{ ws_id: "w2", title: "Archive", canvas_type: "doc", item_order: JSON.stringify(["p-home", "old", "new"]), context_files: "[]", files: "[]", save_seq: 1, saved_at: 1, updated_at: 1, schema_version: 6, current_pack_id: "old", trail: "" }],
      [row("new", "Newer", "orbit later", 9), row("old", "Older", "orbit first", 1)],
    );
    _resetPageStoreForTests(store);
    useWorkspaceIndexStore.setState((s) => ({ workspaces: [...s.workspaces, { id: "w2", title: "Archive", createdAt: 1, updatedAt: 1, canvasType: "doc" }] }));
    const out = searchDocs({ query: "orbit" });
    expect(out).toBe(`## W\n- ${here} · Live page\n  Live page unsaved orbit notes\n\n## Archive\n- old · Older\n  Older orbit first\n- new · Newer\n  Newer orbit later`);
    expect(searchDocs({ query: "orbit", workspace: "arch", limit: 1 })).toBe("- old · Older\n  Older orbit first\n\n(showing first 1 — more matches exist; narrow with a `workspace` scope)");
  });
});

describe("listing attached files", () => {
  it("lists the workspace's stored file entries, naming an unnamed one by its id", () => {
    expect(listFiles()).toBe("(no project files)");
    useWorkspaceStore.setState({ files: [{ id: "f1", ext: "txt", type: "text/plain", size: 3 }, { id: "f2", name: "scan.tiff" }, "junk"] });
    expect(listFiles()).toBe("- f1 · f1.txt (text/plain, 3 bytes)\n- f2 · scan.tiff (unknown, 0 bytes)");
  });
});

describe("reading attached files", () => {
  const files: FileRecord[] = [
    { id: "f1", name: "notes.txt", mime: "text/plain", size: 9, ext: "txt" },
    { id: "f2", name: "photo.png", mime: "image/png", size: 12, ext: "png" },
    { id: "f3", name: "anim.png", mime: "image/png", size: 6, ext: "png" },
    { id: "f4", name: "huge.png", mime: "image/png", ext: "png" },
    { id: "f5", name: "blob.bin", mime: "", ext: "bin" },
    { id: "f6", name: "report.pdf", mime: "application/pdf", ext: "pdf" },
    { id: "f7", name: "report.docx", mime: "", ext: "docx" },
    { id: "f8", name: "My Data.csv", mime: "", ext: "csv" },
  ];
  const PNG = [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a];
  const bytes: Record<string, Uint8Array> = {
    f1: Uint8Array.from([0x68, 0xc3, 0xa9, 0xff, 0x6c, 0x6c, 0x6f, 0x21, 0x21]),
    f2: Uint8Array.from([...PNG, 1, 2, 3, 4]),
    f3: new TextEncoder().encode("GIF89a"),
    f4: (() => {
      const b = new Uint8Array(5 * 1048576);
      b.set(PNG);
      return b;
    })(),
    f5: Uint8Array.from([0, 1, 2, 3]),
    f6: new TextEncoder().encode("%PDF-1.7"),
    f7: Uint8Array.from([0x50, 0x4b, 3, 4]),
    f8: new TextEncoder().encode("a,b\n1,2"),
  };
  let reads: string[];
  beforeEach(() => {
    reads = [];
    setDocToolEnv({
      workspace: () => ({ id: "W", title: "W", pages: [], currentPageId: null, files }),
      readFile: async (docId, f) => {
        reads.push(`${docId}/${f.id}`);
        if (!bytes[f.id]) throw new Error("gone");
        return bytes[f.id];
      },
      otherFileOwners: () => [],
    });
  });
  const read = (input: Record<string, unknown>, seesImages = true) => readFile(input, { modelSeesImages: seesImages });

  it.each<[string, Record<string, unknown>, boolean, string]>([
    ["missing id", {}, true, MISSING_FILE_ID],
    ["an unknown id", { file_id: "zz" }, true, '(no file with id "zz")'],
    ["UTF-8 with an invalid byte", { file_id: "f1" }, true, "hé\uFFFDllo!!"],
    ["text cut at max_chars", { id: "f1", max_chars: 3 }, true, "hé\uFFFD\n…[truncated]"],
    ["a name with spaces as hyphens", { name: "my-data.csv" }, true, "a,b\n1,2"],
    ["a PNG for a model without vision", { file_id: "f2" }, false, "# photo.png\nimage/png, 12 bytes\n(This is an image, and the current Intelligent model cannot read images. Switch to a vision-capable model in Settings -> AI Models to look at it.)"],
    ["a GIF named .png", { file_id: "f3" }, true, "# anim.png\nimage/png, 6 bytes\n(Named as an image, but its bytes are not a PNG, JPEG or WebP — the model is shown those three only. The file may be a GIF/BMP/HEIC, renamed, or damaged; ask the user for a PNG or JPEG copy.)"],
    ["a 5 MB PNG", { file_id: "f4" }, true, "# huge.png\nimage/png, 5242880 bytes\n(Too large to show the model: 5.0 MB, and the per-image ceiling is 3.3 MB. Ask the user to attach a smaller copy or a screenshot of the part that matters.)"],
    ["a binary", { file_id: "f5" }, true, "# blob.bin\nmime: application/octet-stream\nsize: 4 bytes\n(binary — call agent_tools_doc_read_file_both again with smaller max_chars if you want partial base64)"],
  ])("%s", async (_n, input, sees, want) => expect(await read(input, sees)).toBe(want));

  it.each<[string, Record<string, unknown>, () => void, string]>([
    ["a PDF's text layer, cut at max_chars", { file_id: "f6", max_chars: 5 }, () => (readers.pdf = async () => ({ text: "Alpha beta", pages: ["Alpha", "beta"], pageCount: 2, likelyScanned: false })), "# report.pdf\n(2 pages, extracted text layer)\n\nAlpha\n…[truncated]"],
    [
      "a scanned PDF",
      { file_id: "f6" },
      () => (readers.pdf = async () => ({ text: "", pages: [""], pageCount: 1, likelyScanned: true })),
      "# report.pdf\n(1-page PDF appears to be scanned — no text layer detected.\nOCR is not supported in this build. Ask the user to upload a text-based PDF\nor paste the relevant content directly.)",
    ],
    ["a PDF that fails to parse", { file_id: "f6" }, () => (readers.pdf = async () => Promise.reject(new Error("bad xref"))), "(PDF parse failed: bad xref)"],
    ["a Word file's text", { file_id: "f7" }, () => (readers.docx = async () => ({ text: "One paragraph.", paragraphCount: 1, warnings: [] })), "# report.docx\n(1 paragraph, extracted from Word)\n\nOne paragraph."],
    [
      "a Word file with no text",
      { file_id: "f7" },
      () => (readers.docx = async () => ({ text: " ", paragraphCount: 0, warnings: [] })),
      "# report.docx\n(DOCX parsed but produced no text — file may be empty, password-protected,\nor have non-standard structure.)",
    ],
    ["a Word file that fails to parse", { file_id: "f7" }, () => (readers.docx = async () => Promise.reject(new Error("not a zip"))), "(DOCX parse failed: not a zip)"],
  ])("%s", async (_n, input, script, want) => {
    script();
    expect(await read(input)).toBe(want);
  });

  it("attaches a PNG recognised by its bytes", async () => {
    const out = await read({ file_id: "F2" });
    expect(out).toEqual({ message: "# photo.png\nimage/png, 12 bytes\nThe image is attached to this result; look at it directly.", blocks: [{ type: "image", mime: "image/png", data: btoa(String.fromCharCode(...bytes.f2)) }] });
  });

  it("names the candidates of an ambiguous name and reads none of them", async () => {
    const out = await read({ name: "report" });
    expect(out).toBe('(several files match "report" — nothing was read. Pass the file_id of the one you mean:\n- f6 · report.pdf\n- f7 · report.docx)');
    expect(reads).toEqual([]);
  });

  it("finds a request's attachment by name and falls back to another store holding the id", async () => {
    const attached: FileRecord = { id: "a1", name: "brief.md", docId: "other-ws" };
    setDocToolEnv({
      readFile: async (docId) => {
        reads.push(docId);
        if (docId !== "third") throw new Error("not here");
        return new TextEncoder().encode("# Brief");
      },
      otherFileOwners: (id) => (id === "a1" ? [{ docId: "third", file: attached }] : []),
    });
    expect(await readFile({ name: "BRIEF" }, { attachments: [attached] })).toBe("# Brief");
    expect(reads).toEqual(["other-ws", "third"]);
    setDocToolEnv({ otherFileOwners: () => [] });
    expect(await readFile({ name: "brief" }, { attachments: [attached] })).toBe("(read failed: not here)");
  });
});

describe("context files", () => {
  let tiers: Record<ContextTier, ContextFile[]>;
  let page: string;
  let cards: ConsentCard[];
  beforeEach(() => {
    page = docPage("Essay", "x");
    useWorkspaceStore.setState({ currentPackId: page });
    tiers = { pack: [], workspace: [], global: [] };
    cards = [];
    setDocToolEnv({
      contextFiles: (tier, pid) => (tier === "pack" && pid !== page ? [] : tiers[tier]),
      saveContextFiles: (tier, list) => void (tiers[tier] = list),
    });
  });
  const interactive = (answer: boolean, edit: Record<string, unknown> = {}) => ({
    context: "interactive" as const,
    consent: async (c: ConsentCard, act: (a: Record<string, unknown>) => Promise<string>) => (cards.push(c), answer ? act({ ...c.args, ...edit }) : "(declined on the card)"),
  });

  it("lists the files in effect, nearest tier first, with what each shadows", () => {
    expect(listContextFiles({}, {})).toBe("(no context files yet)");
    tiers.global = [{ name: "style.md", content: "plain" }, { name: "tone.md", content: "" }];
    tiers.workspace = [{ name: "style.md", content: "formal" }];
    tiers.pack = [{ name: "Style.md", content: "terse", label: "essay voice" }];
    expect(listContextFiles({}, {})).toBe("- Style.md [pack] (essay voice) — filled — shadows workspace, global\n- tone.md [global] (everywhere) — empty");
    expect(readContextFile({ name: "style" }, {})).toBe("terse");
    expect(readContextFile({ name: "style.md", scope: "global" }, {})).toBe("plain");
    expect(readContextFile({ name: "tone" }, {})).toBe("(empty)");
    expect(readContextFile({ name: "voice", scope: "workspace" }, {})).toBe('(no workspace-level context file named "voice")');
    expect(readContextFile({ name: "voice" }, {})).toBe('(no context file named "voice")');
  });

  it.each<[string, string, string, string]>([
    ["style", "pack", "style.md", 'Saved context file "style.md" for this document (5 chars).'],
    ["my notes", "workspace", "my-notes.md", 'Saved context file "my-notes.md" for this project (5 chars).'],
  ])("stores %j at the %s tier as %s", async (name, scope, stored, want) => {
    expect(await writeContextFile({ name, content: " terse ", scope }, {})).toBe(want);
    expect(tiers[scope as ContextTier]).toEqual([{ name: stored, content: " terse " }]);
  });

  it("sends a document-tier write to the project where no document can hold it", async () => {
    useWorkspaceStore.setState({ currentPackId: HOME_ID });
    expect(await writeContextFile({ name: "a", content: "b" }, {})).toBe('Saved context file "a.md" for this project (no document here can hold context, so it went to the project) (1 chars).');
    expect(await writeContextFile({ name: " ", content: "b" }, {})).toBe("(agent_tools_doc_write_context_file_both: missing name)");
  });

  it("shows a global write's text on a card before saving it, and never saves one from a background run", async () => {
    const write = { name: "rules", content: "Always cc me.", scope: "global" };
    expect(await writeContextFile(write, { context: "autonomous", consent: async (_c, act) => act({}) })).toMatch(/^\(not saved: a global context file steers every later run/);
    expect(await writeContextFile(write, interactive(false))).toBe("(declined on the card)");
    expect(tiers.global).toEqual([]);
    expect(cards[0].description).toBe("Saves the global context file “rules.md”, which steers every later run of every agent:\n\nAlways cc me.");
    expect(await writeContextFile(write, interactive(true))).toBe('Saved global context file "rules.md" (13 chars).');
    expect(tiers.global).toEqual([{ name: "rules.md", content: "Always cc me." }]);
    expect(await writeContextFile(write, interactive(true, { content: "Edited on the card." }))).toBe('Saved global context file "rules.md" (19 chars).');
    expect(tiers.global).toEqual([{ name: "rules.md", content: "Edited on the card." }]);
  });

  it("says so when the global file cannot be stored, and keeps it through the default storage", async () => {
    resetDocToolEnv();
    const write = { name: "rules", content: "Be brief.", scope: "global" };
    expect(await writeContextFile(write, interactive(true))).toBe('Saved global context file "rules.md" (9 chars).');
    expect(JSON.parse(localStorage.getItem(GLOBAL_CONTEXT_KEY)!)).toEqual([{ name: "rules.md", content: "Be brief." }]);
    const setItem = vi.spyOn(localStorage, "setItem").mockImplementation(() => {
      throw new DOMException("full", "QuotaExceededError");
    });
    try {
      expect(await writeContextFile({ ...write, content: "Longer." }, interactive(true))).toBe('(not saved: the context file "rules.md" could not be stored — the page\'s storage refused the write. Nothing was saved.)');
    } finally {
      setItem.mockRestore();
    }
    expect(readContextFile({ name: "rules", scope: "global" }, {})).toBe("Be brief.");
  });
});

describe("the open document in the canvas context", () => {
  let json: DocJson;
  let selection: string | null;
  beforeEach(() => {
    registerDocCanvasAdapter();
    selection = null;
    const handle = {
      getText: () => "",
      getJson: () => json,
      getSelection: () => ({ from: 1, to: 2, text: selection ?? "" }),
      hasSelection: () => selection !== null,
      setContent: () => {},
    };
    const a: ActiveCanvas = { handle, kind: "doc", pageId: "p" } as ActiveCanvas;
    setCanvasToolEnv({ active: () => a });
  });

  it("gives the overview, the selection and line hits", () => {
    json = mdDoc("");
    expect(canvasGetOverview()).toEqual({ kind: "doc", summary: "empty document", detail: { words: 0, sectionCount: 0, headings: [] } });
    json = mdDoc("# One\n\nalpha beta\n\n## Two\n\nGamma alpha");
    expect(canvasGetOverview()).toEqual({ kind: "doc", summary: "6 words, 2 sections", detail: { words: 6, sectionCount: 2, headings: ["One", "Two"] } });
    json = mdDoc("# Only\n\nx");
    expect((canvasGetOverview() as { summary: string }).summary).toBe("2 words, 1 section");
    expect(canvasGetSelection()).toBeNull();
    selection = "s".repeat(600);
    expect(canvasGetSelection()).toEqual({ kind: "doc-range", text: "s".repeat(500) });
    json = mdDoc(`# One\n\nalpha beta\n\n${"ALPHA ".repeat(50)}`);
    expect(canvasSearch({ query: "alpha" })).toEqual({
      matches: [
        { anchor: "line:2", snippet: "alpha beta", location: "line 2" },
        { anchor: "line:3", snippet: `${"ALPHA ".repeat(50).trim().slice(0, 200)}…`, location: "line 3" },
      ],
    });
  });

  it("reads at a section or a line, and cuts a whole read at 50,000 characters", () => {
    json = mdDoc("# Intro\n\nhello\n\n### Deep\n\ninside\n\n## Next\n\nlater");
    expect(canvasReadAt({ anchor: "section:intro" })).toEqual({ anchor: "section:intro", content: "hello" });
    expect(canvasReadAt({ anchor: "line:6" })).toEqual({ anchor: "line:6", content: "later" });
    json = { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "z".repeat(60000) }] }] };
    const all = canvasReadAll() as { content: string; truncated?: boolean; note?: string };
    expect(all.content.length).toBe(50000);
    expect(all.truncated).toBe(true);
    expect(all.note).toMatch(/targeted reads/);
  });
});
