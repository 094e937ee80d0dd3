import { beforeEach, describe, expect, it } from "vitest";
import { setActiveWorkspaceId } from "../../store/workspaceIndex";
import { createDefaultPresentation } from "../../deck";
import { IMPORTER_UNAVAILABLE, importIntoDeck, type ImportDeps, type PickedFile } from "./importDeck";
import { DeckModel } from "./model";

const file = (name: string, text: string, size = text.length, type = ""): PickedFile => ({
  name,
  size,
  type,
  text: async () => text,
  arrayBuffer: async () => new TextEncoder().encode(text).buffer as ArrayBuffer,
});

let m: DeckModel;
let notices: [string, number][];
let deps: ImportDeps;
let n = 0;
beforeEach(() => {
  setActiveWorkspaceId(`W-${Math.random()}`);
  m = new DeckModel(`p-import-${++n}`, createDefaultPresentation(), () => undefined);
  notices = [];
  deps = { notice: (t, ms) => notices.push([t, ms]), readOnly: () => false };
});

describe("importing into the open deck", () => {
  it("replaces the untouched new deck, then appends, showing the first new slide", async () => {
    await importIntoDeck(m, file("talk.md", "# One\n\n---\n\n# Two\nBody"), deps);
    expect(m.deck.slides.map((s) => s.heading)).toEqual(["One", "Two"]);
    expect(m.deck.dims).toEqual({ w: 1280, h: 720 });
    await importIntoDeck(m, file("more.markdown", "# Three"), deps);
    expect(m.deck.slides.map((s) => s.heading)).toEqual(["One", "Two", "Three"]);
    expect(m.current).toBe(2);
    expect(notices).toEqual([
      ["Imported “talk.md”.", 3000],
      ["Imported “more.markdown”.", 3000],
    ]);
  });

  it.each<[string, PickedFile, ImportDeps["importPptx"], [string, number]]>([
    ["another kind of file", file("photo.jpg", "x"), undefined, ["Can't import “photo.jpg” — choose a .md or .pptx file.", 4000]],
    ["Markdown over 2,000,000 bytes", file("huge.md", "# x", 2_000_001), undefined, ["“huge.md” is too large to import as markdown.", 3500]],
    ["a .pptx without the importer", file("deck.pptx", "PK"), undefined, [IMPORTER_UNAVAILABLE, 4000]],
    ["a .pptx the importer refuses", file("deck.pptx", "PK"), async () => async () => {
      throw new Error("the file is damaged.");
    }, ["Can't import “deck.pptx” — the file is damaged.", 6000]],
    ["a .pptx without slides", file("deck.pptx", "PK"), async () => async () => ({ slides: [] }), ["“deck.pptx” carries no slides — nothing was imported.", 4000]],
  ])("%s", async (_, f, importPptx, notice) => {
    const before = JSON.stringify(m.deck);
    await importIntoDeck(m, f, { ...deps, importPptx });
    expect(notices).toEqual([notice]);
    expect(JSON.stringify(m.deck)).toBe(before);
  });

  it("takes a .pptx deck whole, with its theme and its own shape, and tells the losses", async () => {
    const theme = { ...createDefaultPresentation().theme, name: "Imported" };
    const dims = { w: 960, h: 720 };
    await importIntoDeck(m, file("deck.pptx", "PK"), { ...deps, importPptx: async () => async () => ({ slides: [{ id: "slide-x", layout: "idea", heading: "X", blocks: [] }], theme, dims, lossDigest: "2 animations dropped" }) });
    expect(m.deck).toEqual({ slides: [{ id: "slide-x", layout: "idea", heading: "X", blocks: [] }], theme, dims });
    expect(notices).toEqual([["Imported “deck.pptx” — 2 animations dropped", 8000]]);
  });

  it("imports nothing into a read-only workspace", async () => {
    await importIntoDeck(m, file("talk.md", "# One"), { ...deps, readOnly: () => true });
    expect(m.deck.slides[0]!.heading).toBe("Untitled Presentation");
    expect(notices).toEqual([]);
  });
});
