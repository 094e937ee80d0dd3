import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";

import { mountEachTest } from "../test/mount";
import { MorphView, ROW_HEIGHT, visibleWindow } from "./MorphView";
import { listDataServers, registerDataServer, runQuery, type MorphQuery } from "./registry";
import { _resetMorphviewForTests } from "./registry.test-support";
import { markdownHtml } from "./markdown";
import { morphviewToolTable } from "./tools";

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
  const m = mountEachTest();

  it("draws a screenful of 10,000 inline rows and keeps the full height", async () => {
    const rows = Array.from({ length: 10_000 }, (_, i) => ({ n: i, name: `row ${i}` }));
    await act(async () => m.root.render(<MorphView query={{ render: "table", label: "Big", inlineRows: rows }} />));
    const drawn = m.host.querySelectorAll("tbody tr[data-row]");
    expect(drawn.length).toBeLessThan(50);
    expect(drawn[0]!.textContent).toBe("0row 0");
    const spacer = m.host.querySelector<HTMLElement>("tbody tr[aria-hidden]:last-child")!;
    expect(parseInt(spacer.style.height, 10)).toBe((10_000 - drawn.length) * ROW_HEIGHT);
    expect(m.host.querySelector(".morph-count")!.textContent).toBe("10000 rows");
  });
});

describe("the agent's render tool", () => {
  const dispatchWith = async (input: Record<string, unknown>) => {
    const opened: MorphQuery[] = [];
    const [tool] = morphviewToolTable((q) => void opened.push(q));
    const out = await tool.dispatch(input, {} as never);
    return { out, opened };
  };

  it("draws given rows, a server's tool or Markdown, and says what it showed", async () => {
    let r = await dispatchWith({ label: "Totals", rows: [{ a: 1 }, { a: 2 }] });
    expect(r.out).toBe("Showing “Totals” as a table (2 rows) in a view over the page.");
    expect(r.opened).toEqual([{ render: "table", label: "Totals", prompt: undefined, inlineRows: [{ a: 1 }, { a: 2 }] }]);

    r = await dispatchWith({ render: "list", server: "catalog", toolArgs: { category: "action" } });
    expect(r.opened[0]).toMatchObject({ render: "list", uri: "morphserver://catalog", tool: "catalog.list", toolArgs: { category: "action" } });
    expect(await runQuery(r.opened[0])).toMatchObject({ rows: [{ id: "x", category: "action" }] });

    r = await dispatchWith({ render: "markdown", markdown: "# Notes" });
    expect(r.out).toBe("Showing as a markdown (Markdown) in a view over the page.");
  });

  it.each([
    [{ render: "pie", rows: [] }, "render must be one of table, list, markdown, chart, gallery."],
    [{ rows: [1, 2] }, "rows must be a list of objects, one per row."],
    [{ rows: [{ a: 1 }], columns: ["a"] }, "columns must be a list of {key, label}."],
    [{ server: "mail" }, "No data server “mail”. Known: catalog."],
    [{ tool: "mail.list" }, "No data server answers the tool “mail.list”. Known: catalog."],
    [{ server: "catalog", tool: "catalog.nope" }, "Catalog has no tool “catalog.nope”; its tools: catalog.list."],
    [{ label: "Nothing" }, "Give rows, markdown, or a data server and its tool to draw."],
  ])("refuses %j without opening anything", async (input, why) => {
    const r = await dispatchWith(input);
    expect(r.out).toBe(`(agent_tools_morphview_render_headed: ${why})`);
    expect(r.opened).toEqual([]);
  });
});

describe("markdown text", () => {
  const m = mountEachTest();

  it("draws tables and lists, and keeps raw HTML in the text as text", () => {
    const html = markdownHtml(
      "### Cleanup scan — 2 KB\n\n- Duplicates: 1\n\n| Reclaim | Kind | File |\n|---:|---|---|\n| 1 KB | Junk | /r/<img src=x onerror=alert(1)>.tmp — partial |\n\n<script>alert(1)</script>",
    );
    const doc = new DOMParser().parseFromString(html, "text/html");
    expect(doc.querySelector("h3")?.textContent).toBe("Cleanup scan — 2 KB");
    expect(doc.querySelector("ul li")?.textContent).toBe("Duplicates: 1");
    expect([...doc.querySelectorAll("th")].map((t) => t.textContent)).toEqual(["Reclaim", "Kind", "File"]);
    expect(doc.querySelector("td:last-child")?.textContent).toBe("/r/<img src=x onerror=alert(1)>.tmp — partial");
    expect(doc.querySelector("img, script:not(style)")).toBeNull();
    expect(doc.body.textContent).toContain("<script>alert(1)</script>");
  });

  it("shows the text in a sealed frame, not as preformatted source", async () => {
    await act(async () => m.root.render(<MorphView query={{ render: "markdown", markdown: "# Notes", label: "Plan" }} />));
    // The Markdown writer loads with the first Markdown view: the frame shows once it has.
    await vi.waitFor(() => expect(m.host.querySelector(".morph-markdown iframe[sandbox=allow-scripts]")).not.toBeNull());
    expect(m.host.querySelector("pre.morph-markdown")).toBeNull();
  });
});
