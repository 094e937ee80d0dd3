import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it } from "vitest";

import { MorphView, ROW_HEIGHT, visibleWindow } from "./MorphView";
import { _resetMorphviewForTests, listDataServers, registerDataServer, runQuery } from "./registry";

beforeEach(() => {
  _resetMorphviewForTests();
  registerDataServer({
    id: "catalog",
    label: "Catalog",
    tools: [{ id: "catalog.list", description: "", defaultRender: "table", run: (a) => ({ rows: [{ id: "x", category: a.category }] }) }],
  });
});

describe("morphview queries", () => {
  it("asks the server named by the uri, with the tool's arguments", async () => {
    expect(await runQuery({ tool: "catalog.list", uri: "morphserver://catalog", render: "table", toolArgs: { category: "action" } })).toEqual({
      rows: [{ id: "x", category: "action" }],
      columns: undefined,
    });
    expect(listDataServers().map((s) => s.id)).toEqual(["catalog"]);
  });

  it.each([
    [{ uri: "morphserver://mail", tool: "mail.list", render: "table" as const }, "No data server answers morphserver://mail."],
    [{ uri: "morphserver://catalog", tool: "catalog.nope", render: "table" as const }, "Catalog has no tool catalog.nope."],
  ])("%j fails with %j", async (q, message) => {
    await expect(runQuery(q)).rejects.toThrow(message);
  });

  it.each([
    [0, 10_000, [0, 36]],
    [ROW_HEIGHT * 100, 10_000, [94, 130]],
    [ROW_HEIGHT * 9_999, 10_000, [9_993, 10_000]],
    [0, 5, [0, 5]],
  ])("scrolled to %i of %i rows shows %j", (top, total, window) => expect(visibleWindow(top, total)).toEqual(window));
});

describe("the morphview table", () => {
  let root: Root;
  let host: HTMLElement;
  beforeEach(() => {
    host = document.createElement("div");
    document.body.append(host);
    root = createRoot(host);
  });
  afterEach(() => {
    act(() => root.unmount());
    host.remove();
  });

  it("draws a screenful of 10,000 inline rows and keeps the full height", async () => {
    const rows = Array.from({ length: 10_000 }, (_, i) => ({ n: i, name: `row ${i}` }));
    await act(async () => root.render(<MorphView query={{ render: "table", label: "Big", inlineRows: rows }} />));
    const drawn = host.querySelectorAll("tbody tr[data-row]");
    expect(drawn.length).toBeLessThan(50);
    expect(drawn[0]!.textContent).toBe("0row 0");
    const spacer = host.querySelector<HTMLElement>("tbody tr[aria-hidden]:last-child")!;
    expect(parseInt(spacer.style.height, 10)).toBe((10_000 - drawn.length) * ROW_HEIGHT);
    expect(host.querySelector(".morph-count")!.textContent).toBe("10000 rows");
  });
});
