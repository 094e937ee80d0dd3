import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { freshModelOverFakePacks } from "../test/fakePacks";
import { saveDoc } from "../store/saving";
import { createWorkspace } from "../store/workspaceIndex";
import { addPack, deletePack, navigateTo, renamePack, resetToNew, useWorkspaceStore } from "../store/workspaceStore";
import { openSurface } from "./navigate";
import {
  VIEW_HISTORY_MAX,
  _resetViewHistoryForTests,
  installViewHistory,
  step,
  stepTitles,
  travel,
  useViewHistory,
  visit,
  type Navigator,
  type ViewEntry,
  type ViewHistory,
} from "./navigateHistory";
import { switchWorkspace } from "./workspaceOps";

const page = (ws: string, pageId: string, label: string): ViewEntry => ({ canvasType: "doc", workspaceId: ws, pageId, label });
const surface = (canvasType: string, label: string): ViewEntry => ({ canvasType, workspaceId: null, label });
const visits = (...es: ViewEntry[]) => es.reduce<ViewHistory>((h, e) => visit(h, e), { entries: [], index: -1 });

describe("visits", () => {
  it.each<[string, ViewEntry[], string[], number]>([
    ["renaming the page on screen keeps its entry with the newer label", [page("a", "p1", "One"), page("a", "p1", "Two")], ["Two"], 0],
    ["switching pages inside one workspace is a step", [page("a", "p1", "Shopping list"), page("a", "p2", "Field notes")], ["Shopping list", "Field notes"], 1],
    ["the same page in another workspace is another place", [page("a", "p1", "One"), page("b", "p1", "One")], ["One", "One"], 1],
    ["surfaces are keyed by their canvas", [surface("settings", "Settings"), surface("settings", "Settings"), surface("email", "Mail")], ["Settings", "Mail"], 1],
    ["coming back to a place after another is a new step", [page("a", "p1", "One"), surface("email", "Mail"), page("a", "p1", "One")], ["One", "Mail", "One"], 2],
  ])("%s", (_name, es, labels, index) => {
    const h = visits(...es);
    expect(h.entries.map((e) => e.label)).toEqual(labels);
    expect(h.index).toBe(index);
  });

  it("keeps the newest 50; Back then works 49 times; a new visit drops the steps ahead", () => {
    let h: ViewHistory = { entries: [], index: -1 };
    for (let i = 0; i < 51; i++) h = visit(h, page(`w${i}`, "p", `W${i}`));
    expect(h.entries).toHaveLength(VIEW_HISTORY_MAX);
    expect(h.entries[0].label).toBe("W1");
    let backs = 0;
    for (let r = step(h, -1, () => true); r.ok; r = step(h, -1, () => true)) {
      h = r.history;
      backs++;
    }
    expect(backs).toBe(49);
    h = step(h, 1, () => true).history;
    expect(stepTitles(h)).toEqual({ back: "Back to W1", forward: "Forward to W3" });
    h = visit(h, surface("sheet", "Spreadsheet"));
    expect(h.entries.map((e) => e.label)).toEqual(["W1", "W2", "Spreadsheet"]);
    expect(stepTitles(h)).toEqual({ back: "Back to W2", forward: null });
    expect(step(h, -1, () => false)).toMatchObject({ ok: false, history: h });
  });

  it("names no target at either end", () => {
    expect(stepTitles({ entries: [], index: -1 })).toEqual({ back: null, forward: null });
    const h = visits(page("a", "p1", "One"), page("a", "p2", "Two"));
    expect(stepTitles(h)).toEqual({ back: "Back to One", forward: null });
    expect(stepTitles({ ...h, index: 0 })).toEqual({ back: null, forward: "Forward to Two" });
  });
});

describe("stepping through the real workspaces", () => {
  let uninstall: () => void;
  const nav: Navigator = {
    switchWorkspace: (id) => switchWorkspace(id),
    openSurface: (t) => void openSurface(t),
    isKnownSurface: (t) => ["home", "settings", "email", "sheet"].includes(t),
  };
  const labels = () => useViewHistory.getState().entries.map((e) => e.label);
  const current = () => {
    const s = useWorkspaceStore.getState();
    return s.packs[s.currentPackId]?.title;
  };

  // Workspace A holds "Shopping list" and "Field notes"; B holds "Plan".
  let a = "";
  let b = "";
  let shopping = "";
  let field = "";
  beforeEach(async () => {
    await freshModelOverFakePacks();
    _resetViewHistoryForTests();
    b = createWorkspace("B");
    resetToNew("B");
    renamePack(useWorkspaceStore.getState().currentPackId, "Plan");
    await saveDoc(b);
    a = createWorkspace("A");
    resetToNew("A");
    shopping = useWorkspaceStore.getState().currentPackId;
    renamePack(shopping, "Shopping list");
    field = addPack("doc");
    renamePack(field, "Field notes");
    await saveDoc(a);
    uninstall = installViewHistory();
  });
  afterEach(() => uninstall());

  it("records page switches, lands where the buttons say, and drops Forward on a new visit", async () => {
    navigateTo(field);
    expect(labels()).toEqual(["Shopping list", "Field notes"]);
    expect(stepTitles(useViewHistory.getState()).back).toBe("Back to Shopping list");
    expect(await travel(-1, nav)).toMatchObject({ ok: true });
    expect(current()).toBe("Shopping list");
    expect(stepTitles(useViewHistory.getState())).toEqual({ back: null, forward: "Forward to Field notes" });
    expect(await travel(1, nav)).toMatchObject({ ok: true });
    expect(current()).toBe("Field notes");
    await travel(-1, nav);
    openSurface("settings");
    expect(labels()).toEqual(["Shopping list", "Settings"]);
    expect(stepTitles(useViewHistory.getState()).forward).toBeNull();
  });

  it("goes back into another workspace without recording the pages it passes on the way", async () => {
    navigateTo(field);
    await switchWorkspace(b);
    expect(labels()).toEqual(["Shopping list", "Field notes", "Plan"]);
    expect(await travel(-1, nav)).toMatchObject({ ok: true });
    expect(useWorkspaceStore.getState().loadedDocId).toBe(a);
    expect(current()).toBe("Field notes");
    expect(labels()).toEqual(["Shopping list", "Field notes", "Plan"]);
    expect(useViewHistory.getState().index).toBe(1);
    expect(await travel(1, nav)).toMatchObject({ ok: true });
    expect(current()).toBe("Plan");
  });

  it("stays where it is when the page it would step to is gone", async () => {
    navigateTo(field);
    navigateTo(shopping);
    deletePack(field);
    const before = useViewHistory.getState().index;
    const r = await travel(-1, nav);
    expect(r).toMatchObject({ ok: false, entry: { label: "Field notes" } });
    expect(useViewHistory.getState().index).toBe(before);
    expect(useViewHistory.getState().travelling).toBeNull();
  });
});
