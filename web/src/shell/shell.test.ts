import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchDomAction, onDomAction, acted } from "../core/actionBus";
import { _resetIndexForTests, createWorkspace } from "../store/workspaceIndex";
import { commitPack, deletePack, resetToNew, startWorkspaceSession, useWorkspaceStore } from "../store/workspaceStore";
import { parseNavigationPhrase, step, visit, VIEW_HISTORY_MAX, isBackPhrase, type ViewHistory } from "./navigation";
import { ALIAS_MAP, APPS_RAIL, BOTTOM_RAIL, CONTENT_RAIL, TOP_RAIL } from "./rails";
import { _resetUndoForTests, installUndo, pushSnapshot, noteCanvasEdit, resolveHistory, setLedgerSource, snapshotCounts } from "./undo";

const doc = (text: string) => ({ type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] });

describe("rails", () => {
  it("orders the rails and maps every label and alias to its canvas", () => {
    expect(CONTENT_RAIL.map((r) => r.id)).toEqual(["home.page", "doc.page", "sheet.page", "slides.page", "playground.page"]);
    expect(APPS_RAIL.map((r) => r.label)).toEqual(["Mail", "Calendar", "Photos", "Files", "Agents", "Apps", "Projects", "Notes", "Atlas"]);
    expect(TOP_RAIL).toHaveLength(14);
    expect(BOTTOM_RAIL.map((r) => [r.label, r.functionId, r.functionArgs])).toEqual([
      ["Diag", "settings.open", { section: "diagnostics" }],
      ["Settings", "settings.open", undefined],
    ]);
    const cases: Array<[string, string]> = [
      ["dashboard", "home"], ["documents", "doc"], ["excel", "sheet"], ["deck", "slides"], ["sandbox", "playground"],
      ["inbox", "email"], ["mail", "email"], ["calendar", "calendar"], ["photo", "photos"], ["file", "stacks"],
      ["mcp", "apps"], ["project", "projects"], ["note", "notes"], ["navigator", "atlas"], ["log", "diagnostics"], ["setting", "settings"],
    ];
    for (const [alias, canvas] of cases) expect(ALIAS_MAP.get(alias), alias).toBe(canvas);
  });
});

describe("navigation phrases", () => {
  it.each([
    ["go to mail", "email"],
    ["open the docs", "doc"],
    ["switch to my calendar", "calendar"],
    ["goto spreadsheet", "sheet"],
    ["switch app photos", "photos"],
    ["open settings.", "settings"],
    ["open the pod bay doors", null],
    ["mail", null],
  ])("%s", (phrase, want) => expect(parseNavigationPhrase(phrase)).toBe(want));
  it("recognises going back", () => {
    expect(["back", "go back", "Take me back", "previous page"].every(isBackPhrase)).toBe(true);
    expect(isBackPhrase("back up my files")).toBe(false);
  });
});

describe("view history", () => {
  const e = (i: number) => ({ canvasType: "doc", workspaceId: `w${i}`, label: `W${i}` });
  it("keeps one entry per key with the newest label", () => {
    let h: ViewHistory = { entries: [], index: -1 };
    h = visit(h, { canvasType: "doc", workspaceId: "a", label: "One" });
    h = visit(h, { canvasType: "doc", workspaceId: "a", label: "Two" });
    expect(h).toEqual({ entries: [{ canvasType: "doc", workspaceId: "a", label: "Two" }], index: 0 });
  });
  it("keeps the newest 50 and steps back 49 times", () => {
    let h: ViewHistory = { entries: [], index: -1 };
    for (let i = 0; i < 51; i++) h = visit(h, e(i));
    expect(h.entries).toHaveLength(VIEW_HISTORY_MAX);
    expect(h.entries[0].workspaceId).toBe("w1");
    let backs = 0;
    for (;;) {
      const r = step(h, -1, () => true);
      if (!r.ok) break;
      h = r.history;
      backs++;
    }
    expect(backs).toBe(49);
    // Forward from the start, then a visit drops what lay ahead.
    h = step(h, 1, () => true).history;
    h = visit(h, { canvasType: "sheet", workspaceId: null, label: "Spreadsheet" });
    expect(h.entries).toHaveLength(3);
    expect(step(h, -1, () => false)).toMatchObject({ ok: false });
  });
});

