import { act, Profiler } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { rowsPerView, rowsToDraw } from "../canvas/longList";
import { HomeCanvas } from "../home/HomeCanvas";
import { HOME_ID } from "../store/schema";
import { commitPack, useWorkspaceStore } from "../store/workspaceStore";
import { freshWorkspace } from "../test/workspace";
import { PageRail } from "./PageRail";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

// An observer the test drives: `seeEnd` tells every observed marker it came into view.
const observers = new Set<{ cb: IntersectionObserverCallback; els: Set<Element> }>();
class FakeObserver {
  private readonly me: { cb: IntersectionObserverCallback; els: Set<Element> };
  constructor(cb: IntersectionObserverCallback) {
    this.me = { cb, els: new Set() };
    observers.add(this.me);
  }
  observe(el: Element) {
    this.me.els.add(el);
  }
  disconnect() {
    observers.delete(this.me);
  }
}
async function seeEnd(): Promise<void> {
  await act(async () => {
    for (const o of [...observers]) {
      const entries = [...o.els].map((target) => ({ target, isIntersecting: true }) as IntersectionObserverEntry);
      o.cb(entries, o as unknown as IntersectionObserver);
    }
  });
}

/** A workspace of Home and `n` documents titled "Page 0" and on. */
function workspaceOf(n: number): string[] {
  const ids = Array.from({ length: n }, (_, i) => `p${i}`);
  const packs = Object.fromEntries(ids.map((id, i) => [id, { id, title: `Page ${i}`, canvasType: "doc", content: { type: "doc", content: [] } }]));
  useWorkspaceStore.setState((s) => ({ items: [HOME_ID, ...ids], packs: { [HOME_ID]: s.packs[HOME_ID], ...packs }, currentPackId: HOME_ID }));
  return ids;
}

describe("rows to draw", () => {
  it.each([
    ["a short list is drawn whole", 5, 60, -1, 5],
    ["a long list draws its limit", 1000, 60, -1, 60],
    ["a row past the limit is drawn with those before it", 1000, 60, 400, 401],
    ["a row inside the limit changes nothing", 1000, 60, 10, 60],
    ["never more than the list", 100, 60, 500, 100],
  ])("%s", (_what, total, limit, mustShow, want) => {
    expect(rowsToDraw(total, limit, mustShow)).toBe(want);
  });
});

describe("rows per view", () => {
  it.each([
    ["a list of 24-pixel rows", 1000, 1600, 24, undefined, 43],
    ["a grid of 82 by 190 pixels", 1000, 1600, 82, 190, 8 * 14],
    ["a grid narrower than one column still has one", 800, 100, 82, 190, 11],
  ])("%s", (_what, h, w, rowPx, colPx, want) => {
    vi.stubGlobal("innerHeight", h);
    vi.stubGlobal("innerWidth", w);
    expect(rowsPerView(rowPx, colPx)).toBe(want);
    vi.unstubAllGlobals();
  });
});

describe("long lists of pages", () => {
  let host: HTMLDivElement;
  let root: Root;
  beforeEach(() => {
    freshWorkspace();
    vi.stubGlobal("IntersectionObserver", FakeObserver);
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(async () => {
    await act(async () => root.unmount());
    host.remove();
    observers.clear();
    vi.unstubAllGlobals();
  });
  const cards = () => [...host.querySelectorAll(".home-canvas .card[data-page-id]")].map((c) => c.getAttribute("data-page-id"));
  const rows = () => [...host.querySelectorAll(".page-rail .page-link")].map((c) => c.getAttribute("data-page-id"));

  it("Home draws the head of a long workspace, grows as its end is seen, and offers a new page only after the last card", async () => {
    const step = rowsPerView(82, 190);
    const ids = workspaceOf(3 * step - 1);
    await act(async () => root.render(<HomeCanvas />));
    expect(cards()).toEqual(ids.slice(0, step - 1));
    expect(host.querySelector(".card.add")).toBeNull();
    await seeEnd();
    expect(cards()).toEqual(ids.slice(0, 2 * step - 1));
    await seeEnd();
    expect(cards()).toEqual(ids);
    expect(host.querySelector(".card.add")).not.toBeNull();
    expect(host.querySelector(".more")).toBeNull();
  });

  it("Home shows a retitled page and drops a deleted one", async () => {
    const ids = workspaceOf(3);
    await act(async () => root.render(<HomeCanvas />));
    await act(async () => {
      useWorkspaceStore.setState((s) => {
        const { [ids[1]]: _gone, ...packs } = s.packs;
        return { packs: { ...packs, [ids[0]]: { ...packs[ids[0]], title: "Renamed" } } };
      });
    });
    expect(cards()).toEqual([ids[0], ids[2]]);
    expect(host.querySelector(`[data-page-id="${ids[0]}"] strong`)!.textContent).toBe("Renamed");
  });

  it("the rail draws the current page even when it lies past the head", async () => {
    const ids = workspaceOf(500);
    useWorkspaceStore.setState({ currentPackId: ids[450] });
    await act(async () => root.render(<PageRail />));
    expect(rows()).toEqual([HOME_ID, ...ids.slice(0, 451)]);
    expect(host.querySelector(".page.on .page-link")!.getAttribute("data-page-id")).toBe(ids[450]);
  });

  it("the rail starts from its head again in another workspace", async () => {
    workspaceOf(500);
    await act(async () => root.render(<PageRail />));
    await seeEnd();
    expect(rows()).toHaveLength(2 * rowsPerView(24));
    await act(async () => {
      useWorkspaceStore.setState({ loadedDocId: "another" });
      workspaceOf(400);
    });
    expect(rows()).toHaveLength(rowsPerView(24));
  });

  it("a long rail is drawn once when it opens", async () => {
    workspaceOf(500);
    let commits = 0;
    await act(async () =>
      root.render(
        <Profiler id="rail" onRender={() => commits++}>
          <PageRail />
        </Profiler>,
      ),
    );
    expect(rows()).toHaveLength(rowsPerView(24));
    expect(commits).toBe(1);
  });

  it("a list that grows one row past its head is still watched", async () => {
    const step = rowsPerView(24);
    const ids = workspaceOf(step - 1);
    await act(async () => root.render(<PageRail />));
    expect(rows()).toEqual([HOME_ID, ...ids]);
    // One more page: as many rows are drawn as before, and the marker after them is new.
    await act(async () => {
      const id = "extra";
      useWorkspaceStore.setState((s) => ({ items: [...s.items, id], packs: { ...s.packs, [id]: { id, title: "Extra", canvasType: "doc", content: { type: "doc", content: [] } } } }));
    });
    expect(rows()).toHaveLength(step);
    await seeEnd();
    expect(rows()).toEqual([HOME_ID, ...ids, "extra"]);
  });

  it("without an intersection observer every row is drawn", async () => {
    vi.stubGlobal("IntersectionObserver", undefined);
    const ids = workspaceOf(200);
    await act(async () => root.render(<PageRail />));
    expect(rows()).toEqual([HOME_ID, ...ids]);
  });

  it("an edit to a page's content re-draws no row of the rail", async () => {
    const ids = workspaceOf(100);
    await act(async () => root.render(<PageRail />));
    const before = [...host.querySelectorAll(".page-rail li.page")];
    await act(async () => void commitPack(ids[3], { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text: "typed" }] }] }, "user-edit"));
    const after = [...host.querySelectorAll(".page-rail li.page")];
    expect(after).toHaveLength(before.length);
    after.forEach((li, i) => expect(li).toBe(before[i]));
  });
});
