import { act } from "react";
import { freshWorkspace } from "../test/workspace";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createPage } from "../ops/navigate";
import { commitPack, generationOf, useWorkspaceStore } from "../store/workspaceStore";
import { editorHistoryOfField } from "../canvas/edits";
import { DocumentCanvas } from "./DocumentCanvas";
import { docHandle } from "./handle";
import type { DocJson } from "./format";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const para = (text: string): DocJson => ({ type: "paragraph", content: [{ type: "text", text }] });
const doc = (...blocks: DocJson[]): DocJson => ({ type: "doc", content: blocks });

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
  const pageOf = (id: string) => useWorkspaceStore.getState().packs[id];
  const mount = async (id: string, readOnly = false) => {
    await act(async () => root.render(<DocumentCanvas page={pageOf(id)} readOnly={readOnly} />));
  };
  const rerender = async (id: string) => mount(id);
  const titleField = () => host.querySelector<HTMLInputElement>(".doc-title")!;
  const body = () => host.querySelector<HTMLElement>(".ProseMirror")!;
  const stored = (id: string) => JSON.stringify(pageOf(id).content);
  const handle = (id: string) => docHandle(id)!;
  const typeText = async (text: string) => {
    await act(async () => {
      body().focus();
      body().dispatchEvent(new FocusEvent("focus"));
    });
    const view = (body() as unknown as { editor: { view: import("@tiptap/pm/view").EditorView } }).editor.view;
    await act(async () => void view.dispatch(view.state.tr.insertText(text)));
  };
  const key = async (k: string, more: KeyboardEventInit = {}) => {
    const init = { key: k, keyCode: k.toUpperCase().charCodeAt(0), ctrlKey: true, bubbles: true, cancelable: true, ...more };
    const ev = new KeyboardEvent("keydown", init as KeyboardEventInit);
    await act(async () => void body().dispatchEvent(ev));
    return ev;
  };

  it("puts the cursor in the title of a new page, and Enter there moves it to the start of the body", async () => {
    const id = createPage("doc");
    commitPack(id, doc(para("first line")), "user-edit");
    await mount(id);
    expect(document.activeElement).toBe(titleField());
    const enter = new KeyboardEvent("keydown", { key: "Enter", bubbles: true, cancelable: true });
    await act(async () => void titleField().dispatchEvent(enter));
    expect(enter.defaultPrevented).toBe(true);
    expect(body().contains(document.activeElement) || document.activeElement === body()).toBe(true);
    expect(handle(id).getSelection()).toMatchObject({ from: 1, to: 1 });
  });

  it("leaves the cursor alone on a page that was only opened", async () => {
    const id = useWorkspaceStore.getState().currentPackId;
    await mount(id);
    expect(document.activeElement).not.toBe(titleField());
  });

  it("commits typed text, undoes it with Ctrl+Z and redoes with Ctrl+Shift+Z, saving each step", async () => {
    const id = useWorkspaceStore.getState().currentPackId;
    await mount(id);
    await typeText("Shop list");
    expect(stored(id)).toContain('"Shop list"');
    const field = editorHistoryOfField(body())!;
    expect([field.canUndo(), field.canRedo()]).toEqual([true, false]);
    const z = await key("z");
    expect(z.defaultPrevented).toBe(true);
    expect(stored(id)).not.toContain("Shop list");
    expect(field.canRedo()).toBe(true);
    await key("Z", { shiftKey: true });
    expect(stored(id)).toContain('"Shop list"');
  });

  it("gives every block an id on open, stores them, and keeps that step out of the undo history", async () => {
    const id = createPage("doc");
    commitPack(id, doc(para("one"), { type: "bulletList", content: [{ type: "listItem", content: [para("two")] }] }), "user-edit");
    await mount(id);
    const ids = stored(id).match(/"dataNodeId":"[0-9a-f-]{36}"/g) ?? [];
    expect(ids.length).toBe(4);
    expect(new Set(ids).size).toBe(4);
    expect(editorHistoryOfField(body())!.canUndo()).toBe(false);
  });

  it("keeps levels 4 to 6 in the stored body and shows them as a level-1 heading", async () => {
    const id = createPage("doc");
    commitPack(id, doc({ type: "heading", attrs: { level: 5 }, content: [{ type: "text", text: "Deep" }] }), "user-edit");
    await mount(id);
    expect(body().querySelector("h1")?.textContent).toBe("Deep");
    expect(stored(id)).toContain('"level":5');
  });

  it("opens a malformed body with the sample story, warns naming the page, and does not save over it", async () => {
    const id = createPage("doc");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    useWorkspaceStore.setState((s) => ({ packs: { ...s.packs, [id]: { ...s.packs[id], content: { type: "doc", content: "oops" } } } }));
    await mount(id);
    expect(body().querySelector("h1")?.textContent).toBe("The Lighthouse Keeper");
    expect(body().querySelector("em")?.textContent).toBe("A short story, by the editor");
    expect(["hr", "h2", "blockquote"].map((t) => body().querySelectorAll(t).length)).toEqual([1, 2, 1]);
    expect(stored(id)).toBe('{"type":"doc","content":"oops"}');
    expect(warn.mock.calls.flat().join(" ")).toContain(id);
    warn.mockRestore();
  });

  it("stays read-only showing Loading… until the stored content arrives, and typing before that never commits", async () => {
    const id = createPage("doc");
    useWorkspaceStore.setState((s) => ({ packs: { ...s.packs, [id]: { ...s.packs[id], content: undefined } } }));
    await mount(id);
    expect(host.querySelector(".doc-loading")?.textContent).toBe("Loading…");
    expect(body().getAttribute("contenteditable")).toBe("false");
    await typeText("early");
    expect(pageOf(id).content).toBeUndefined();
    useWorkspaceStore.setState((s) => ({ packs: { ...s.packs, [id]: { ...s.packs[id], content: doc(para("stored words")) } } }));
    await rerender(id);
    expect(host.querySelector(".doc-loading")).toBeNull();
    expect(handle(id).getText()).toBe("stored words");
    expect(body().getAttribute("contenteditable")).toBe("true");
  });

  it("takes a newer stored write in instead of overwriting it with an edit made on the older content", async () => {
    const id = useWorkspaceStore.getState().currentPackId;
    await mount(id);
    await typeText("mine");
    const gen = generationOf(id);
    // A write lands in the store that the editor has not shown yet.
    commitPack(id, doc(para("newer")), "agent-write", { parent: gen });
    await typeText("!");
    expect(stored(id)).toContain('"newer"');
    await rerender(id);
    expect(handle(id).getText()).toBe("newer");
  });

  it("runs the editor's own undo for the Edit menu while the editor is focused", async () => {
    const id = useWorkspaceStore.getState().currentPackId;
    await mount(id);
    await typeText("abc");
    const own = editorHistoryOfField(document.activeElement);
    expect(own).toBeDefined();
    await act(async () => void own!.undo());
    // (the quotes keep a random block id that happens to hold "abc" from matching)
    expect(stored(id)).not.toContain('"abc"');
  });
});
