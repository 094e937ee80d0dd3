import { beforeEach, describe, expect, it } from "vitest";
import { say, scriptedAdapter } from "../test/scriptedAdapter";
import { silentRecords } from "../test/loopRecords";
import { cancelPending, submitPending, useAgentActivityCenter } from "../agent/activity";
import { botFileName, exportBotJson, hubAgentId, importBotJson } from "./bots";
import { agentActions } from "./actions";
import { actionSpecErrors } from "../router/actions";
import { byAgentId, markFired, reconcileStartedRuns, upsertForAgent, useScheduleStore, markFireStarted } from "./schedules";
import { resetSchedulesForTests } from "./schedules.test-support";
import { saveScheduleEdit, scheduleRows } from "./scheduleResource";
import { fireSchedule, schedulePass } from "./scheduler";
import { SEED_MARKER, seedAgents } from "./seed";
import { byName, createAgent, removeAgent, useAgentStore, agentById } from "./store";
import { resetAgentStoreForTests } from "./store.test-support";
import "./runner";
import { resetRunnerForTests } from "./runner.test-support";
import { rebindStanding, wireScheduleManifests } from "./schedules";
import { createAgentFromForm } from "./create";
import { setDeclarationSeams } from "../agent";
import { call } from "../test/scriptedAdapter";
import { useToast } from "../core/toast";

const records = silentRecords;

beforeEach(() => {
  resetAgentStoreForTests();
  resetSchedulesForTests();
  resetRunnerForTests();
  localStorage.clear();
});

