import { describe, expect, it } from "vitest";
import { chartToSvg, NO_CHART_POINTS, pieFractions, renderChartFunction, viewBoxOf } from "./chart";
import { chartKindOf, chartPointsFromGrid, chartPointsFromText, chartThis, NO_DATA_IN_SELECTION, NO_SELECTION } from "./chartThis";

const labels = (count: number, len: number) => Array.from({ length: count }, (_, i) => ({ label: String(i).padEnd(len, "x"), value: i + 1 }));

describe("chartToSvg geometry", () => {
  it.each([
    // ten long labels turn −40° and grow the view at the bottom by ceil(len × 6 × sin 40°), capped at 84
    ["ten 20-character labels", labels(10, 20), 78],
    ["ten 24-character labels reach the cap", labels(10, 24), 84],
    ["short labels stay flat", labels(3, 5), 0],
  ])("%s", (_, points, grow) => {
    const svg = chartToSvg(points, "bar");
    const [, , , h] = viewBoxOf(svg);
    expect(h).toBe(320 + grow);
    expect(svg.includes("rotate(-40")).toBe(grow > 0);
  });

  it("cuts turned labels to 17 characters and an ellipsis", () => {
    const svg = chartToSvg(labels(10, 20), "line");
    expect(svg).toContain(">0xxxxxxxxxxxxxxxx…<");
  });

  it("a pie of 3 and 1 is 75 % and 25 %", () => {
    const pts = [
      { label: "a", value: 3 },
      { label: "b", value: 1 },
    ];
    expect(pieFractions(pts)).toEqual([0.75, 0.25]);
    const svg = chartToSvg(pts, "pie");
    expect(svg).toContain("a 75%");
    expect(svg).toContain("b 25%");
    // the larger slice takes the large arc, the smaller does not
    expect(svg.match(/A124 124 0 (\d) 1/g)).toEqual(["A124 124 0 1 1", "A124 124 0 0 1"]);
  });

  it("bars scale to the largest value and sit on the baseline", () => {
    const svg = chartToSvg(
      [
        { label: "a", value: 10 },
        { label: "b", value: 5 },
      ],
      "bar",
    );
    const heights = [...svg.matchAll(/<rect [^>]*height="([\d.]+)"/g)].map((m) => Number(m[1]));
    expect(heights).toEqual([248, 124]);
  });

  it("escapes every text and drops non-finite values", () => {
    const svg = chartToSvg(
      [
        { label: '<script>"x"&', value: 1 },
        { label: "bad", value: Number.NaN },
        { label: "inf", value: Infinity },
      ],
      "bar",
      "</svg><img src=x onerror=alert(1)>",
    );
    expect(svg).not.toContain("<script>");
    expect(svg).not.toContain("<img");
    expect(svg).toContain("&lt;script&gt;&quot;x&quot;&amp;");
    expect(svg).not.toContain("bad");
    expect(svg).not.toContain("NaN");
    expect(svg).toContain('aria-label="bar chart"');
  });
});

describe("renderChartFunction", () => {
  it("refuses no data and sums what it drew", () => {
    expect(renderChartFunction.run({ data: [], type: "bar" })).toEqual({ ok: false, error: NO_CHART_POINTS });
    const r = renderChartFunction.run({
      data: [
        { label: "a", value: 1.4 },
        { label: "b", value: 2.4 },
      ],
      type: "pie",
    });
    expect(r.ok && r.summary).toBe("pie chart of 2 points (total 4)");
    expect(r.ok && r.output.max).toBe(2.4);
  });
});

describe("Chart this", () => {
  it("picks the label and value columns of a grid", () => {
    const grid = [
      ["Region", "Year", "Sales"],
      ["North", "2024", "10"],
      ["South", "2024", "x"],
      ["", "2024", "7"],
    ];
    expect(chartPointsFromGrid(grid, 1)).toEqual([
      { label: "North", value: 10 },
      { label: "4", value: 7 },
    ]);
  });

  it.each([
    ["Q1: 100\nQ2: 150", [{ label: "Q1", value: 100 }, { label: "Q2", value: 150 }]],
    ["3, 5, 8", [{ label: "1", value: 3 }, { label: "2", value: 5 }, { label: "3", value: 8 }]],
    ["no numbers here", []],
    ["we sold apples = 4 and pears: 6 last week", [{ label: "we sold apples", value: 4 }, { label: "and pears", value: 6 }]],
  ])("reads text %j", (text, points) => {
    expect(chartPointsFromText(text)).toEqual(points);
  });

  it.each([
    ["make a pie", "pie"],
    ["show the trend", "line"],
    ["line chart", "line"],
    ["chart this", "bar"],
  ])("%s → %s", (req, kind) => expect(chartKindOf(req)).toBe(kind));

  it("answers the three texts", () => {
    expect(chartThis("chart this", null)).toEqual({ ok: false, error: NO_SELECTION });
    expect(chartThis("chart this", { text: "nothing" })).toEqual({ ok: false, error: NO_DATA_IN_SELECTION });
    const r = chartThis("pie please", { text: "a: 1\nb: 2" });
    expect(r.ok && r.label).toBe("pie chart (2 points)");
    expect(chartThis("chart", { text: "a: 1\nb: 2" }, "Fruit")).toMatchObject({ label: "bar chart — Fruit" });
  });
});
