// What the activity centre offers an end-to-end driver (exposed in test mode
// only): a scripted turn posted through the real registry and store, a tool
// that asks on the consent card, and the centre's state.

import { registerTestHooks } from "../../services/testBridge";
import { dispatchTool, resultText } from "../tools/dispatch";
import { registerToolTable } from "../tools/registry";
import { activityIntake } from "./intake";
import { agentEnd, agentNotice, agentStart, useAgentActivityCenter } from "./store";

const asked: string[] = [];

export function installActivityTestHooks(): void {
  registerTestHooks({
    /** A short turn: the user's line, a retried round, a notification through the real dispatcher, a layout and an answer. */
    activityDemo: async (runId: string) => {
      agentStart("Summarise this week's sales", null, runId);
      const on = activityIntake(runId);
      on({ type: "iteration", index: 0, maxIterations: 20 });
      on({ type: "text", delta: "Looking" });
      on({ type: "round_retry", index: 0, maxIterations: 20, attempt: 1, reason: "rate limited (HTTP 429)" });
      agentNotice(runId, "Rate limited — retrying in 2s");
      for (const [name, input] of [
        ["agent_tools_output_notify_both", { title: "Weekly sales", body: "Sales rose **12%**. <b>raw html stays text</b>", preview: "Up 12% on last week" }],
        [
          "agent_tools_insights_render_insights_layout_both",
          { kind: "bar", title: "Sales by day", data: ["Mon", "Tue", "Wed", "Thu", "Fri"].map((label, i) => ({ label, value: [12, 18, 9, 22, 15][i] })) },
        ],
      ] as const) {
        const call = { id: `${runId}-${name}`, name, input };
        on({ type: "tool_start", call });
        const started = Date.now();
        const result = resultText(await dispatchTool(name, { ...input }, "interactive", { runId }));
        on({ type: "tool_end", entry: { id: call.id, name, input, result, tookMs: Date.now() - started } });
      }
      on({ type: "text", delta: "Sales rose 12% this week; Thursday was the best day." });
      agentEnd(runId);
    },
    /** Starts a call of a tool that asks on the card; its answer lands in activityAsked(). */
    activityAsk: (note: string) => {
      registerToolTable("test:consent", () => [
        {
          def: { name: "testsrv__post_note", description: "Posts a note to the test server.", inputSchema: { type: "object", properties: { note: { type: "string" } } }, mode: "both" },
          dispatch: async (input) => `posted ${String(input.note)}`,
          consent: { kind: "card" },
        },
      ]);
      void dispatchTool("testsrv__post_note", { note }, "interactive", { runId: "run-ask" }).then((r) => asked.push(resultText(r)));
      return null;
    },
    activityAsked: () => [...asked],
    activityState: () => {
      const s = useAgentActivityCenter.getState();
      return {
        isOpen: s.isOpen,
        isPoppedOut: s.isPoppedOut,
        agentRunning: s.agentRunning,
        pending: s.pending ? { id: s.pending.id, tool: s.pending.tool.name, args: s.pending.args } : null,
        kinds: s.agentEvents.map((e) => e.kind),
        history: s.history.map((h) => ({ toolName: h.toolName, result: h.result, ok: h.ok })),
      };
    },
  });
}
