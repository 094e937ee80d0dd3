import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

const generated = vi.hoisted(() => [] as string[]);
vi.mock("./imagegen", async (orig) => ({
  ...(await orig<typeof import("./imagegen")>()),
  generateImage: async (p: string) => void generated.push(p),
}));

import { ImageGenDialog } from "./ImageGenDialog";
import { openImageGen, useImageGenDialog } from "./imagegen";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the image-generation dialog", () => {
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    generated.length = 0;
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    act(() => root.render(<ImageGenDialog />));
    act(() => openImageGen());
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  const field = () => host.querySelector<HTMLTextAreaElement>("textarea")!;
  const type = (text: string) =>
    act(() => {
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
      set.call(field(), text);
      field().dispatchEvent(new Event("input", { bubbles: true }));
    });
  const key = (k: string) => act(() => void field().dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true })));

  it("shows its title, field and buttons", () => {
    expect(host.querySelector('[role="dialog"]')?.getAttribute("aria-label")).toBe("Generate an image");
    expect(field().placeholder).toBe("Describe the image you want…");
    expect([...host.querySelectorAll("button")].map((b) => b.textContent)).toEqual(["Cancel", "Generate"]);
  });

  it.each([
    ["Enter generates and closes", "a red kite", "Enter", ["a red kite"], false],
    ["Enter on an empty description does nothing", "   ", "Enter", [], true],
    ["Escape closes without generating", "a red kite", "Escape", [], false],
  ])("%s", (_case, text, k, want, open) => {
    type(text);
    key(k);
    expect(generated).toEqual(want);
    expect(useImageGenDialog.getState().open).toBe(open);
  });
});
