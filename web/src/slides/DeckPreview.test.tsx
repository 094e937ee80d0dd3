import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { freshWorkspace } from "../test/workspace";
import { useWorkspaceStore } from "../store/workspaceStore";
import { createDefaultPresentation } from "../deck";
import { DeckFilePreview, DECK_PREVIEW_LIMIT } from "./DeckPreview";
import { setPptxPreviewReader } from "./DeckPreview.test-support";

let roots: Root[] = [];
async function render(name: string, bytes: Uint8Array): Promise<HTMLElement> {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  roots.push(root);
  await act(async () => root.render(<DeckFilePreview name={name} bytes={bytes} />));
  await act(async () => {
    await new Promise((r) => setTimeout(r, 0));
  });
  return container;
}
const enc = (s: string) => new TextEncoder().encode(s);
const deck = { ...createDefaultPresentation(), slides: [{ id: "a", layout: "cover" as const, heading: "A very long opening heading", blocks: [] }, { id: "b", layout: "idea" as const, heading: "Two", blocks: [] }] };

beforeEach(() => freshWorkspace());
afterEach(() => {
  for (const r of roots) act(() => r.unmount());
  roots = [];
  document.body.innerHTML = "";
  setPptxPreviewReader(null);
});

describe("deck file preview", () => {
  it("shows a read .pptx with its count, strip and loss, and opens it as a slides page", async () => {
    setPptxPreviewReader(async () => ({ deck, digest: "1 thing(s) could not be carried over: a chart." }));
    const c = await render("q3.pptx", enc("PK"));
    expect(c.querySelector(".deck-preview-count")?.textContent).toBe("2 slide(s)");
    expect([...c.querySelectorAll(".deck-preview-strip li")].map((li) => li.textContent)).toEqual(["1 · A very long open", "2 · Two"]);
    // Each item leads with its own number, so the list draws none of its own: "1. 1 · …" read as each number twice.
    expect(c.querySelector<HTMLElement>(".deck-preview-strip")!.style.listStyle).toBe("none");
    expect(c.querySelector(".deck-preview-loss")?.textContent).toBe("1 thing(s) could not be carried over: a chart.");
    act(() => (c.querySelector(".deck-preview-open") as HTMLButtonElement).click());
    const s = useWorkspaceStore.getState();
    expect(s.packs[s.currentPackId]).toMatchObject({ title: "A very long opening heading", canvasType: "slides" });
    expect((s.packs[s.currentPackId]!.content as { slides: unknown[] }).slides).toHaveLength(2);
  });

  it.each<[string, string, Uint8Array, (() => Promise<never>) | null, string]>([
    ["a refused .ppt", "old.ppt", enc("x"), async () => Promise.reject(new Error("This is a legacy binary PowerPoint file (.ppt).")), "Couldn't preview this presentation: This is a legacy binary PowerPoint file (.ppt)"],
    ["a file past 40 MB", "big.pptx", new Uint8Array(DECK_PREVIEW_LIMIT + 1), null, "big.pptx is too large to import (>40 MB)"],
    ["a Keynote file", "talk.key", enc("x"), null, `Binary deck format (KEY).Inline preview isn't wired for KEY yet — use "Open in Slides" to import.`],
    ["text that is not a deck", "notes.json", enc('{"a": 1}'), null, "Could not parse this deck.Expected a Halm slides JSON ({slides: [...], theme: {...}})."],
  ])("says so for %s", async (_n, name, bytes, read, text) => {
    if (read) setPptxPreviewReader(read);
    const c = await render(name, bytes);
    expect(c.textContent).toBe(text);
  });

  it("reads a deck's own JSON", async () => {
    const c = await render("deck.slides", enc(JSON.stringify(deck)));
    expect(c.querySelector(".deck-preview-count")?.textContent).toBe("2 slide(s)");
  });
});
