import { beforeEach, describe, expect, it } from "vitest";
import { askUserTool, insightsTool, notifyTool, setAgentDirectory, identityColor } from "./outputTools";
import { useAgentActivityCenter } from "./store";
import { resetActivityCenter } from "./store.test-support";

beforeEach(() => resetActivityCenter());
const last = () => useAgentActivityCenter.getState().agentEvents.at(-1);

describe("the notification tool", () => {
  it.each([
    ["", "agent_name is empty"],
    ["x".repeat(65), "agent_name >64 chars"],
    ["Bot\nTwo", "agent_name contains CR/LF"],
    ["Bötchen", "agent_name has non-printable-ASCII chars"],
  ])("refuses the agent name %j", (name, reason) => {
    expect(notifyTool({ title: "t", body: "b", agent_name: name })).toBe(`(agent_tools_output_notify_both: invalid agent_name — ${reason})`);
    expect(useAgentActivityCenter.getState().agentEvents).toEqual([]);
  });

  it("attributes the card to a named agent, else to the prompt agent", () => {
    const restore = setAgentDirectory(() => ["Morning Digest"]);
    try {
      const title = "A very long title that goes on and on past sixty characters for sure";
      expect(notifyTool({ title, body: "**3** new", agent_name: "morning digest" }, { runId: "r", binding: { kind: "doc" } })).toBe(
        `Notification posted from "Morning Digest" — title="${title.slice(0, 60)}" (HUD card visible to user).`,
      );
      expect(last()).toMatchObject({ kind: "agent_tools_output_notify_both", runId: "r", agentName: "Morning Digest", glyph: "M", color: identityColor("Morning Digest"), body: "**3** new", navSurface: "doc" });
      expect(notifyTool({ title: "t", body: "b", agent_name: "Nobody" })).toBe('Notification posted from "Prompt Agent" — title="t" (HUD card visible to user).');
      expect(last()).toMatchObject({ agentName: "Prompt Agent", glyph: "◌" });
    } finally {
      restore();
    }
  });
});

describe("the question tool", () => {
  it("answers that the question was delivered, or that it is missing", () => {
    expect(askUserTool({ question: "Which deck?" })).toBe("Question delivered — the run is paused until the user replies.");
    expect(askUserTool({ question: "  " })).toBe('(agent_tools_output_ask_user: missing "question" — pass the question you need the user to answer.)');
  });
});

describe("the insight layout tool", () => {
  const T = "agent_tools_insights_render_insights_layout_both";
  const items = (n: number, value: unknown = 1) => Array.from({ length: n }, (_, i) => ({ label: `L${i}`, value }));
  it.each([
    [{ kind: "donut" }, 'unsupported kind "donut"'],
    [{ kind: "bar", data: [] }, "`data` is empty"],
    [{ kind: "bar", data: items(51) }, "`data` >50 items (catalog cap)"],
    [{ kind: "pie", data: items(21) }, "`data` >20 items (catalog cap)"],
    [{ kind: "line", data: [{ label: " ", value: 1 }] }, "data[0].label missing/empty"],
    [{ kind: "line", data: [{ label: "a", value: 1 }, { label: "b", value: "lots" }] }, "data[1].value not finite"],
    [{ kind: "pie", data: [{ label: "a", value: -3 }, { label: "b", value: 0 }] }, "pie data has no positive values"],
    [{ kind: "kpi", label: "Revenue" }, "kpi `value` is required"],
    [{ kind: "table", columns: Array(9).fill("c"), rows: [["x"]] }, "table `columns` >8 (catalog cap)"],
    [{ kind: "table", columns: ["a"], rows: Array(51).fill(["x"]) }, "table `rows` >50 (catalog cap)"],
    [{ kind: "bar", data: items(2), agent_name: "A\r" }, "agent_name has CR/LF"],
    [{ kind: "bar", data: items(2), agent_name: "Ä" }, "agent_name has non-printable-ASCII"],
  ])("refuses %j", (input, reason) => {
    expect(insightsTool(input)).toBe(`(${T}: ${reason})`);
    expect(useAgentActivityCenter.getState().agentEvents).toEqual([]);
  });

  it.each([
    [{ kind: "bar", data: items(50) }, 'Rendered bar from agent "Prompt Agent" (n=50).'],
    [{ kind: "line", data: [{ label: "a", value: "2.5" }] }, 'Rendered line from agent "Prompt Agent" (n=1).'],
    [{ kind: "kpi", value: "$1.2M", label: "Revenue" }, 'Rendered kpi from agent "Prompt Agent" (value="$1.2M").'],
    [{ kind: "table", columns: ["a", "b"], rows: [["1", "2"], ["3", "4"], ["5"]] }, 'Rendered table from agent "Prompt Agent" (2cols × 3rows).'],
  ])("draws %j", (input, answer) => {
    expect(insightsTool(input)).toBe(answer);
    expect(last()?.kind).toBe("layout");
  });

  it("turns negative pie values into 0 and cuts long texts to their limits", () => {
    insightsTool({ kind: "pie", title: "t".repeat(100), data: [{ label: "a".repeat(70), value: -2 }, { label: "b", value: 3 }] });
    const ev = last();
    if (ev?.kind !== "layout") throw new Error("no layout");
    expect(ev.payload).toMatchObject({ title: "t".repeat(80), data: [{ label: "a".repeat(60), value: 0 }, { label: "b", value: 3 }] });
  });
});
