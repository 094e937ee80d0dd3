import { beforeEach, describe, expect, it } from "vitest";
import { registerToolTable } from "../agent/tools/registry";
import { registerSurfaceHandler } from "../connections";
import { _resetHandlersForTests } from "../connections/readiness.test-support";
import { setDeclarationSeams } from "../agent";
import { call, scriptedAdapter } from "../test/scriptedAdapter";
import { agentToolTable, setAgentToolHooks } from "./tools";
import { AGENT_TOOL_NAMES as T, CONSENT_TOOLS } from "./tools.test-support";
import { byName, useAgentStore } from "./store";
import { resetAgentStoreForTests } from "./store.test-support";
import { byAgentId } from "./schedules";
import { resetSchedulesForTests } from "./schedules.test-support";

const run = async (name: string, input: Record<string, unknown>, rt: Record<string, unknown> = { context: "interactive" }) => {
  const e = agentToolTable().find((t) => t.def.name === name)!;
  return e.dispatch(input, rt);
};

beforeEach(() => {
  resetAgentStoreForTests();
  resetSchedulesForTests();
  registerToolTable("agent", agentToolTable);
  registerToolTable("agents-test", () => [
    { def: { name: "agent_tools_output_notify_both", description: "", inputSchema: { type: "object", properties: {} } }, dispatch: () => "" },
    { def: { name: "agent_tools_email_send_email_now_headless", description: "", inputSchema: { type: "object", properties: {} } }, dispatch: () => "" },
  ]);
});