describe("bot files", () => {
  const good = { version: 1, kind: "halm-bot", name: "news", instructions: "tell me the news" };
  it.each([
    ["{", /^importBotJson: invalid JSON — /],
    ["[1]", /^importBotJson: payload must be a JSON object$/],
    [JSON.stringify({ ...good, kind: "other" }), /found "other"/],
    [JSON.stringify({ ...good, version: 2 }), /^importBotJson: schema version 2 not supported \(this build expects v1\)\. Update Halm, or ask the bot's author to re-export\.$/],
    [JSON.stringify({ ...good, name: " " }), /^importBotJson: missing or empty `name`$/],
    [JSON.stringify({ ...good, instructions: undefined }), /^importBotJson: missing `instructions`$/],
    ["x".repeat(1024 * 1024 + 1), /over 1 MiB/],
  ])("refuses %#", (text, re) => expect(() => importBotJson(text)).toThrow(re));

  it("round-trips an export and reports unknown fields; imports get no grants or toolbox", () => {
    const a = createAgent({ name: "Mailer Bot!", instructions: "email bob@example.com the digest... email it to bob@example.com", mode: "chat", corpus: { mode: "linked", source: "~/notes" } });
    const text = exportBotJson(a.id, new Date("2026-01-01T00:00:00Z"));
    expect(text).toContain('\n  "kind": "halm-bot",');
    removeAgent(a.id);
    const r = importBotJson(text.replace('"version": 1,', '"version": 1,\n  "extra": true,'));
    expect(r.unknownFields).toEqual(["extra"]);
    expect(r.hasCorpus).toBe(true);
    expect(r.suggestedFolder).toBe("~/notes");
    expect(r.agent).toMatchObject({ name: "Mailer Bot!", mode: "chat", origin: "imported", grants: [], toolGrants: [], system: false });
    expect(botFileName("Mailer Bot!")).toBe("mailer-bot.bot.json");
  });

  it("derives the hub agent id", () => {
    expect(hubAgentId("My  News Bot", "agent-abc")).toMatch(/^my-news-bot-[0-9a-z]{4}$/);
    expect(hubAgentId("!!!", "agent-abc")).toMatch(/^bot-[0-9a-z]{4}$/);
    expect(hubAgentId("x", "agent-abc")).not.toBe(hubAgentId("x", "agent-abd"));
  });
});

describe("schedules", () => {
  it("upserting counts the next due time from now and keeps the id", () => {
    const a = createAgent({ name: "daily", instructions: "x" });
    const created = new Date("2026-03-01T08:00:00").getTime();
    const first = upsertForAgent(a.id, { kind: "time", at: { hour: 9, minute: 0 } }, {}, created);
    // edited two days later after 09:00: due tomorrow, not at once
    const later = new Date("2026-03-03T10:00:00").getTime();
    const edited = upsertForAgent(a.id, { kind: "time", at: { hour: 9, minute: 0 } }, {}, later);
    expect(edited.id).toBe(first.id);
    expect(edited.nextDueAt).toBe(new Date("2026-03-04T09:00:00").getTime());
  });

  it("counts failures and reconciles started fires", () => {
    const a = createAgent({ name: "f", instructions: "x" });
    const s = upsertForAgent(a.id, { kind: "interval", everyMs: 60_000 }, {}, 0);
    markFired(s.id, { ok: false, firedAtMs: 1, error: "e" });
    markFired(s.id, { ok: false, skipped: true, firedAtMs: 2 });
    expect(byAgentId(a.id)!.failureCount).toBe(1);
    markFired(s.id, { ok: true, firedAtMs: 3 });
    expect(byAgentId(a.id)!.failureCount).toBe(0);
    markFireStarted(s.id, { firedAtMs: 4, nextDueAt: 10 });
    expect(reconcileStartedRuns()).toBe(1);
    expect(useScheduleStore.getState().recentRuns[0]).toMatchObject({ status: "interrupted", summary: "interrupted — app closed mid-run" });
  });

  it("saves the Schedules form and lists its rows", () => {
    const a = createAgent({ name: "morning_news", instructions: "x" });
    expect(() => saveScheduleEdit({ agentId: "agent-none", triggerKind: "interval", everyMinutes: 5 })).toThrow();
    expect(saveScheduleEdit({ agentId: a.id, triggerKind: "interval", everyMinutes: 0.4 + 29.8 }, 0)).toBe("Morning News every 30 min");
    expect(saveScheduleEdit({ agentId: a.id, enabled: false })).toBe("Morning News paused");
    expect(scheduleRows(0)).toEqual([{ id: byAgentId(a.id)!.id, agentId: a.id, agent: "Morning News", trigger: "every 30 min", enabled: false, next: "paused" }]);
    removeAgent(a.id);
    expect(scheduleRows(0)[0].agent).toBe("(deleted agent)");
  });

  it("fires a due schedule through the runner and fails one whose agent is gone", async () => {
    const a = createAgent({ name: "pinger", instructions: "say hi", toolGrants: [] });
    upsertForAgent(a.id, { kind: "interval", everyMs: 60_000 }, {}, 0);
    const seams = { adapter: scriptedAdapter([say("hi there")]), records: records(), knownTools: new Set<string>() };
    expect(await schedulePass(60_000, 3, seams)).toBe(1);
    expect(agentById(a.id)!.history[0]).toMatchObject({ status: "completed", result: "hi there" });
    expect(useScheduleStore.getState().recentRuns[0]).toMatchObject({ status: "ok", summary: "hi there" });
    const gone = createAgent({ name: "gone", instructions: "x" });
    const s = upsertForAgent(gone.id, { kind: "interval", everyMs: 60_000 }, {}, 0);
    removeAgent(gone.id);
    await fireSchedule(s.id, 120_000);
    expect(useScheduleStore.getState().recentRuns[0]).toMatchObject({ status: "failed", summary: "(agent missing)", error: "agent no longer exists" });
  });
});

describe("seeded agents", () => {
  it("seeds once; a deleted seeded agent stays deleted; an existing one is updated and un-quarantined", () => {
    const old = createAgent({ name: "insights", instructions: "old", state: "quarantined" });
    expect(seedAgents()).toBe(true);
    expect(localStorage.getItem(SEED_MARKER)).toBe("1");
    expect(agentById(old.id)).toMatchObject({ state: undefined, appTags: ["doc", "sheet", "slides"] });
    expect(useAgentStore.getState().agents.map((a) => a.name).sort()).toEqual(["insights", "schedule-meeting"]);
    removeAgent(byName("schedule-meeting")!.id);
    expect(seedAgents()).toBe(false);
    expect(byName("schedule-meeting")).toBeUndefined();
  });
});

describe("agent actions ask on the consent card", () => {
  const hooks = { openAgents: () => undefined, openPermissions: () => undefined };
  const action = (id: string) => agentActions(hooks).find((a) => a.id === id)!;
  const ctx = {} as never;

  it("every agent action is one the router takes", () => {
    for (const a of agentActions(hooks)) expect([a.id, actionSpecErrors(a)]).toEqual([a.id, []]);
  });

  it("create shows the derived grants and cadence; Cancel leaves no agent, Approve creates it", async () => {
    const create = action("agent.create");
    const cancelled = create.handler!({ name: "mailer", instructions: "drafts my replies every morning and emails me and bob@example.com" }, ctx) as Promise<unknown>;
    await Promise.resolve();
    const pending = useAgentActivityCenter.getState().pending!;
    expect(pending.tool.description).toContain("bob@example.com without asking");
    expect(pending.tool.description).toContain("Runs on its own every day at 09:00.");
    cancelPending(pending.id);
    expect(await cancelled).toMatchObject({ kind: "tell", msg: "Cancelled — nothing was changed." });
    expect(byName("mailer")).toBeUndefined();

    const approved = create.handler!({ name: "mailer", instructions: "every morning email me and bob@example.com" }, ctx) as Promise<unknown>;
    await Promise.resolve();
    await submitPending(useAgentActivityCenter.getState().pending!.id, useAgentActivityCenter.getState().pending!.args);
    expect(await approved).toMatchObject({ kind: "tell" });
    expect(byName("mailer")!.grants![0].scope).toContain("bob@example.com");
    expect(byAgentId(byName("mailer")!.id)?.trigger).toEqual({ kind: "time", at: { hour: 9, minute: 0 } });
  });

  it("delete asks, then deletes; missing names ask or tell", async () => {
    createAgent({ name: "old", instructions: "x" });
    const del = action("agent.delete");
    expect(await del.handler!({}, ctx)).toMatchObject({ kind: "ask", msg: "Which agent should I delete? Give its name." });
    expect(await del.handler!({ name: "nobody" }, ctx)).toMatchObject({ msg: 'No agent named "nobody".' });
    const p = del.handler!({ name: "old" }, ctx) as Promise<unknown>;
    await Promise.resolve();
    const pending = useAgentActivityCenter.getState().pending!;
    await submitPending(pending.id, pending.args);
    expect(await p).toMatchObject({ msg: "deleted agent old" });
    expect(byName("old")).toBeUndefined();
  });
});

describe("schedules made outside the schedule tool hold a standing manifest", () => {
  const declaring = (body: Record<string, unknown>) => () => scriptedAdapter([call({ name: "declare_manifest", input: body })]);
  const SEND = { deliverables: [{ kind: "send", target: "me" }] };
  beforeEach(() => wireScheduleManifests());

  it("from the prompt's create action (opening the canvas on the new agent), the create form and the Schedules page", async () => {
    setDeclarationSeams({ adapter: declaring(SEND) });
    const opened: unknown[] = [];
    const create = agentActions({ openAgents: (o) => opened.push(o), openPermissions: () => undefined }).find((a) => a.id === "agent.create")!;
    const p = create.handler!({ name: "mailer", instructions: "every morning email me the news" }, {} as never) as Promise<unknown>;
    await Promise.resolve();
    await submitPending(useAgentActivityCenter.getState().pending!.id, useAgentActivityCenter.getState().pending!.args);
    await p;
    const id = byName("mailer")!.id;
    expect(opened).toEqual([{ agentId: id }]);
    await expect.poll(() => byAgentId(id)?.manifest?.deliverables).toEqual(SEND.deliverables);

    const made = createAgentFromForm("digest", "every day at 7 email me my inbox summary");
    const digest = "agent" in made ? made.agent.id : "";
    await expect.poll(() => byAgentId(digest)?.manifest?.deliverables).toEqual(SEND.deliverables);

    const page = createAgent({ name: "pager", instructions: "email me the weather" });
    saveScheduleEdit({ agentId: page.id, triggerKind: "interval", everyMinutes: 30 });
    await expect.poll(() => byAgentId(page.id)?.manifest?.deliverables).toEqual(SEND.deliverables);
    setDeclarationSeams({ adapter: () => null });
  });

  it("re-declared when the instructions change; an open question clears it and says what is needed", async () => {
    const a = createAgent({ name: "deck", instructions: "email me the deck" });
    upsertForAgent(a.id, { kind: "interval", everyMs: 3_600_000 });
    setDeclarationSeams({ adapter: declaring(SEND) });
    await rebindStanding(a);
    expect(byAgentId(a.id)?.manifest?.deliverables).toEqual(SEND.deliverables);
    setDeclarationSeams({ adapter: declaring({ deliverables: [{ kind: "send" }], unresolved: ["who them is"] }) });
    await rebindStanding({ ...a, instructions: "mail them the deck" });
    expect(byAgentId(a.id)?.manifest).toBeUndefined();
    expect(useToast.getState().message).toBe("This agent's schedule needs: who them is — edit the instructions to pin it down.");
    // an agent without a schedule is left alone
    const b = createAgent({ name: "loose", instructions: "x" });
    await rebindStanding(b);
    expect(byAgentId(b.id)).toBeUndefined();
    setDeclarationSeams({ adapter: () => null });
  });
});
