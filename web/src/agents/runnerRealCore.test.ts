/// <reference types="node" />
// Agent-to-agent calls against the real core: the parent's run row gains a
// committed spawn node naming the child, the child's row points back at the
// parent and that node and takes its op-path prefix, and both runs are closed
// in the agent-run journal.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { call, say, scriptedAdapter } from "../test/scriptedAdapter";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { getRun, runStore } from "../agent";
import type { LoopToolHost } from "../agent/loop";
import { createAgent } from "./store";
import { resetAgentStoreForTests } from "./store.test-support";
import { runNamedAgent } from "./runner";
import { resetRunnerForTests } from "./runner.test-support";

const CALL = "agent_tools_agent_call_agent_headless";

const callingHost = (): LoopToolHost => ({
  menu: () => ({
    hot: () => [{ name: CALL, description: CALL, inputSchema: { type: "object", properties: {} } }],
    coldMenu: "",
    all: () => [],
    coldFamilyOf: () => null,
    load: () => ({ text: "" }),
    withheld: () => null,
  }),
  dispatch: async (c, rt) => ({
    text: await (rt.invokeAgent as (n: string, p: string) => Promise<string>)(String((c.input as { name?: unknown }).name), "what is on the agenda?"),
    ok: true,
  }),
});

describe("sub-agent calls through the real run journal", () => {
  let shell: ConsoleShell;
  beforeAll(async () => {
    shell = await installConsoleShell();
  }, 30000);
  afterAll(async () => shell?.remove());

  it("records the call as the parent's spawn node and links the child to it", async () => {
    resetAgentStoreForTests();
    resetRunnerForTests();
    const boss = createAgent({ name: "boss", instructions: "ask the planner", toolGrants: [CALL] });
    const planner = createAgent({ name: "planner", instructions: "know the agenda", callable: true, toolGrants: ["agent_tools_output_notify_both"] });
    const adapter = scriptedAdapter([call({ name: CALL, input: { name: "planner" } }), say("Budget review at ten."), say("The planner says: budget review at ten.")]);
    const out = await runNamedAgent({
      agent: boss,
      adapter,
      host: callingHost(),
      declare: async () => null,
      knownTools: new Set([CALL, "agent_tools_output_notify_both"]),
    });
    expect(out.run).toMatchObject({ status: "completed", result: "The planner says: budget review at ten." });
    expect(out.loopResult!.trace[0].result).toBe("Budget review at ten.");

    const parent = await runStore().getRun(out.run.id);
    expect(parent?.run).toMatchObject({ agentId: boss.id, surface: "background" });
    const spawns = parent!.nodes.filter((n) => n.kind === "spawn");
    expect(spawns).toHaveLength(1);
    expect(spawns[0]).toMatchObject({ state: "committed", targetKind: "agent" });
    const childId = spawns[0].targetId!;
    expect(JSON.parse(spawns[0].receipt!)).toEqual({ child: childId });

    const child = await runStore().getRun(childId);
    expect(child?.run).toMatchObject({ agentId: planner.id, parentRunId: out.run.id, parentNodeId: spawns[0].nodeId, opPathPrefix: `/${spawns[0].nodeId}/` });
    // both runs are closed in the agent-run journal, the child as a continuation of the root
    const [rootEntry, childEntry] = await Promise.all([getRun(out.run.id), getRun(childId)]);
    expect(rootEntry?.record.status).toBe("completed");
    expect(childEntry?.record).toMatchObject({ status: "completed", meta: { agentId: planner.id, trigger: "a2a" } });
  });
});
