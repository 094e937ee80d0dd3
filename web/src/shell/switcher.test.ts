import { act, createElement } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { freshModelOverFakePacks } from "../test/fakePacks";
import { saveDoc } from "../store/saving";
import { createWorkspace, useWorkspaceIndexStore, type WorkspaceEntry } from "../store/workspaceIndex";
import { resetToNew } from "../store/workspaceStore";
import { distinctTitle, newWorkspace } from "../ops/workspaceOps";
import { listKeyAction } from "./listKeys";
import { OverlayHost } from "./OverlayHost";
import { registerBuiltInOverlays } from "./overlayPlugins";
import { useOverlayStack } from "./overlays";
import { installShortcuts } from "./shortcuts";
import { telling, toggleWorkspaceSwitcher } from "./WorkspaceSwitcher";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

describe("keys of a list dialog", () => {
  const k = (key: string, more: Partial<KeyboardEvent> = {}) => ({ key, ctrlKey: false, metaKey: false, altKey: false, ...more });
  it.each<[string, ReturnType<typeof k>, number, number, ReturnType<typeof listKeyAction>]>([
    ["down moves", k("ArrowDown"), 0, 3, { move: 1 }],
    ["down wraps at the end", k("ArrowDown"), 2, 3, { move: 0 }],
    ["up wraps at the start", k("ArrowUp"), 0, 3, { move: 2 }],
    ["Home and End", k("End"), 0, 3, { move: 2 }],
    ["Enter picks", k("Enter"), 1, 3, { pick: true }],
    ["Enter in an empty list does nothing", k("Enter"), 0, 0, null],
    ["Escape closes", k("Escape"), 1, 3, { close: true }],
    ["Ctrl+O is left to the shortcut table", k("o", { ctrlKey: true }), 0, 3, null],
    ["letters are left alone", k("a"), 0, 3, null],
  ])("%s", (_n, e, index, count, want) => expect(listKeyAction(e, index, count)).toEqual(want));
});

describe("default names of new workspaces", () => {
  it.each<[string[], string]>([
    [[], "Untitled Workspace"],
    [["Untitled Workspace"], "Untitled Workspace 2"],
    [["Untitled Workspace", "untitled workspace 2"], "Untitled Workspace 3"],
    [["Untitled Workspace", "Untitled Workspace 3"], "Untitled Workspace 2"],
    [["Plan"], "Untitled Workspace"],
  ])("%j → %s", (taken, want) => expect(distinctTitle("Untitled Workspace", taken)).toBe(want));

  it("tells workspaces with the same name apart, and only those", () => {
    const w = (id: string, title: string): WorkspaceEntry => ({ id, title, createdAt: 0, updatedAt: 0, canvasType: "doc" });
    const second = telling([w("aaaaaa1", "Plan"), w("bbbbbb2", "Plan"), w("cccccc3", "Trip")]);
    expect([...second.keys()]).toEqual(["aaaaaa1", "bbbbbb2"]);
    expect(second.get("aaaaaa1")).not.toBe(second.get("bbbbbb2"));
  });
});

describe("the switcher in the window", () => {
  let host: HTMLDivElement;
  let root: Root;
  let behind: HTMLTextAreaElement;
  let offKeys: () => void;
  let seenBehind: string[];
  let first = "";

  const press = (key: string, target: EventTarget = document.activeElement ?? window) =>
    act(async () => {
      target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
    });
  const names = () => [...host.querySelectorAll(".ws-switch [role=option]")].map((b) => b.textContent);
  const selected = () => host.querySelector(".ws-switch [aria-selected=true]")?.textContent;

  beforeEach(async () => {
    await freshModelOverFakePacks();
    registerBuiltInOverlays();
    first = createWorkspace("Untitled Workspace");
    resetToNew("Untitled Workspace");
    await saveDoc(first);
    await newWorkspace();
    useOverlayStack.setState({ stack: [] });
    behind = document.createElement("textarea");
    seenBehind = [];
    behind.addEventListener("keydown", (e) => seenBehind.push(e.key));
    document.body.append(behind);
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
    await act(async () => root.render(createElement(OverlayHost)));
    offKeys = installShortcuts();
    behind.focus();
  });
  afterEach(async () => {
    offKeys();
    await act(async () => root.unmount());
    host.remove();
    behind.remove();
    useOverlayStack.setState({ stack: [] });
  });

  it("names the second new workspace apart from the first", () => {
    expect(useWorkspaceIndexStore.getState().workspaces.map((w) => w.title).sort()).toEqual(["Untitled Workspace", "Untitled Workspace 2"]);
  });

  it("moves with the arrows, opens with Enter, and the editor behind hears none of it", async () => {
    await act(async () => void toggleWorkspaceSwitcher());
    expect(names()).toEqual(["Untitled Workspace 2 · open", "Untitled Workspace", "+ New workspace"]);
    expect(selected()).toBe("Untitled Workspace 2 · open");
    expect(host.contains(document.activeElement)).toBe(true);
    await press("ArrowDown", behind);
    expect(selected()).toBe("Untitled Workspace");
    await press("ArrowDown");
    await press("ArrowDown");
    expect(selected()).toBe("Untitled Workspace 2 · open");
    await press("ArrowUp");
    expect(selected()).toBe("+ New workspace");
    await press("ArrowUp");
    await press("Enter");
    expect(seenBehind).toEqual([]);
    expect(useOverlayStack.getState().stack).toEqual([]);
    await act(async () => {
      await new Promise((r) => setTimeout(r, 20));
    });
    expect(useWorkspaceIndexStore.getState().activeWorkspaceId).toBe(first);
  });

  it("closes on Escape without the page behind seeing it, and names the workspace it would delete", async () => {
    await act(async () => void toggleWorkspaceSwitcher());
    const del = host.querySelector<HTMLButtonElement>(".ws.delete")!;
    expect(del.textContent).toBe("Delete “Untitled Workspace 2”");
    await act(async () => del.click());
    expect(del.textContent).toBe("Click again to delete “Untitled Workspace 2”");
    await press("Escape", behind);
    expect(seenBehind).toEqual([]);
    expect(useOverlayStack.getState().stack).toEqual([]);
  });
});
