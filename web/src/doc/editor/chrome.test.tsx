import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { freshWorkspace } from "../../test/workspace";
import { createPage } from "../../ops/navigate";
import { dispatchDomAction } from "../../core/actionBus";
import { useToast } from "../../core/toast";
import { commitPack, useWorkspaceStore } from "../../store/workspaceStore";
import { DocumentCanvas } from "../DocumentCanvas";
import type { DocJson } from "../format";
import { setDocAdapterSource, type TextAdapter } from "./model";
import { pageComments } from "./comments";
import { docHandle } from "../handle";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const para = (text: string): DocJson => ({ type: "paragraph", content: [{ type: "text", text }] });
const answering = (...answers: string[]): TextAdapter => ({
  complete: () =>
    (async function* () {
      yield answers.shift() ?? "";
    })(),
});

describe("the editor's surroundings on a mounted page", () => {
  let host: HTMLDivElement;
  let root: Root;
  let id: string;
  beforeEach(async () => {
    freshWorkspace();
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    id = createPage("doc");
    commitPack(id, { type: "doc", content: [para("Alpha beta gamma delta."), para("Second paragraph here.")] }, "user-edit");
    await act(async () => root.render(<DocumentCanvas page={useWorkspaceStore.getState().packs[id]} readOnly={false} />));
  });
  afterEach(async () => {
    setDocAdapterSource(() => null);
    await act(async () => root.unmount());
    host.remove();
  });
  const view = () => (host.querySelector(".ProseMirror") as unknown as { editor: import("@tiptap/core").Editor }).editor;
  const toastText = () => JSON.stringify(useToast.getState());
  const button = (label: string) => [...host.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.getAttribute("aria-label") === label || b.textContent === label)!;

  it("opens the find bar with Ctrl+F, prefilled from a short selection", async () => {
    const editor = view();
    editor.commands.setTextSelection({ from: 7, to: 11 });
    await act(async () => void editor.view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: "f", keyCode: 70, ctrlKey: true, bubbles: true, cancelable: true })));
    const field = host.querySelector<HTMLInputElement>(".doc-find input[aria-label=Find]")!;
    expect(field.value).toBe("beta");
    expect(host.querySelector(".doc-find-count")!.textContent).toBe("1 of 1");
    expect(host.querySelector('.doc-find input[aria-label="Replace with"]')).toBeNull();
  });

  it("the comment button is disabled without a selection and adds a comment with one", async () => {
    expect(button("Add comment").disabled).toBe(true);
    expect(button("Add comment").title).toBe("Select text to comment");
    const editor = view();
    await act(async () => void editor.commands.setTextSelection({ from: 1, to: 6 }));
    await act(async () => button("Add comment").click());
    const area = host.querySelector<HTMLTextAreaElement>(".doc-comment-pop textarea")!;
    // Linux spells the chord with Ctrl.
    expect(area.placeholder).toBe("Leave a comment… (Ctrl+↵ to submit)");
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, "value")!.set!;
      set.call(area, "Sharper opening?");
      area.dispatchEvent(new Event("input", { bubbles: true }));
    });
    await act(async () => void area.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", ctrlKey: true, bubbles: true })));
    expect(pageComments(id)).toMatchObject([{ anchorText: "Alpha", text: "Sharper opening?", from: 1, to: 6, resolved: false }]);
    expect(host.querySelector(".halm-comment-highlight")?.textContent).toBe("Alpha");
    // Typing before the comment moves its stored range with the words.
    await act(async () => void editor.view.dispatch(editor.state.tr.insertText("So ", 1)));
    expect(pageComments(id)[0]).toMatchObject({ from: 4, to: 9 });
  });

  it("AI Review adds comments by the reviewer, painting only quotes it finds", async () => {
    setDocAdapterSource(() => answering('```json\n[{"quote": "beta gamma", "comment": "Vague."}, {"quote": "not in the page", "comment": "Lost."}]\n```'));
    await act(async () => void dispatchDomAction("halm:doc-action", { id: "ai-review" }));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    const list = pageComments(id);
    expect(list.map((c) => [c.text, c.author.name, c.author.color, c.to > c.from])).toEqual([
      ["Vague.", "AI Review", "#8b5cf6", true],
      ["Lost.", "AI Review", "#8b5cf6", false],
    ]);
    expect([...host.querySelectorAll(".halm-comment-highlight")].map((e) => e.textContent)).toEqual(["beta gamma"]);
    expect(host.textContent).toContain("Comments (2)");
  });

  it("the viewport's echo of a stored edit leaves the editor and its undo alone", async () => {
    const handle = docHandle(id);
    const editor = view();
    await act(async () => void editor.view.dispatch(editor.state.tr.insertText("xyz", 1)));
    await act(async () => handle!.setContent(useWorkspaceStore.getState().packs[id].content, { external: true }));
    expect(editor.getText()).toContain("xyzAlpha");
    await act(async () => void editor.commands.undo());
    expect(editor.getText()).not.toContain("xyz");
    // A caller's own document still lands; anything else is ignored.
    await act(async () => handle!.setContent({ type: "doc", content: [para("Replaced.")] }));
    expect(editor.getText()).toBe("Replaced.");
    await act(async () => handle!.setContent("not a document"));
    expect(editor.getText()).toBe("Replaced.");
  });

  it.each<[string, string, string]>([
    ["a refine action without a selection", "polish", "Select some text first, then click polish."],
    ["no provider for a direct run", "summarize", "No AI provider configured. Open Settings → AI."],
  ])("%s", async (_n, action, notice) => {
    const editor = view();
    if (action === "summarize") editor.commands.setTextSelection({ from: 1, to: 6 });
    await act(async () => void dispatchDomAction("halm:doc-action", { id: action }));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(toastText()).toContain(notice);
  });

  it("runs an action against the adapter when no prompt runner answers", async () => {
    setDocAdapterSource(() => answering("## Summary\n\nShort."));
    const editor = view();
    editor.commands.setTextSelection({ from: 1, to: 6 });
    await act(async () => void dispatchDomAction("halm:doc-action", { id: "summarize" }));
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect((editor.getJSON().content as DocJson[]).some((b) => b.type === "heading" && b.content?.[0].text === "Summary")).toBe(true);
  });
});