describe("undo arbitration", () => {
  let uninstall: () => void;
  beforeEach(() => {
    localStorage.clear();
    _resetIndexForTests();
    startWorkspaceSession({ preImage: pushSnapshot });
    _resetUndoForTests();
    createWorkspace("W");
    resetToNew("W");
    uninstall = installUndo();
  });
  afterEach(() => uninstall());

  it("restores the snapshot taken before an agent write, then redoes it", () => {
    const id = useWorkspaceStore.getState().currentPackId;
    commitPack(id, doc("mine"), "user-edit");
    commitPack(id, doc("agent"), "agent-write");
    expect(snapshotCounts(id)).toEqual({ undo: 1, redo: 0 });
    expect(dispatchDomAction("halm:history", { op: "undo" })).toMatchObject({ kind: "acted" });
    expect(useWorkspaceStore.getState().packs[id].content).toEqual(doc("mine"));
    expect(dispatchDomAction("halm:history", { op: "redo" })).toMatchObject({ kind: "acted" });
    expect(useWorkspaceStore.getState().packs[id].content).toEqual(doc("agent"));
  });

  it("lets the canvas undo first when it was edited after the newest snapshot", () => {
    const id = useWorkspaceStore.getState().currentPackId;
    commitPack(id, doc("agent"), "agent-write");
    vi.useFakeTimers();
    vi.advanceTimersByTime(10);
    noteCanvasEdit(id);
    vi.useRealTimers();
    const off = onDomAction("halm:canvas-op", () => acted("editor undo"));
    expect(resolveHistory({ op: "undo" })).toEqual({ kind: "acted", note: "canvas undo", receipt: undefined });
    off();
    expect(snapshotCounts(id).undo).toBe(1);
  });

  it("answers plainly when there is nothing to undo", () => {
    expect(resolveHistory({ op: "undo" })).toEqual({ kind: "tell", msg: "Nothing to undo." });
    expect(resolveHistory({ op: "redo", pageId: "gone" })).toEqual({ kind: "tell", msg: "Nothing to redo — that page has no content to restore." });
  });

  it("puts a page an agent deleted back at its old place from the prompt bar", () => {
    const ws = useWorkspaceStore.getState().loadedDocId!;
    const id = useWorkspaceStore.getState().currentPackId;
    const items = useWorkspaceStore.getState().items.slice();
    deletePack(id, "run-1");
    setLedgerSource(() => [{ wsId: ws, pageId: id, kind: "delete", label: "Plan", at: Date.now() }]);
    expect(resolveHistory({ op: "undo", aim: "last-write" })).toMatchObject({ kind: "acted", note: "undid the delete — put Plan back" });
    expect(useWorkspaceStore.getState().items).toEqual(items);
    expect(useWorkspaceStore.getState().currentPackId).toBe(id);
    setLedgerSource(() => [{ wsId: ws, pageId: "x", kind: "create", label: "Notes", at: Date.now() }]);
    expect(resolveHistory({ op: "undo", aim: "last-write" })).toEqual({
      kind: "tell",
      msg: "The last thing that happened was creating Notes — I can't undo that from here. Delete the page if you want it gone.",
    });
  });
});

describe("deleting a workspace", () => {
  it("refuses the only workspace, and deletes the open one for good, loading the next", async () => {
    const { freshModelOverFakePacks } = await import("../test/fakePacks");
    const { saveDoc } = await import("../store/saving");
    const { useWorkspaceIndexStore, setActiveWorkspaceId } = await import("../store/workspaceIndex");
    const { loadDoc } = await import("../store/workspaceStore");
    const { removeWorkspace, workspaceDeleteBlocked } = await import("../ops/workspaceOps");
    const core = await freshModelOverFakePacks();
    const keep = createWorkspace("Keep");
    resetToNew("Keep");
    await saveDoc(keep);
    expect(workspaceDeleteBlocked()).toBe("Can’t delete the only workspace");
    await removeWorkspace(keep);
    expect(core.records.has(keep)).toBe(true);

    const gone = createWorkspace("Gone");
    setActiveWorkspaceId(gone);
    resetToNew("Gone");
    commitPack(useWorkspaceStore.getState().currentPackId, doc("bye"), "user-edit");
    await saveDoc(gone);
    expect(core.records.has(gone)).toBe(true);
    expect(workspaceDeleteBlocked()).toBeNull();
    await removeWorkspace(gone);
    expect(core.records.has(gone)).toBe(false);
    expect([...core.rows.entries()].some(([k, r]) => k.startsWith(`${gone}/`) && !r.deleted)).toBe(false);
    expect(useWorkspaceIndexStore.getState().workspaces.map((w) => w.id)).toEqual([keep]);
    expect(useWorkspaceIndexStore.getState().activeWorkspaceId).toBe(keep);
    expect(useWorkspaceStore.getState().loadedDocId).toBe(keep);
    expect(await loadDoc(keep)).toEqual({ ok: true });
  });
});

