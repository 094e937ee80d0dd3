import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dispatchDomAction, onDomAction, acted } from "../core/actionBus";
import { createWorkspace } from "../store/workspaceIndex";
import { _resetIndexForTests } from "../store/workspaceIndex.test-support";
import { commitPack, deletePack, resetToNew, startWorkspaceSession, useWorkspaceStore } from "../store/workspaceStore";
import { appActionTable } from "../actions/appActions.test-support";
import { ALIAS_MAP, APPS_RAIL, BOTTOM_RAIL, CONTENT_RAIL, TOP_RAIL } from "./rails";
import { noteCanvasEdit } from "../canvas/edits";
import { installUndo, pushSnapshot, resolveHistory, setLedgerSource, snapshotCounts } from "./undo";
import { _resetUndoForTests } from "./undo.test-support";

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

describe("app-wide phrases", () => {
  const table = appActionTable([...ALIAS_MAP.keys()]);
  /** The action and arguments the first matching pattern gives a prompt, as the router's pattern stage sees them. */
  function route(prompt: string): [string, Record<string, unknown>] | null {
    for (const a of table) {
      for (const p of a.patterns ?? []) {
        const re = p instanceof RegExp ? p : typeof p === "string" ? new RegExp(p, "i") : p.pattern instanceof RegExp ? p.pattern : new RegExp(p.pattern, "i");
        const m = prompt.match(re);
        if (!m) continue;
        // An argument reader may turn a match down (null): the next pattern is tried.
        const args = p instanceof RegExp || typeof p === "string" || !p.extract ? {} : p.extract(m);
        if (args) return [a.id, args];
      }
    }
    return null;
  }
  it.each([
    ["go to mail", "app.switch_canvas", { target: "mail" }],
    ["open the docs", "app.switch_canvas", { target: "docs" }],
    ["switch to my calendar", "app.switch_canvas", { target: "calendar" }],
    ["goto spreadsheet", "app.switch_canvas", { target: "spreadsheet" }],
    ["switch app photos", "app.switch_canvas", { target: "photos" }],
    ["open settings.", "app.switch_canvas", { target: "settings" }],
    ["open atlas", "app.switch_canvas", { target: "atlas" }],
    ["go to projects", "app.switch_canvas", { target: "projects" }],
    ["open apps", "app.switch_canvas", { target: "apps" }],
    ["open artifact", "app.switch_canvas", { target: "artifact" }],
    ["switch to excel", "app.switch_canvas", { target: "excel" }],
    ["open inbox", "app.switch_canvas", { target: "inbox" }],
    ["switch to emails", "app.switch_canvas", { target: "emails" }],
    ["open the navigator", "app.switch_canvas", { target: "navigator" }],
    ["show the log", "app.switch_canvas", { target: "log" }],
    ["back", "app.nav_back", {}],
    ["Take me back", "app.nav_back", {}],
    ["previous page", "app.nav_back", {}],
    ["back to where I was", "app.nav_back", {}],
    ["undo", "app.undo", {}],
    ["undo last", "app.undo", {}],
    ["undo the last change", "app.undo", {}],
    ["redo last", "app.redo", {}],
    ["redo change", "app.redo", {}],
    ["redo that", "app.redo", {}],
    ["escape", "app.escape", {}],
    ["exit the app", "app.escape", {}],
    ["quit", "app.escape", {}],
    ["done", "app.escape", {}],
    ["close this view", "app.escape", {}],
    ["get me out of here", "app.escape", {}],
    ["report a bug the sheet froze", "app.report_bug", { note: "the sheet froze" }],
    ["file an issue: the export hangs.", "app.report_bug", { note: "the export hangs" }],
    ["log a problem", "app.report_bug", {}],
    ["report this", "app.report_bug", {}],
    ["something's broken with mail", "app.report_bug", {}],
  ])("%s → %s %j", (phrase, id, args) => expect(route(phrase)).toEqual([id, args]));

  it.each(["open the pod bay doors", "mail", "back up my files", "undo everything I did", "redo the layout", "open apps store"])("%s is not an app-wide phrase", (phrase) => {
    const r = route(phrase);
    expect(r === null || !["app.switch_canvas", "app.nav_back", "app.undo", "app.redo", "app.escape"].includes(r[0])).toBe(true);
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

  it("takes back what a typed prompt changed on its page, and lets go of the page when the prompt changed nothing", async () => {
    const { dispatchUserPrompt, setPromptRouter } = await import("../prompt/route");
    const id = useWorkspaceStore.getState().currentPackId;
    commitPack(id, doc("mine"), "user-edit");
    const ctx = { selection: null, originPageId: id, attachments: [] };
    try {
      setPromptRouter({ route: async () => void commitPack(id, doc("shouted"), "state-sync"), explain: () => "" });
      await dispatchUserPrompt("make it loud", ctx);
      expect(snapshotCounts(id)).toEqual({ undo: 1, redo: 0 });
      expect(dispatchDomAction("halm:history", { op: "undo" })).toMatchObject({ kind: "acted" });
      expect(useWorkspaceStore.getState().packs[id].content).toEqual(doc("mine"));

      setPromptRouter({ route: async () => undefined, explain: () => "" });
      await dispatchUserPrompt("what time is it", ctx);
      commitPack(id, doc("mine, typed later"), "state-sync");
      expect(snapshotCounts(id)).toEqual({ undo: 0, redo: 1 });
    } finally {
      setPromptRouter(null);
    }
  });

  it("does not take an undo typed in the prompt bar for a change of the prompt's", async () => {
    const { dispatchUserPrompt, setPromptRouter } = await import("../prompt/route");
    const id = useWorkspaceStore.getState().currentPackId;
    commitPack(id, doc("typed"), "user-edit");
    noteCanvasEdit(id);
    // The editor on screen takes the undo itself and hands the store its content.
    const off = onDomAction("halm:canvas-op", () => (commitPack(id, doc(""), "state-sync"), acted("editor undo")));
    try {
      setPromptRouter({ route: async () => dispatchDomAction("halm:history", { op: "undo", pageId: id }), explain: () => "" });
      await dispatchUserPrompt("undo", { selection: null, originPageId: id, attachments: [] });
      expect(snapshotCounts(id)).toEqual({ undo: 0, redo: 0 });
    } finally {
      off();
      setPromptRouter(null);
    }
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

  it("tells the Edit menu whether undo and redo can act", () => {
    const id = useWorkspaceStore.getState().currentPackId;
    const state = () => window.__halmHistoryState!();
    expect(state()).toEqual({ undo: false, redo: false });
    commitPack(id, doc("agent"), "agent-write");
    expect(state()).toEqual({ undo: true, redo: false });
    resolveHistory({ op: "undo" });
    expect(state()).toEqual({ undo: false, redo: true });
    // In a field the page has no history of, the web view's own undo decides: both stay on.
    const field = document.createElement("input");
    document.body.append(field);
    field.focus();
    expect(state()).toEqual({ undo: true, redo: true });
    field.remove();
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
    const { loadDoc } = await import("../store/workspaceMount");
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

describe("going back", () => {
  beforeEach(() => {
    localStorage.clear();
    _resetIndexForTests();
    startWorkspaceSession();
    createWorkspace("W");
    resetToNew("W");
  });

  it("returns through the pages the user came from, skipping one deleted since, and says so when there is nowhere left", async () => {
    const { addPack, navigateTo } = await import("../store/workspaceStore");
    const { activeWorkspaceId, useWorkspaceIndexStore } = await import("../store/workspaceIndex");
    const { navBack } = await import("./navigation");
    const first = useWorkspaceStore.getState().currentPackId;
    const [a, b] = [addPack("doc"), addPack("sheet")];
    navigateTo(a);
    navigateTo(b);
    navigateTo("p-home");
    deletePack(b);
    expect(navBack()).toMatchObject({ kind: "acted" });
    expect(useWorkspaceStore.getState().currentPackId).toBe(a);
    const ws = activeWorkspaceId()!;
    expect(useWorkspaceIndexStore.getState().workspaces.find((w) => w.id === ws)?.currentPackId).toBe(a);
    expect(navBack()).toMatchObject({ kind: "acted" });
    expect(useWorkspaceStore.getState().currentPackId).toBe(first);
    expect(navBack()).toEqual({ kind: "noop", reason: "nothing to go back to" });
    expect(useWorkspaceStore.getState().currentPackId).toBe(first);
  });
});
