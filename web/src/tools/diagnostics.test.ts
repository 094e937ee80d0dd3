import { describe, expect, it } from "vitest";
import type { DiagEvent } from "../core/diagnostics/events";
import { buildReproBundle, explainRun } from "./diagnostics";

const ev = (over: Partial<DiagEvent>): DiagEvent => ({ ts: Date.UTC(2026, 0, 2, 3, 4, 5), level: "info", area: "agent", event: "step", ...over });
const RUN = "run-abcdef123456";

describe("explainRun", () => {
  it("says when a run left no events", () => {
    expect(explainRun([ev({ runId: "other" })], RUN)).toBe("No events recorded for run `run-abcd`.");
  });
  it("lists what went wrong, then the timeline with payloads cut at 120", () => {
    const text = explainRun(
      [
        ev({ runId: RUN, event: "run_start" }),
        ev({ runId: RUN, area: "mcp", level: "error", event: "call_failed", payload: { why: "x".repeat(200) } }),
        ev({ runId: RUN, event: "run_end", payload: { status: "failed", stop: "error" } }),
        ev({ runId: "other", event: "run_end", payload: { status: "failed" } }),
      ],
      RUN,
    );
    const lines = text.split("\n");
    expect(lines.slice(0, 5)).toEqual(["## Run `run-abcd`", "", "**What went wrong**", "- 🔴 Run run-abcd failed (stop: error)", "- 🔴 1 MCP error (e.g. call_failed)"]);
    expect(lines).toContain("**Timeline**");
    const mcp = lines.find((l) => l.includes("**mcp·call_failed**"))!;
    expect(mcp.endsWith("`")).toBe(true);
    expect(mcp.slice(mcp.indexOf(" — `") + 4, -1)).toHaveLength(120);
    expect(lines.find((l) => l.includes("agent·run_start"))).toMatch(/^- `[^`]+` \*\*agent·run_start\*\*$/);
  });
  it("says so when the run went well", () => {
    expect(explainRun([ev({ runId: RUN })], RUN)).toContain("_No anomalies detected for this run._");
  });
});

describe("buildReproBundle", () => {
  it.each([
    [{ buildSha: "abc123", at: "2026-01-02T03:04:05Z", runId: RUN }, "**Build:** `abc123` · **captured:** 2026-01-02T03:04:05Z · **run:** `run-abcdef123456`"],
    [{}, "**Build:** `unknown`"],
    [{ buildSha: "" }, "**Build:** `unknown`"],
  ])("build line for %j", (o, line) => {
    expect(buildReproBundle([ev({})], o).markdown.split("\n")[2]).toBe(line);
  });

  it("titles the report by its first anomaly and keeps the last 100 events", () => {
    const events = [ev({ runId: RUN, event: "run_end", payload: { status: "failed", stop: "x" } }), ...Array.from({ length: 120 }, (_, i) => ev({ event: `e${i}` }))];
    const b = buildReproBundle(events, { buildSha: "s" });
    expect(b.title).toBe("[diag] run_failed: Run run-abcd failed (stop: x)");
    expect(b.markdown).toContain("### Events (121, last 100)");
    expect(b.markdown).toContain("- [error] **run_failed** ×1 — Run run-abcd failed (stop: x)");
    expect(b.markdown).not.toContain("agent·e19 ");
    expect(b.markdown).toContain("2026-01-02T03:04:05.000Z [info] agent·e119 run=—");
    expect(b.markdown.endsWith("review before sharing publicly._")).toBe(true);
    const j = JSON.parse(b.json);
    expect(Object.keys(j)).toEqual(["buildSha", "at", "runId", "anomalies", "events"]);
    expect(j.events).toHaveLength(100);
    expect(b.json).toContain('\n  "buildSha": "s"');
  });

  it("without anomalies", () => {
    const b = buildReproBundle([ev({})]);
    expect(b.title).toBe("[diag] diagnostics report");
    expect(b.markdown.split("\n")[0]).toBe("## Diagnostics report");
    expect(b.markdown).toContain("_No anomalies detected._");
  });
});
