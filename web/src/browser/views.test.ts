import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { addTab, freshState, TEXT, updateTab, type BrowserState } from "./model";
import { DESTROY_STAGGER_MS, LOAD_WATCHDOG_MS, TabViews, type ViewCommands } from "./views";

const bounds = { x: 0, y: 40, width: 800, height: 500 };

function rig(fail: (op: string, id: string) => string | null = () => null) {
  const calls: string[] = [];
  const errors: Record<string, string | undefined> = {};
  const op = (name: string) => (id: string, arg?: unknown) => {
    calls.push(`${name} ${id}${typeof arg === "string" ? " " + arg : typeof arg === "boolean" ? " " + arg : ""}`);
    const f = fail(name, id);
    return f ? Promise.reject(new Error(f)) : Promise.resolve(null);
  };
  const cmd: ViewCommands = {
    create: (id, url) => op("create")(id, url),
    setBounds: (id) => op("bounds")(id),
    setVisible: (id, v) => op("visible")(id, v),
    destroy: (id) => op("destroy")(id),
    navigate: (id, url) => op("navigate")(id, url),
  };
  const views = new TabViews(cmd, (id, _url, e) => (errors[id] = e), () => {});
  return { views, calls, errors };
}

const twoWebTabs = (): BrowserState => addTab(addTab(freshState(), "https://a.test/"), "https://b.test/");

describe("tab views", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("makes a view once per web tab, shows only the active one and follows address changes", () => {
    const { views, calls } = rig();
    let s = twoWebTabs();
    const [, a, b] = s.tabs.map((t) => t.id);
    views.sync({ state: s, bounds, covered: false, offline: false });
    expect(calls).toEqual([`create ${a} https://a.test/`, `visible ${a} false`, `create ${b} https://b.test/`]);
    calls.length = 0;
    views.sync({ state: s, bounds, covered: false, offline: false });
    expect(calls).toEqual([]);
    s = updateTab(s, b!, { url: "https://b.test/next" });
    views.sync({ state: s, bounds: { ...bounds, width: 500 }, covered: true, offline: false });
    expect(calls).toEqual([`bounds ${a}`, `navigate ${b} https://b.test/next`, `bounds ${b}`, `visible ${b} false`]);
  });

  it("destroys views of removed tabs, and all of them when the posture turns Offline", () => {
    const { views, calls } = rig();
    const s = twoWebTabs();
    const [, a, b] = s.tabs.map((t) => t.id);
    views.sync({ state: s, bounds, covered: false, offline: false });
    calls.length = 0;
    views.sync({ state: { ...s, tabs: s.tabs.filter((t) => t.id !== a) }, bounds, covered: false, offline: false });
    expect(calls).toEqual([`destroy ${a}`]);
    calls.length = 0;
    views.sync({ state: s, bounds, covered: false, offline: true });
    expect(calls).toEqual([`destroy ${b}`]);
    expect(views.has(b!)).toBe(false);
  });

  it("staggers the destruction of a deleted page's views", () => {
    const { views, calls } = rig();
    views.sync({ state: addTab(twoWebTabs(), "https://c.test/"), bounds, covered: false, offline: false });
    calls.length = 0;
    views.destroyAll(true);
    expect(calls.filter((c) => c.startsWith("destroy"))).toHaveLength(1);
    vi.advanceTimersByTime(DESTROY_STAGGER_MS);
    expect(calls.filter((c) => c.startsWith("destroy"))).toHaveLength(2);
    vi.advanceTimersByTime(DESTROY_STAGGER_MS);
    expect(calls.filter((c) => c.startsWith("destroy"))).toHaveLength(3);
  });

  it("reports a load that never came after 15 s, but not one that did", () => {
    const { views, errors } = rig();
    const s = twoWebTabs();
    const [, a, b] = s.tabs.map((t) => t.id);
    views.sync({ state: s, bounds, covered: false, offline: false });
    vi.advanceTimersByTime(LOAD_WATCHDOG_MS - 1);
    views.loaded(a!, "https://a.test/");
    expect(errors).toEqual({});
    vi.advanceTimersByTime(1);
    expect(errors).toEqual({ [b!]: TEXT.couldntLoad("https://b.test/") });
  });

  it("a view the shell no longer knows is made again", async () => {
    let missing = true;
    const { views, calls } = rig((op, id) => (op === "bounds" && missing ? `no browser view for tab ${id}` : null));
    const s = twoWebTabs();
    const b = s.tabs[2]!.id;
    views.sync({ state: s, bounds, covered: false, offline: false });
    calls.length = 0;
    views.sync({ state: s, bounds: { ...bounds, height: 300 }, covered: false, offline: false });
    missing = false;
    await vi.runAllTimersAsync();
    expect(calls).toContain(`create ${b} https://b.test/`);
  });
});
