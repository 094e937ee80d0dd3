// Home's "Chart this": what it charts and what it says when it cannot.
import { describe, expect, it } from "vitest";
import { NO_DATA_IN_SELECTION, NO_SELECTION } from "../canvas/chartThis";
import type { MorphQuery } from "../morphview";
import { chartThisFromPage } from "./quickActions";

function run(selection: string, page: { title: string; text: string }) {
  const opened: MorphQuery[] = [];
  const told: string[] = [];
  chartThisFromPage(selection, { page: () => page, open: (q) => opened.push(q), tell: (t) => told.push(t) });
  return { opened, told };
}

describe("Chart this from home", () => {
  it.each([
    ["the selection before the page", "a: 1\nb: 2", { title: "Sales", text: "x: 9\ny: 8\nz: 7" }, "bar chart — Sales", [{ label: "a", value: 1 }, { label: "b", value: 2 }]],
    ["the page's text with nothing selected", "  ", { title: "", text: "Q1: 120\nQ2: 135\nQ3: 160" }, "bar chart (3 points)", [{ label: "Q1", value: 120 }, { label: "Q2", value: 135 }, { label: "Q3", value: 160 }]],
  ])("charts %s as a chart view", (_, selection, page, label, rows) => {
    const { opened, told } = run(selection, page);
    expect(told).toEqual([]);
    expect(opened).toEqual([{ render: "chart", label, inlineRows: rows }]);
  });

  it.each([
    ["nothing selected and an empty page", "", "", NO_SELECTION],
    ["text without numbers", "just words", "", NO_DATA_IN_SELECTION],
  ])("says why it cannot chart with %s", (_, selection, text, message) => {
    expect(run(selection, { title: "", text })).toEqual({ opened: [], told: [message] });
  });
});
