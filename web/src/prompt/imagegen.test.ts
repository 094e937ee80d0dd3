import { afterEach, describe, expect, it, vi } from "vitest";
import { acted, type Outcome } from "../core/actionBus";
import { generateImage, generatedName, NO_IMAGE_PROVIDER, useImageGenDialog, type ImageGenDeps } from "./imagegen";
import { runSlash } from "./bar";

const PNG = `data:image/png;base64,${btoa("PNGDATA")}`;
const when = new Date(2026, 11, 18, 9, 5, 7);

function fake(over: Partial<ImageGenDeps> = {}) {
  const toasts: string[] = [];
  const stored: Array<{ name: string; mime: string; bytes: string }> = [];
  const pictures: string[] = [];
  const docCalls: string[] = [];
  const generate = vi.fn(async () => PNG);
  const deps: ImageGenDeps = {
    surface: () => "home",
    pageId: () => "p1",
    adapter: () => ({ id: "openai", generate }),
    docAction: (id) => (docCalls.push(id), acted()),
    insertPicture: (url) => (pictures.push(url), true),
    store: async (name, mime, bytes) => (stored.push({ name, mime, bytes: new TextDecoder().decode(bytes) }), { ok: true, mention: `@${name} ` }),
    toast: (t) => void toasts.push(t),
    now: () => when,
    ...over,
  };
  return { deps, toasts, stored, pictures, docCalls, generate };
}

afterEach(() => useImageGenDialog.setState({ open: false }));

describe("generating an image from the bar", () => {
  it("hands the description to the open document's editor", async () => {
    const f = fake({ surface: () => "doc" });
    await generateImage("  a red kite ", f.deps);
    expect(f.docCalls).toEqual(["insert-ai-image:a red kite"]);
    expect(f.generate).not.toHaveBeenCalled();
  });

  it.each<[string, Outcome, string[]]>([
    ["says why a read-only document refused", { kind: "tell", msg: "This page is read-only." }, ["This page is read-only."]],
    ["keeps the picture as a file when no editor answered", { kind: "unhandled" }, ["Generating image: kite…", "Saved the generated image as “generated-image-20261218-090507.png” in this workspace's files."]],
  ])("on a document, %s", async (_case, out, toasts) => {
    const f = fake({ surface: () => "doc", docAction: () => out });
    await generateImage("kite", f.deps);
    expect(f.toasts).toEqual(toasts);
  });

  it("puts the picture on the current slide of a deck", async () => {
    const f = fake({ surface: () => "slides" });
    await generateImage("kite", f.deps);
    expect(f.pictures).toEqual([PNG]);
    expect(f.stored).toEqual([]);
  });

  it("stores the picture's bytes as a workspace file elsewhere", async () => {
    const f = fake();
    await generateImage("kite", f.deps);
    expect(f.stored).toEqual([{ name: "generated-image-20261218-090507.png", mime: "image/png", bytes: "PNGDATA" }]);
  });

  it.each<[string, Partial<ImageGenDeps>, string]>([
    ["no provider", { adapter: () => null }, NO_IMAGE_PROVIDER],
    ["a provider error", { adapter: () => ({ id: "openai", generate: async () => Promise.reject(new Error("quota exceeded")) }) }, "Image gen failed: quota exceeded"],
    ["an answer that is no picture", { adapter: () => ({ id: "openai", generate: async () => "https://example.invalid/x.png" }) }, "Image gen failed: the provider returned no picture"],
    ["a failed store", { store: async () => ({ ok: false, error: "disk full" }) }, "Image gen failed: disk full"],
  ])("reports %s and stores nothing", async (_case, over, last) => {
    const f = fake(over);
    await generateImage("kite", f.deps);
    expect(f.toasts.at(-1)).toBe(last);
    expect(f.pictures).toEqual([]);
  });

  it("names files by local time with the picture's extension", () => {
    expect(generatedName(when, "jpg")).toBe("generated-image-20261218-090507.jpg");
  });

  it("opens the dialog for /imagegen (or /imggen) without a description", async () => {
    for (const line of ["/imagegen", "/imggen   "]) {
      useImageGenDialog.setState({ open: false });
      expect(await runSlash(line)).toBe(true);
      expect(useImageGenDialog.getState().open).toBe(true);
    }
  });
});
