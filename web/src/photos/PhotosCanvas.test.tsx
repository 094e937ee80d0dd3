// The Photos canvas outside the shell: images picked or dropped become tiles
// of the local library; a selected photo is favourited, deleted and brought
// back by Undo.
import { act, createRef } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { CanvasHandle, CanvasProps } from "../canvas/registry";
import { mountEachTest } from "../test/mount";
import { memoryKeyValue } from "./kvdb.test-support";
import { useLibrary } from "./library";
import { useLocalLibrary } from "./localLibrary";
import { setLocalLibraryStorage } from "./localLibrary.test-support";
import PhotosCanvas from "./PhotosCanvas";
import { cssFilter, DEFAULT_EDIT, editOf, setEdit } from "./edits";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const png = (name: string) => new File([new Uint8Array([0x89, 0x50, 0x4e, 0x47])], name, { type: "image/png" });
const until = async (ok: () => boolean) => {
  for (let i = 0; i < 50 && !ok(); i++) await act(async () => new Promise((r) => setTimeout(r, 10)));
  expect(ok()).toBe(true);
};

describe("the Photos canvas outside the shell", () => {
  const m = mountEachTest();
  beforeEach(async () => {
    // The People panel asks for the face models, which this build does not ship.
    vi.stubGlobal("fetch", async () => new Response("not here", { status: 404, headers: { "content-type": "text/html" } }));
    await setLocalLibraryStorage(memoryKeyValue());
    useLibrary.setState({ selected: new Set(), target: "__all__", search: "", sort: "newest" });
  });
  afterEach(() => vi.unstubAllGlobals());

  const button = (text: string) => [...m.host.querySelectorAll("button")].find((b) => b.textContent === text)!;
  const tiles = () => [...m.host.querySelectorAll<HTMLElement>("[data-photo-tile]")].map((t) => t.title);

  it("shows an edit on the grid's thumbnail too, saying where the edit lives, and names its number buttons plainly", async () => {
    await act(async () => m.root.render(<PhotosCanvas {...({ handleRef: createRef<CanvasHandle>(), readOnly: false } as unknown as CanvasProps)} />));
    await until(() => !!m.host.querySelector("[data-photos-empty]"));
    const input = m.host.querySelector<HTMLInputElement>("[data-photos-import]")!;
    Object.defineProperty(input, "files", { value: [png("pier.png")], configurable: true });
    await act(async () => void input.dispatchEvent(new Event("change", { bubbles: true })));
    await until(() => tiles().length === 1);
    const id = useLocalLibrary.getState().photos[0].id;
    await act(async () => setEdit(id, { ...DEFAULT_EDIT, grayscale: 1, rotate: 90 }));
    await until(() => !!m.host.querySelector(`[data-photo-tile="${id}"] img`));
    const img = m.host.querySelector<HTMLImageElement>(`[data-photo-tile="${id}"] img`)!;
    expect([img.style.filter, img.style.transform]).toEqual([cssFilter(editOf(id)), "rotate(90deg)"]);
    expect(m.host.querySelector(`[data-photo-tile="${id}"] [data-photo-edited]`)!.getAttribute("title")).toBe("Edited in halm — the file on disk is unchanged.");
    expect(["Number photos", "Keep numbers"].map((t) => !!button(t))).toEqual([true, true]);
    await act(async () => setEdit(id, { ...DEFAULT_EDIT }));
  });

  it("adds dropped and picked images, favourites, deletes and undoes", async () => {
    const handle = createRef<CanvasHandle>();
    await act(async () => m.root.render(<PhotosCanvas {...({ handleRef: handle, readOnly: false } as unknown as CanvasProps)} />));
    await until(() => !!m.host.querySelector("[data-photos-empty]"));
    expect(m.host.querySelector("[data-photos-empty]")!.textContent).toBe("No photos yet. Paste or drop images here, or use Import.");

    const drop = new Event("drop", { bubbles: true, cancelable: true }) as Event & { dataTransfer: unknown };
    drop.dataTransfer = { files: [png("beach.png"), new File(["x"], "notes.txt", { type: "text/plain" })] };
    await act(async () => void m.host.querySelector("[data-photos-canvas]")!.dispatchEvent(drop));
    const input = m.host.querySelector<HTMLInputElement>("[data-photos-import]")!;
    Object.defineProperty(input, "files", { value: [png("sunset.png")], configurable: true });
    await act(async () => void input.dispatchEvent(new Event("change", { bubbles: true })));
    await until(() => useLocalLibrary.getState().photos.length === 2);
    await until(() => tiles().length === 2);
    expect(new Set(tiles())).toEqual(new Set(["beach.png", "sunset.png"]));

    await act(async () => void useLibrary.setState({ selected: new Set([useLocalLibrary.getState().photos.find((p) => p.name === "beach.png")!.id]) }));
    await act(async () => button("Favorite").click());
    await act(async () => button("Favorites").click());
    await until(() => tiles().length === 1);
    expect(tiles()).toEqual(["beach.png"]);

    await act(async () => button("Delete").click());
    await until(() => tiles().length === 0);
    await act(async () => button("Undo").click());
    await until(() => tiles().length === 1);
    expect(handle.current!.getText()).toBe("beach.png");
  });
});
