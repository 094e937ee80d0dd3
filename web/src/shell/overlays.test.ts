import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

import { DRAFTS_KEY, DRAFT_TTL_MS, getDraft, isDraftWorthSaving, listDrafts, registerDraftPredicate, saveDraft } from "../actions/drafts";
import { setDraftClock, setDraftStorage } from "../actions/drafts.test-support";
import { listPlugins, pluginCategory, registerPlugin } from "../actions/registry";
import { useToast } from "../core/toast";
import {
  MAX_OVERLAYS,
  closeOverlay,
  flushOverlayDrafts,
  keepOverlayDrafts,
  openOverlayFor,
  registerOverlayPlugin,
  overlayDraftsSource,
  resizeOverlay,
  useOverlayStack,
} from "./overlays";
import { registerOverlayDraftGuards } from "./overlayPlugins";

/** Local storage that can be made to refuse writes. */
function store() {
  const m = new Map<string, string>();
  const s = {
    full: false,
    map: m,
    storage: {
      get length() {
        return m.size;
      },
      clear: () => m.clear(),
      getItem: (k: string) => m.get(k) ?? null,
      key: (i: number) => [...m.keys()][i] ?? null,
      removeItem: (k: string) => void m.delete(k),
      setItem: (k: string, v: string) => {
        if (s.full) throw new DOMException("full", "QuotaExceededError");
        m.set(k, v);
      },
    } as Storage,
  };
  return s;
}

let ls: ReturnType<typeof store>;
let clock = 1_000_000;
const lastToast = () => useToast.getState().message;
const plugins = () => useOverlayStack.getState().stack.map((o) => o.pluginId);

beforeEach(() => {
  ls = store();
  setDraftStorage(() => ls.storage);
  setDraftClock(() => clock);
  useOverlayStack.setState({ stack: [] });
  registerDraftPredicate("note", (s) => Boolean((s as { text?: string })?.text));
  registerDraftPredicate("other", (s) => Boolean((s as { text?: string })?.text));
});
afterEach(() => vi.restoreAllMocks());

describe("overlay stack", () => {
  it("a sixth overlay drops the oldest that may go; one that cannot save its draft stays", () => {
    openOverlayFor("note", { text: "keep me" }, null); // worth a draft
    openOverlayFor("plain", null, null);
    for (let i = 0; i < 3; i++) openOverlayFor(`p${i}`, null, null);
    ls.full = true; // the note's draft cannot be stored now
    openOverlayFor("sixth", null, null);
    expect(plugins()).toEqual(["note", "p0", "p1", "p2", "sixth"]);
    expect(plugins()).toHaveLength(MAX_OVERLAYS);

    ls.full = false;
    openOverlayFor("seventh", null, null);
    expect(plugins()).toEqual(["p0", "p1", "p2", "sixth", "seventh"]);
    expect(getDraft("note")?.state).toEqual({ text: "keep me" });
  });

  it("reopening a plug-in with the same key replaces it at the top and keeps its size", () => {
    const a = openOverlayFor("morphview", { query: { tool: "catalog.list", label: "Catalog" } }, null);
    openOverlayFor("plain", null, null);
    resizeOverlay(a, { width: 600, height: 400 });
    openOverlayFor("morphview", { query: { tool: "catalog.list", label: "Catalog" } }, null);
    openOverlayFor("morphview", { query: { tool: "docs.list", label: "Documents" } }, null);
    const s = useOverlayStack.getState().stack;
    expect(s.map((o) => o.key)).toEqual([null, "catalog.list:Catalog", "docs.list:Documents"]);
    expect(s[1]!.size).toEqual({ width: 600, height: 400 });
    expect(s[1]!.instanceId).not.toBe(a);
  });

  it("close keeps an overlay whose draft cannot be saved", () => {
    openOverlayFor("plain", null, null);
    openOverlayFor("note", { text: "x" }, null);
    expect(plugins()).toEqual(["plain", "note"]);
    ls.full = true;
    expect(closeOverlay()).toBe(false);
    expect(lastToast()).toContain("Couldn’t save this draft");
    expect(closeOverlay(undefined, { saveDraft: false })).toBe(true);
    expect(plugins()).toEqual(["plain"]);
  });

  it("flushes a draft of every overlay worth one", () => {
    openOverlayFor("note", { text: "a" }, { title: "Page" });
    openOverlayFor("other", { text: "" }, null);
    flushOverlayDrafts();
    expect(Object.keys(JSON.parse(ls.map.get(DRAFTS_KEY)!))).toEqual(["note"]);
  });
});

