import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { createPage } from "../ops/navigate";
import { _resetIndexForTests, createWorkspace } from "../store/workspaceIndex";
import { _resetWorkspaceForTests, commitPack, resetToNew, useWorkspaceStore } from "../store/workspaceStore";
import { DocCanvas } from "./DocCanvas";
import { textToDoc } from "./docText";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("the document canvas", () => {
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    localStorage.clear();
    _resetIndexForTests();
    _resetWorkspaceForTests();
    createWorkspace("W");
    resetToNew("W");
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
});
