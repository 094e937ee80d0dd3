import { describe, expect, it, vi } from "vitest";
import { ATTACH_MAX_BYTES, attachFile, resolveAttachments, type AttachDeps, type PickedFile, type StoredFile } from "./attachments";

const enc = new TextEncoder();

function picked(name: string, body: string | number, type = "text/plain"): PickedFile & { read: ReturnType<typeof vi.fn> } {
  const bytes = typeof body === "string" ? enc.encode(body) : new Uint8Array(0);
  const read = vi.fn(async () => bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength) as ArrayBuffer);
  return { name, size: typeof body === "number" ? body : bytes.length, type, arrayBuffer: read, read };
}

/** A workspace file store in memory, with the deck on screen when `surface` is "slides". */
function fakeDeps(over: Partial<AttachDeps> & { open?: string | null } = {}) {
  const disk = new Map<string, Uint8Array>();
  const files: StoredFile[] = [];
  const pictures: Array<{ url: string; name: string }> = [];
  const artifacts: Array<{ html: string; title: string; into: string | null }> = [];
  const created: string[] = [];
  let n = 0;
  let open = over.open === undefined ? "ws-1" : over.open;
  const deps: AttachDeps = {
    surface: () => "doc",
    insertPicture: (url, name) => (pictures.push({ url, name }), true),
    openWorkspace: () => open,
    createWorkspace: async (title) => {
      created.push(title);
      open = "ws-quick";
      return open;
    },
    writeFile: async (docId, id, ext, bytes) => void disk.set(`${docId}/${id}.${ext}`, bytes),
    addFile: (f) => void files.push(f),
    newId: () => `f${++n}`,
    keepArtifact: (html, title) => (artifacts.push({ html, title, into: open }), { ok: true }),
    ...over,
  };
  return { deps, disk, files, pictures, artifacts, created };
}

describe("attaching a file from the bar", () => {
  it("refuses a file over 100 MiB without reading it", async () => {
    const { deps, disk } = fakeDeps();
    const f = picked("huge.bin", ATTACH_MAX_BYTES + 1);
    expect(await attachFile(f, deps)).toEqual({ ok: false, error: "“huge.bin” is larger than 100 MiB — not attached." });
    expect(f.read).not.toHaveBeenCalled();
    expect(disk.size).toBe(0);
  });

  it("stores the file in the open workspace and answers its mention", async () => {
    const { deps, disk, files, created } = fakeDeps();
    expect(await attachFile(picked("notes for Q3.TXT", "hello"), deps)).toEqual({ ok: true, mention: "@notes_for_Q3.TXT " });
    expect(created).toEqual([]);
    expect(files).toEqual([{ id: "f1", name: "notes for Q3.TXT", mime: "text/plain", size: 5, ext: "txt", docId: "ws-1" }]);
    expect(new TextDecoder().decode(disk.get("ws-1/f1.txt"))).toBe("hello");
  });

  it("creates the Quick attachments workspace when none is open", async () => {
    const { deps, files, created } = fakeDeps({ open: null });
    await attachFile(picked("a.csv", "x,y", ""), deps);
    expect(created).toEqual(["Quick attachments"]);
    expect(files[0]).toMatchObject({ docId: "ws-quick", mime: "application/octet-stream", ext: "csv" });
  });

  it.each([
    ["the read fails", { arrayBuffer: async () => Promise.reject(new Error("permission denied")) }, {}, "Couldn't attach the file — permission denied"],
    ["the write fails", {}, { writeFile: async () => Promise.reject(new Error("disk full")) }, "Couldn't attach the file — disk full"],
  ])("says why when %s, and records no file", async (_case, fileOver, depsOver, error) => {
    const { deps, files } = fakeDeps(depsOver as Partial<AttachDeps>);
    expect(await attachFile({ ...picked("a.txt", "hello"), ...fileOver }, deps)).toEqual({ ok: false, error });
    expect(files).toEqual([]);
  });

  it("puts a picture dropped on a deck into the deck, not into the files", async () => {
    const { deps, files, pictures } = fakeDeps({ surface: () => "slides" });
    expect(await attachFile(picked("logo.png", "PNG", "image/png"), deps)).toEqual({ ok: true, mention: "" });
    expect(pictures).toEqual([{ url: `data:image/png;base64,${btoa("PNG")}`, name: "logo.png" }]);
    expect(files).toEqual([]);
  });

  it("keeps a picture as a file when the deck can't take it (read-only)", async () => {
    const { deps, files } = fakeDeps({ surface: () => "slides", insertPicture: () => false });
    expect(await attachFile(picked("logo.png", "PNG", "image/png"), deps)).toEqual({ ok: true, mention: "@logo.png " });
    expect(files).toHaveLength(1);
  });

  it("refuses a picture too large for a slide with the deck's reason", async () => {
    const { deps, pictures } = fakeDeps({ surface: () => "slides" });
    const r = await attachFile(picked("big.jpg", 21 * 1024 * 1024, "image/jpeg"), deps);
    expect(r).toEqual({ ok: false, error: "Couldn't attach the file — “big.jpg” is too large to insert (over 20 MB)." });
    expect(pictures).toEqual([]);
  });
});