describe("keyboard shortcuts", () => {
  type Chord = { key: string; code?: string; ctrlKey?: boolean; metaKey?: boolean; shiftKey?: boolean; altKey?: boolean };
  const ctrl = (key: string, more: Partial<Chord> = {}): Chord => ({ key, ctrlKey: true, ...more });
  it.each<[string, Chord, string | null]>([
    ["Ctrl+S", ctrl("s"), "save"],
    ["Ctrl+Shift+E", ctrl("E", { shiftKey: true }), "export"],
    ["Ctrl+/", ctrl("/"), "prompt"],
    ["Ctrl+,", ctrl(",", { code: "Comma" }), "settings"],
    ["Ctrl+Shift+C", ctrl("C", { shiftKey: true }), "copy"],
    ["Ctrl+Shift+F", ctrl("F", { shiftKey: true }), "focus"],
    ["Ctrl+? (Shift+/ on the keyboard)", ctrl("?", { shiftKey: true }), "sheet"],
    ["Ctrl+Shift+/ reported as /", ctrl("/", { shiftKey: true }), "sheet"],
    ["Ctrl+K", ctrl("k"), "palette"],
    ["Ctrl+Shift+U", ctrl("U", { shiftKey: true }), "updates"],
    ["Ctrl+O", ctrl("o"), "switcher"],
    ["Ctrl+O with Caps Lock", ctrl("O"), "switcher"],
    ["Cmd+O", { key: "o", metaKey: true }, "switcher"],
    ["Ctrl+Shift+O", ctrl("O", { shiftKey: true }), null],
    ["Ctrl+Alt+O", ctrl("o", { altKey: true }), null],
    ["O alone", { key: "o" }, null],
    ["Ctrl+Shift+S", ctrl("S", { shiftKey: true }), null],
    ["Ctrl+Shift+K", ctrl("K", { shiftKey: true }), null],
    ["Ctrl+Z belongs to undo", ctrl("z"), null],
    ["Ctrl+Shift+R (no review mode yet)", ctrl("R", { shiftKey: true }), null],
  ])("%s", async (_name, chord, want) => {
    const { shortcutFor } = await import("./chrome");
    expect(shortcutFor({ code: "", ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...chord })).toBe(want);
  });

  it("Ctrl+O opens the workspace switcher and closes it again, wherever it sits in the overlay stack", async () => {
    const { installShortcuts } = await import("./chrome");
    const { SWITCHER_PLUGIN } = await import("./WorkspaceSwitcher");
    const { openOverlay, useOverlayStack } = await import("./overlays");
    useOverlayStack.setState({ stack: [] });
    const off = installShortcuts();
    const press = () => {
      const ev = new KeyboardEvent("keydown", { key: "o", ctrlKey: true, cancelable: true });
      window.dispatchEvent(ev);
      return ev.defaultPrevented;
    };
    const plugins = () => useOverlayStack.getState().stack.map((o) => o.pluginId);
    try {
      expect(press()).toBe(true);
      expect(plugins()).toEqual([SWITCHER_PLUGIN]);
      press();
      expect(plugins()).toEqual([]);
      press();
      openOverlay({ instanceId: "ov-log", pluginId: "audit.history", state: null, baseFrame: null });
      press();
      expect(plugins()).toEqual(["audit.history"]);
      // A key press some other handler already took is left alone.
      const taken = new KeyboardEvent("keydown", { key: "o", ctrlKey: true, cancelable: true });
      taken.preventDefault();
      window.dispatchEvent(taken);
      expect(plugins()).toEqual(["audit.history"]);
    } finally {
      off();
      useOverlayStack.setState({ stack: [] });
    }
  });

  it("says it copied only when the clipboard took the text", async () => {
    const { copyWithNotice } = await import("./clipboard");
    const { useToast } = await import("../core/toast");
    const clip = Object.getOwnPropertyDescriptor(navigator, "clipboard");
    const withClipboard = (c: unknown) => Object.defineProperty(navigator, "clipboard", { value: c, configurable: true });
    try {
      const written: string[] = [];
      withClipboard({ writeText: async (t: string) => void written.push(t) });
      expect(await copyWithNotice("# Plan")).toBe(true);
      expect(written).toEqual(["# Plan"]);
      expect(useToast.getState().message).toBe("Copied to clipboard");
      withClipboard({ writeText: () => Promise.reject(new Error("Write permission denied.")) });
      expect(await copyWithNotice("# Plan")).toBe(false);
      expect(useToast.getState().message).toBe("Couldn't copy to the clipboard — Write permission denied.");
      withClipboard(undefined);
      expect(await copyWithNotice("# Plan")).toBe(false);
      expect(useToast.getState().message).toBe("Couldn't copy to the clipboard — no clipboard in this window");
    } finally {
      if (clip) Object.defineProperty(navigator, "clipboard", clip);
      else delete (navigator as { clipboard?: unknown }).clipboard;
    }
  });
});