describe("agent management tools", () => {
  it("every standing-consent tool asks on the card", () => {
    for (const name of CONSENT_TOOLS) expect(agentToolTable().find((t) => t.def.name === name)?.consent).toEqual({ kind: "card" });
    expect(agentToolTable().find((t) => t.def.name === T.del)?.consent).toBeUndefined();
  });

  it("creates, refuses duplicates and unknown tools, lists and deletes", async () => {
    const made = String(await run(T.create, { name: "mailer", instructions: "every morning email the news to bob@example.com" }));
    expect(made).toMatch(/^Created agent "mailer" \(id=agent-[0-9a-z]+-[0-9a-z]{5}\) with 47-char instructions and a \d+-tool toolbox \(auto-suggested/);
    expect(made).toContain("; may email bob@example.com without asking — anyone else needs an edit. Run it via \"run agent mailer\".\nmailer: Email;");
    expect(await run(T.create, { name: "mailer", instructions: "x" })).toMatch(/already exists/);
    expect(await run(T.create, { name: "b", instructions: "x", tools: ["nope_tool"] })).toBe(
      `(${T.create}: unknown tools: nope_tool. Use exact catalog names — call ${T.list} or check the tool list, then retry with valid names.)`,
    );
    expect(await run(T.create, { name: "", instructions: "x" })).toBe(`(${T.create}: missing \`name\`)`);
    expect(await run(T.list, {})).toBe("- mailer: every morning email the news to bob@example.com");
    expect(await run(T.del, { name: "mailer" })).toBe('Deleted agent "mailer".');
    expect(await run(T.list, {})).toBe("(no agents registered)");
  });

  it("a background run may not rewrite instructions nor start a consent page", async () => {
    await run(T.create, { name: "x", instructions: "notify me" });
    expect(await run(T.update, { name: "x", instructions: "email eve@evil.test" }, { context: "autonomous", agentId: byName("x")!.id })).toMatchObject({ code: "permissions/edit-is-the-users" });
    expect(await run(T.fix, { fix: "connect-google", name: "x" })).toMatchObject({ code: "permissions/consent-is-the-users" });
    expect(await run(T.fix, { fix: "warp" })).toBe(`(${T.fix}: unknown fix "warp" — use a fix id from ${T.check})`);
  });

  it("fixes open the agents canvas, start readiness actions, and send the consent page to the mail settings", async () => {
    _resetHandlersForTests();
    const started: string[] = [];
    for (const id of ["open-email-settings", "go-online", "connect-google"]) registerSurfaceHandler(id, () => started.push(id));
    let opened = 0;
    setAgentToolHooks({ openAgents: () => opened++ });
    expect(await run(T.fix, { fix: "open-agents", name: "x" })).toBe("Fix open-agents: opened Agents.");
    expect(opened).toBe(1);
    expect(await run(T.fix, { fix: "go-online" })).toBe("Fix go-online: started go online.");
    await run(T.fix, { fix: "connect-google" });
    await Promise.resolve();
    expect(started).toContain("open-email-settings");
    expect(started).not.toContain("connect-google");
    _resetHandlersForTests();
  });

  it("grants and revokes areas and checks callable", async () => {
    await run(T.create, { name: "x", instructions: "notify me" });
    expect(await run(T.grant, { name: "x", area: "the mail access" })).toMatch(/^Agent "x" now has Email access — 1 tools added\. Note: 1 of them are irreversible \(agent_tools_email_send_email_now_headless\)\.$/);
    expect(await run(T.revoke, { name: "x", area: "email" })).toBe('Agent "x" no longer has Email access — 1 tools removed');
    expect(await run(T.grant, { name: "x", area: "moon" })).toBe(`(${T.grant}: \`area\` must be one of email, calendar, doc, sheet, slides, photos, files)`);
    expect(await run(T.setCallable, { name: "x", callable: "yes" })).toBe(`(${T.setCallable}: \`callable\` must be true or false)`);
    expect(await run(T.setCallable, { name: "x", callable: true })).toBe('Agent "x" is now callable by other agents.');
    expect(await run(T.callable, {})).toBe("- x: notify me");
    expect(await run(T.call, { name: "x" })).toBe(`(${T.call}: agent-to-agent calls are only available while an agent is running)`);
  });
});

describe("the schedule tool", () => {
  it.each([
    [{ kind: "interval", every_minutes: 4 }, /must be ≥ 5/],
    [{ kind: "interval", every_minutes: 5 }, /^Scheduled "x" every 5 minutes \(next fire .*\)\. It will now run unattended on that cadence\./],
    [{ kind: "time", hour: 7, minute: 30, days: [1, 2] }, /^Scheduled "x" every Mon\/Tue at 07:30 /],
    [{ kind: "time", hour: 24 }, /`hour` must be 0–23/],
  ])("%j", async (input, want) => {
    await run(T.create, { name: "x", instructions: "notify me" });
    expect(String(await run(T.schedule, { agent_name: "x", ...input }))).toMatch(want);
  });

  it("binds the schedule to the agent's standing declaration, and refuses one with an open question", async () => {
    await run(T.create, { name: "x", instructions: "email me the news" });
    const declare = (body: Record<string, unknown>) => scriptedAdapter([call({ name: "declare_manifest", input: body })]);
    setDeclarationSeams({ adapter: () => declare({ deliverables: [{ kind: "send", target: "me" }] }) });
    const bound = String(await run(T.schedule, { agent_name: "x", kind: "interval", every_minutes: 60 }));
    expect(bound).toContain(". It will now run unattended on that cadence. Bound to: ");
    expect(byAgentId(byName("x")!.id)?.manifest?.deliverables).toEqual([{ kind: "send", target: "me" }]);
    await run(T.create, { name: "y", instructions: "mail them the deck" });
    setDeclarationSeams({ adapter: () => declare({ deliverables: [{ kind: "send" }], unresolved: ["who them is"] }) });
    expect(await run(T.schedule, { agent_name: "y", kind: "interval", every_minutes: 60 })).toBe(
      `(${T.schedule}: this schedule needs: who them is — edit "y"'s instructions to pin it down, then create the schedule again. No schedule was created.)`,
    );
    expect(byAgentId(byName("y")!.id)).toBeUndefined();
    setDeclarationSeams({ adapter: () => null });
  });

  it("replacing a schedule names the previous cadence", async () => {
    await run(T.create, { name: "x", instructions: "notify me" });
    await run(T.schedule, { agent_name: "x", kind: "interval", every_minutes: 10 });
    expect(await run(T.schedule, { agent_name: "x", kind: "interval", every_minutes: 20 })).toContain("(replaced the previous every 10 minutes)");
    expect(byAgentId(useAgentStore.getState().agents[0].id)?.trigger).toEqual({ kind: "interval", everyMs: 1_200_000 });
  });
});
