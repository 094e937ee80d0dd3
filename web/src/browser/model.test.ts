import { describe, expect, it } from "vitest";
import { viewBounds } from "./bounds";
import {
  addTab,
  BLANK,
  closeTab,
  freshState,
  navigateActive,
  newTabId,
  normalizeAddress,
  opensExternally,
  ONLY_WEB,
  readState,
  SEARCH_URL,
  selectionFor,
  selectTab,
  togglePrivacy,
  type BrowserState,
} from "./model";

describe("the address bar", () => {
  it.each([
    ["", BLANK],
    ["   ", BLANK],
    ["about:blank", BLANK],
    ["  https://example.org/a?b=1  ", "https://example.org/a?b=1"],
    ["http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"],
    ["example.org", "https://example.org"],
    ["docs.example.org/guide/intro", "https://docs.example.org/guide/intro"],
    ["localhost.test:8443/x", "https://localhost.test:8443/x"],
    ["how do tides work", SEARCH_URL + "how%20do%20tides%20work"],
    ["single", SEARCH_URL + "single"],
    ["javascript:alert(1)", SEARCH_URL + encodeURIComponent("javascript:alert(1)")],
  ])("%j opens %s", (typed, url) => {
    expect(normalizeAddress(typed)).toEqual({ ok: true, url });
  });

  it.each(["file:///etc/passwd", "halm://localhost/index.html", "ftp://example.org/", "mcpapp://localhost/x", "asset://localhost/a"])(
    "refuses %s",
    (typed) => {
      expect(normalizeAddress(typed)).toEqual({ ok: false, error: ONLY_WEB });
    },
  );

  it("takes the typed text as the title and clears a load error", () => {
    let s = freshState();
    s = { ...s, tabs: [{ ...s.tabs[0]!, loadError: "boom" }] };
    const r = navigateActive(s, " example.org ");
    if (!("state" in r)) throw new Error(r.error);
    expect(r.state.tabs[0]).toMatchObject({ url: "https://example.org", title: "example.org", engine: "native" });
    expect(r.state.tabs[0]!.loadError).toBeUndefined();
  });
});

describe("tabs", () => {
  const three = (): BrowserState => addTab(addTab(addTab(freshState(), "https://a.test/"), "https://b.test/"), "https://c.test/");

  it("makes ids of the stated shape", () => {
    expect(newTabId(1_700_000_000_000, () => 0.5)).toBe(`tab-${(1_700_000_000_000).toString(36)}-iiii`);
    expect(freshState().tabs).toMatchObject([{ url: BLANK, title: "New Tab", privacy: "open", engine: "frame" }]);
  });

  it.each([
    ["the active last tab", 3, 2],
    ["the active middle tab", 1, 3],
    ["a tab that is not active", 0, 3],
  ])("closing %s", (_name, closeIndex, activeIndexAfter) => {
    let s = three();
    const ids = s.tabs.map((t) => t.id);
    if (closeIndex !== 0) s = selectTab(s, ids[closeIndex]!);
    const activeBefore = s.activeTabId;
    const after = closeTab(s, ids[closeIndex]!);
    expect(after.tabs.map((t) => t.id)).toEqual(ids.filter((_, i) => i !== closeIndex));
    if (closeIndex === 0) expect(after.activeTabId).toBe(activeBefore);
    else expect(after.activeTabId).toBe(ids[activeIndexAfter]);
  });

  it("closing the last tab leaves a fresh New Tab", () => {
    const s = freshState();
    const after = closeTab(s, s.tabs[0]!.id);
    expect(after.tabs).toHaveLength(1);
    expect(after.tabs[0]!.id).not.toBe(s.tabs[0]!.id);
    expect(after.tabs[0]).toMatchObject({ url: BLANK, title: "New Tab" });
  });

  it("selecting an unknown tab changes nothing", () => {
    const s = three();
    expect(selectTab(s, "tab-nope")).toBe(s);
  });

  it("reads saved states, dropping addresses no tab may hold", () => {
    const s = readState({
      tabs: [
        { id: "tab-a", url: "file:///etc/passwd", title: "x" },
        { id: "tab-b", url: "https://b.test/", title: "", privacy: "private" },
        { nope: 1 },
      ],
      activeTabId: "tab-gone",
    });
    expect(s.tabs).toEqual([
      { id: "tab-a", url: BLANK, title: "x", privacy: "open", engine: "frame" },
      { id: "tab-b", url: "https://b.test/", title: "https://b.test/", privacy: "private", engine: "native" },
    ]);
    expect(s.activeTabId).toBe("tab-b");
    expect(readState(null).tabs).toHaveLength(1);
  });

  it("gives the assistant nothing of a private tab", () => {
    const s = addTab(freshState(), "https://a.test/", "A");
    const t = s.tabs[1]!;
    expect(selectionFor(t, "")).toBe("A\nhttps://a.test/");
    expect(selectionFor(t, "picked words")).toBe("picked words");
    const p = togglePrivacy(s, t.id).tabs[1]!;
    expect(p.privacy).toBe("private");
    expect(selectionFor(p, "picked words")).toBe("");
  });
});

describe("tab view bounds", () => {
  const body = { x: 60, y: 100, width: 1000, height: 700 };
  it.each([
    ["the whole body", null, null, { x: 60, y: 100, width: 1000, height: 700 }],
    ["above the prompt bar with a margin", 760, null, { x: 60, y: 100, width: 1000, height: 648 }],
    ["a prompt bar below the body", 900, null, { x: 60, y: 100, width: 1000, height: 700 }],
    ["left of the AI panel", 760, 740, { x: 60, y: 100, width: 680, height: 648 }],
    ["nothing left", 90, 50, { x: 60, y: 100, width: 0, height: 0 }],
  ])("%s", (_n, bar, panel, want) => {
    expect(viewBounds(body, bar, panel)).toEqual(want);
  });
});

describe("sites opened outside", () => {
  it.each([
    ["https://accounts.google.com/signin", true],
    ["https://eu.zoom.us/j/1", true],
    ["https://notzoom.us/", false],
    ["https://example.org/zoom.us", false],
    ["about:blank", false],
  ])("%s: %s", (url, want) => {
    expect(opensExternally(url)).toBe(want);
  });
});