describe("attaching an artifact halm exported", () => {
  const exported = "\uFEFF\n<!-- halm:artifact -->\n<!doctype html><p>Quarter chart</p>";

  it("imports it as a playable artifact page and says so, without storing a file", async () => {
    const { deps, files, artifacts } = fakeDeps();
    expect(await attachFile(picked("Quarter chart.html", exported, "text/html"), deps)).toEqual({
      ok: true,
      mention: "",
      notice: 'Imported "Quarter chart.html" as a playable artifact',
    });
    expect(artifacts).toEqual([{ html: exported.slice(1), title: "Quarter chart", into: "ws-1" }]);
    expect(files).toEqual([]);
  });

  it("opens the Quick attachments workspace for it when none is open", async () => {
    const { deps, artifacts, created } = fakeDeps({ open: null });
    await attachFile(picked("chart.htm", exported, ""), deps);
    expect(created).toEqual(["Quick attachments"]);
    expect(artifacts[0]).toMatchObject({ title: "chart", into: "ws-quick" });
  });

  it.each([
    ["HTML without the marker", picked("page.html", "<!doctype html><!-- halm:artifact -->", "text/html")],
    ["the marker in a file that is not HTML", picked("notes.txt", "<!-- halm:artifact -->\nhi")],
  ])("stores %s as a workspace file", async (_case, file) => {
    const { deps, files, artifacts } = fakeDeps();
    expect(await attachFile(file, deps)).toMatchObject({ ok: true, mention: `@${file.name} ` });
    expect(files).toHaveLength(1);
    expect(artifacts).toEqual([]);
  });

  it("lands as an artifact page of the open workspace through the real store", async () => {
    const { freshWorkspace } = await import("../test/workspace");
    const { useWorkspaceStore } = await import("../store/workspaceStore");
    const { defaultAttachDeps } = await import("./attachments");
    freshWorkspace();
    const before = Object.keys(useWorkspaceStore.getState().packs);
    const r = await attachFile(picked("Quarter chart.html", exported, "text/html"), defaultAttachDeps);
    expect(r).toMatchObject({ ok: true, notice: 'Imported "Quarter chart.html" as a playable artifact' });
    const added = Object.keys(useWorkspaceStore.getState().packs).filter((id) => !before.includes(id));
    expect(added).toHaveLength(1);
    expect(useWorkspaceStore.getState().packs[added[0]!]).toMatchObject({ canvasType: "artifact", title: "Quarter chart", content: { kind: "html-artifact", origin: "user" } });
    expect((useWorkspaceStore.getState().packs[added[0]!]!.content as { html: string }).html).toContain("<p>Quarter chart</p>");
  });

  it("says why when the page cannot be kept", async () => {
    const { deps, files } = fakeDeps({ keepArtifact: () => ({ ok: false, error: "This workspace is read-only (loaded from a newer build) — cannot keep." }) });
    expect(await attachFile(picked("a.html", exported, "text/html"), deps)).toEqual({
      ok: false,
      error: "Couldn't attach the file — This workspace is read-only (loaded from a newer build) — cannot keep.",
    });
    expect(files).toEqual([]);
  });
});

describe("resolving the files a prompt mentions", () => {
  const stored: StoredFile[] = [
    { id: "1", name: "notes q3.md", mime: "", size: 5, ext: "md", docId: "ws" },
    { id: "2", name: "chart.png", mime: "image/png", size: 9, ext: "png", docId: "ws" },
    { id: "3", name: "gone.txt", mime: "text/plain", size: 1, ext: "txt", docId: "ws" },
    { id: "4", name: "note.md", mime: "", size: 1, ext: "md", docId: "ws" },
  ];
  const read = async (_d: string, id: string) => {
    if (id === "3") throw new Error("missing");
    return enc.encode(id === "1" ? "# Q3\nup" : "short");
  };

  it.each([
    ["a text file by its text", "sum up @notes_q3.md please", ["notes q3.md:\n# Q3\nup"]],
    ["a picture by name only", "what is in @chart.png?", ["chart.png"]],
    ["an unreadable file with why", "@gone.txt", ["gone.txt (could not be read: missing)"]],
    ["nothing for a name that is only a prefix of the mention", "@note.mdx", []],
    ["nothing for an e-mail address", "mail bob@chart.png", []],
  ])("carries %s", async (_case, prompt, want) => {
    expect(await resolveAttachments(prompt, { files: () => stored, read })).toEqual(want);
  });

  it("cuts a long text to 20,000 characters", async () => {
    const [line] = await resolveAttachments("@notes_q3.md", { files: () => stored.slice(0, 1), read: async () => enc.encode("é".repeat(25_000)) });
    expect(Array.from(line.slice("notes q3.md:\n".length))).toHaveLength(20_000);
  });
});
