import { act } from "react";
import { freshWorkspace } from "../test/workspace";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPage } from "../ops/navigate";
import { commitPack, useWorkspaceStore } from "../store/workspaceStore";
import { editorHistoryOfField } from "../canvas/edits";
import { DocCanvas } from "./DocCanvas";
import { GROUP_PAUSE_MS } from "./textHistory";
import { textToDoc } from "./docText";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the document canvas", () => {
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    freshWorkspace();
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(async () => {
    await act(async () => root.unmount());
    host.remove();
  });
  const mount = async (id: string) => {
    const page = useWorkspaceStore.getState().packs[id];
    await act(async () => root.render(<DocCanvas page={page} readOnly={false} />));
  };
  const titleField = () => host.querySelector<HTMLInputElement>(".doc-title")!;
  const body = () => host.querySelector<HTMLTextAreaElement>(".doc-body")!;

  it("puts the cursor in the title of a new page, and Enter there moves it to the start of the body", async () => {
    const id = createPage("doc");
    commitPack(id, textToDoc("first line"), "user-edit");
    await mount(id);
    expect(document.activeElement).toBe(titleField());
    const enter = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
    await act(async () => void titleField().dispatchEvent(enter));
    expect(enter.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(body());
    expect([body().selectionStart, body().selectionEnd]).toEqual([0, 0]);
  });

  it("leaves the cursor alone on a page that was only opened", async () => {
    const id = useWorkspaceStore.getState().currentPackId;
    await mount(id);
    expect(document.activeElement).not.toBe(titleField());
  });

  const type = async (v: string, inputType = "insertText") => {
    const el = body();
    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!.call(el, v);
    el.setSelectionRange(v.length, v.length);
    await act(async () => void el.dispatchEvent(new InputEvent("input", { bubbles: true, inputType })));
  };
  const key = async (k: string, more: KeyboardEventInit = {}) => {
    const ev = new KeyboardEvent("keydown", { key: k, ctrlKey: true, bubbles: true, cancelable: true, ...more });
    await act(async () => void body().dispatchEvent(ev));
    return ev;
  };
  const stored = () => JSON.stringify(useWorkspaceStore.getState().packs[useWorkspaceStore.getState().currentPackId].content);

  it("takes back one typing group per Ctrl+Z, saves each step, and redoes with Ctrl+Shift+Z", async () => {
    vi.useFakeTimers({ toFake: ["Date"] });
    try {
      const id = useWorkspaceStore.getState().currentPackId;
      await mount(id);
      body().focus();
      for (const v of ["S", "Sh", "Sho", "Shop"]) await type(v);
      vi.advanceTimersByTime(GROUP_PAUSE_MS + 100);
      for (const v of ["Shop ", "Shop l", "Shop li"]) await type(v);
      const field = editorHistoryOfField(body())!;
      expect([field.canUndo(), field.canRedo()]).toEqual([true, false]);
      const z = await key("z");
      expect(z.defaultPrevented).toBe(true);
      expect(body().value).toBe("Shop");
      expect(stored()).toContain('"Shop"');
      await key("z");
      expect(body().value).toBe("");
      expect([field.canUndo(), field.canRedo()]).toEqual([false, true]);
      await key("Z", { shiftKey: true });
      expect(body().value).toBe("Shop");
      await key("y");
      expect(body().value).toBe("Shop li");
      expect(stored()).toContain('"Shop li"');
      expect(field.canRedo()).toBe(false);
    } finally {
      vi.useRealTimers();
    }
  });
});