describe("overlay drafts", () => {
  it("drops drafts older than 24 hours and lists the newest first", () => {
    saveDraft("note", { text: "old" }, null);
    clock += 1000;
    saveDraft("other", { text: "new" }, null);
    saveDraft("unregistered", { text: "?" }, null);
    expect(listDrafts().map((d) => d.pluginId)).toEqual(["other", "note"]);
    clock += DRAFT_TTL_MS - 500;
    expect(getDraft("note")).toBe(null);
    expect(getDraft("other")?.state).toEqual({ text: "new" });
  });

  it("replaces unreadable stored drafts and says so", () => {
    ls.map.set(DRAFTS_KEY, "{not json");
    expect(saveDraft("note", { text: "x" }, null)).toBe(true);
    expect(lastToast()).toBe(
      "Saved to Drafts — reopen it from Home → Continue, or <Ctrl+K> → Restore draft.\nYour earlier saved drafts couldn’t be read and have been replaced. Only this one is in Drafts now.",
    );
    expect(Object.keys(JSON.parse(ls.map.get(DRAFTS_KEY)!))).toEqual(["note"]);
  });
});

describe("Home's Continue card", () => {
  it("lists the saved drafts newest first and reopens one, taking it off the list", () => {
    registerPlugin({ id: "note", label: "Quick note", icon: "🗒", mode: "overlay" });
    saveDraft("note", { text: "keep me" }, "frame-1");
    clock += 1000;
    saveDraft("other", { text: "later" }, null);
    expect(overlayDraftsSource.list()).toEqual([
      { id: "other", plugin: "other", icon: undefined, savedAt: clock },
      { id: "note", plugin: "Quick note", icon: "🗒", savedAt: clock - 1000 },
    ]);
    overlayDraftsSource.reopen("note");
    expect(useOverlayStack.getState().stack.map((o) => [o.pluginId, o.state, o.baseFrame])).toEqual([["note", { text: "keep me" }, "frame-1"]]);
    expect(overlayDraftsSource.list().map((d) => d.id)).toEqual(["other"]);
    overlayDraftsSource.reopen("gone");
    expect(plugins()).toEqual(["note"]);
  });
});

describe("overlays as plug-ins, and views that hold their own fields", () => {
  it("an overlay registers as a plug-in the catalogue lists", () => {
    registerOverlayPlugin({ id: "quick.view", title: "Quick view", component: () => null, liveView: true });
    registerOverlayPlugin({ id: "quick.form", title: "Quick form", component: () => null });
    const rows = listPlugins().filter((p) => p.id.startsWith("quick."));
    expect(rows.map((p) => [p.id, p.label, pluginCategory(p)])).toEqual([
      ["quick.view", "Quick view", "viewer"],
      ["quick.form", "Quick form", "overlay"],
    ]);
  });

  it("keeps the view's own fields as the draft when it closes, and gives them back on reopen", () => {
    let fields: { body: string } | null = { body: "half a mail" };
    const restored: unknown[] = [];
    keepOverlayDrafts("held", {
      worth: (s) => Boolean((s as { body?: string } | null)?.body),
      live: () => fields,
      restore: (s) => restored.push(s),
      leave: () => (fields = null),
    });
    openOverlayFor("held", {}, { title: "Inbox" });
    expect(closeOverlay()).toBe(true);
    expect(lastToast()).toBe("Saved to Drafts — reopen it from Home → Continue, or <Ctrl+K> → Restore draft.");
    expect(getDraft("held")).toMatchObject({ state: { body: "half a mail" }, baseFrame: { title: "Inbox" } });
    expect(fields).toBe(null);

    overlayDraftsSource.reopen("held");
    expect(restored).toEqual([{ body: "half a mail" }]);
    expect(getDraft("held")).toBe(null);
    expect(plugins()).toEqual([]);

    // An empty view leaves nothing behind.
    openOverlayFor("held", {}, null);
    expect(closeOverlay()).toBe(true);
    expect(getDraft("held")).toBe(null);
  });

  it.each([
    ["compose", {}, false],
    ["compose", { to: "  ", cc: "", subject: "", body: "\n", attachments: [] }, false],
    ["compose", { to: "ana@example.org" }, true],
    ["compose", { cc: "b@example.org" }, true],
    ["compose", { subject: "Q3" }, true],
    ["compose", { body: "Hi" }, true],
    ["compose", { bcc: "hidden@example.org" }, false],
    ["compose", { attachments: [{ filename: "a.txt" }] }, true],
    ["schedule", { title: "New meeting" }, false],
    ["schedule", { title: "   " }, false],
    ["schedule", { title: "Meeting with Ana" }, true],
    ["schedule", null, false],
  ])("%s draft %j is worth keeping: %s", (kind, state, worth) => {
    registerOverlayDraftGuards();
    expect(isDraftWorthSaving(kind === "compose" ? "compose" : "calendar.schedule", state)).toBe(worth);
  });
});
