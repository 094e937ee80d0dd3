import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { call, say, scriptedAdapter } from "../test/scriptedAdapter";
import { silentRecords } from "../test/loopRecords";
import type { DispatchAnswer, LoopMenu, LoopToolHost } from "../agent/loop";
import { makeSuspension } from "../agent/tools/gate";
import { memoryActLedger } from "../agent/tools/ledger";
import { registerToolTable } from "../agent/tools/registry";
import type { ToolDecl } from "../ai/types";
import { createAgent, resetAgentStoreForTests, useAgentStore, agentById } from "./store";
import { chainRefusal, newRunId, logPrefix, resetRunnerForTests, rootCallContext, roundPriceUsd, runNamedAgent, type RunnerJournal, type RunOptions } from "./runner";
import { checkStalledFires, DEFER_TEXT, expireGates, openGateIds, rehydrateFromJournal, resolveGate, runnerStartupPasses, STALLED_TEXT } from "./approvals";
import { markFireStarted, resetSchedulesForTests, upsertForAgent, useScheduleStore } from "./schedules";
import type { LoopRecords } from "../agent/loop";
import type { RunRecord, StrictRun } from "../agent";

/** The agent-run journal in memory: what the loop writes and what the runner reads, in one place. */
function memoryJournal() {
  const entries = new Map<string, { record: RunRecord; events: Array<{ kind: string; payload: string }> }>();
  let failReads = false;
  const touch = (id: string) => entries.get(id)!.record;
  const journal: RunnerJournal = {
    open: async (runId, meta) => {
      const prior = entries.get(runId);
      entries.set(runId, { record: { runId, status: "open", meta, receipt: null, createdMs: prior?.record.createdMs ?? Date.now(), updatedMs: Date.now() }, events: prior?.events ?? [] });
    },
    finish: async (runId, receipt) => {
      if (!entries.has(runId)) return;
      Object.assign(touch(runId), { status: receipt.status, receipt, updatedMs: Date.now() });
    },
    suspend: async (runId, receipt) => {
      Object.assign(touch(runId), { status: "suspended", receipt, updatedMs: Date.now() });
    },
    append: async (runId, kind, payload) => void entries.get(runId)?.events.push({ kind, payload: JSON.stringify(payload) }),
    getStrict: async (runId): Promise<StrictRun> => {
      if (failReads) return { kind: "read-error", error: "disk I/O error" };
      const e = entries.get(runId);
      return e ? { kind: "ok", record: e.record, events: e.events.map((x, i) => ({ ...x, seq: i, tsMs: 0 })) } : { kind: "absent" };
    },
    get: async (runId) => entries.get(runId) ?? null,
    listOpen: async () => [...entries.values()].filter((e) => e.record.status === "open").map((e) => e.record),
    listSuspended: async () => [...entries.values()].filter((e) => e.record.status === "suspended").map((e) => e.record),
  };
  const loopRecords: LoopRecords = {
    ...silentRecords(),
    openRun: (runId, meta) => journal.open(runId, meta),
    journalRound: (runId, index) => journal.append(runId, "round", { index }),
    journalToolEnd: (runId, end) => journal.append(runId, "tool_end", end),
  };
  return { entries, journal, records: loopRecords, failReads: (on: boolean) => (failReads = on) };
}

const decl = (name: string): ToolDecl => ({ name, description: name, inputSchema: { type: "object", properties: {} } });
const records = silentRecords;

function host(answers: Record<string, (input: Record<string, unknown>, rt: { invokeAgent?: unknown }) => DispatchAnswer | Promise<DispatchAnswer>>): LoopToolHost {
  return {
    menu: (): LoopMenu => ({
      hot: () => Object.keys(answers).map(decl),
      coldMenu: "",
      all: () => Object.keys(answers).map(decl),
      coldFamilyOf: () => null,
      load: () => ({ text: "" }),
      withheld: () => null,
    }),
    dispatch: async (c, rt) => answers[c.name]?.(c.input as Record<string, unknown>, rt) ?? { text: "(unknown)", ok: false },
  };
}

const KNOWN = new Set(["agent_tools_output_notify_both", "agent_tools_agent_call_agent_headless", "t_send"]);
let mem = memoryJournal();
const seams = (steps: Parameters<typeof scriptedAdapter>[0], answers: Parameters<typeof host>[0] = {}): Partial<RunOptions> => ({
  adapter: scriptedAdapter(steps),
  host: host(answers),
  records: mem.records,
  journal: mem.journal,
  declare: async () => null,
  knownTools: KNOWN,
});

beforeEach(() => {
  resetAgentStoreForTests();
  resetSchedulesForTests();
  resetRunnerForTests();
  mem = memoryJournal();
});

describe("run ids and prices", () => {
  it("marks the kind in the first digit", () => {
    const id = newRunId(1, () => 0.5);
    expect(id).toMatch(/^1[0-9a-f]{15}$/);
    expect(logPrefix(id)).toBe(`[bg-agent:${id}]`);
    expect(logPrefix(newRunId(0))).toMatch(/^\[prompt:/);
  });
  it.each([
    ["claude-opus-4", 4_000_000, 0, 15],
    ["claude-sonnet", 0, 4_000_000, 15],
    ["qwen2.5", 4_000_000, 4_000_000, 0],
    ["mystery", 4_000_000, 4_000_000, 25],
  ])("%s", (model, inC, outC, usd) => expect(roundPriceUsd(model, inC, outC)).toBeCloseTo(usd));
});

describe("refusals", () => {
  it.each([
    [{ state: "paused" as const, stateReason: "by you", toolGrants: [] }, 'refused: agent "a" is paused (by you)'],
    [{ state: "quarantined" as const, toolGrants: [] }, 'refused: agent "a" is quarantined — toolbox needs attention. Edit its toolbox to re-enable.'],
    [{}, 'refused: agent "a" has no toolbox — quarantined until one is set'],
    [{ toolGrants: ["gone_tool"] }, 'refused: agent "a" is quarantined — toolbox references removed tools: gone_tool. Edit its toolbox to re-enable.'],
  ])("%j", async (extra, text) => {
    const a = createAgent({ name: "a", instructions: "go", ...extra });
    const out = await runNamedAgent({ agent: a, ...seams([say("never")]) });
    expect(out.run).toMatchObject({ status: "skipped", result: text });
    expect(agentById(a.id)!.history[0].status).toBe("skipped");
    // the refusal is journaled as a finished run too
    expect(mem.entries.get(out.run.id)?.record).toMatchObject({ status: "skipped", receipt: { stoppedReason: "admission", receipt: text } });
  });

  it("runs once at a time", async () => {
    const a = createAgent({ name: "a", instructions: "go", toolGrants: ["agent_tools_output_notify_both"] });
    let release!: () => void;
    const slow = new Promise<void>((r) => (release = r));
    const first = runNamedAgent({ agent: a, ...seams([async () => (await slow, say("done"))]) });
    const second = await runNamedAgent({ agent: a, ...seams([say("x")]) });
    expect(second.run.result).toBe("skipped: previous run still in flight");
    release();
    expect((await first).run).toMatchObject({ status: "completed", result: "done" });
  });
});

describe("the call chain", () => {
  const make = (name: string) => createAgent({ name, instructions: `be ${name}`, callable: true, toolGrants: ["agent_tools_agent_call_agent_headless"] });
  const callTool = {
    agent_tools_agent_call_agent_headless: async (input: Record<string, unknown>, rt: { invokeAgent?: unknown }) => ({
      text: await (rt.invokeAgent as (n: string, p: string) => Promise<string>)(String(input.name), "hi"),
      ok: true,
    }),
  };

  it("refuses the fourth hop A→B→C→D→E", async () => {
    const [a] = ["a", "b", "c", "d", "e"].map(make);
    // each agent calls the next, then answers with what it got
    const chain = ["b", "c", "d", "e"];
    const steps = chain.flatMap((n) => [call({ name: "agent_tools_agent_call_agent_headless", input: { name: n } })]);
    const adapter = scriptedAdapter([...steps, (ms) => say(String(ms.at(-1)?.content)), ...[1, 2, 3].map(() => (ms: { content: string }[]) => say(String(ms.at(-1)?.content)))]);
    const out = await runNamedAgent({ agent: a, adapter, host: host(callTool), records: mem.records, journal: mem.journal, declare: async () => null, knownTools: KNOWN });
    expect(out.run.result).toContain("hop limit reached (max call depth 3)");
  });

  it.each([
    [{ hopsRemaining: 3, remaining: 0, usd: 0 }, "call budget exhausted (max 8 agent calls per chain)"],
    [{ hopsRemaining: 3, remaining: 8, usd: 1 }, "cost budget exhausted (~$1.00 of $1 per chain) — raise the limit or simplify the task"],
    [{ hopsRemaining: 0, remaining: 8, usd: 0 }, "hop limit reached (max call depth 3)"],
  ])("%j", (c, text) => {
    const b = make("b");
    const ctx = rootCallContext("a");
    ctx.hopsRemaining = c.hopsRemaining;
    ctx.budget.remaining = c.remaining;
    ctx.budget.usdSpent = c.usd;
    expect(chainRefusal(ctx, b)).toBe(text);
    expect(chainRefusal({ ...rootCallContext("x"), stack: [b.id] }, b)).toBe('cycle detected — "b" is already in the active call chain');
    expect(chainRefusal(rootCallContext("x"), { ...b, callable: false })).toBe(`agent "b" is not callable — its owner hasn't exposed it for agent-to-agent calls`);
  });
});

describe("approval gates", () => {
  let sent = 0;
  let off: () => void;
  beforeEach(() => {
    sent = 0;
    off = registerToolTable("runner-test", () => [
      { def: { name: "t_send", description: "send", inputSchema: { type: "object", properties: {} } }, dispatch: () => (sent++, "sent") },
    ]);
  });
  afterEach(() => off());

  const suspendingSend = (_i: Record<string, unknown>, rt: { invokeAgent?: unknown }): DispatchAnswer => ({
    text: "(suspended)",
    ok: false,
    suspended: makeSuspension({ runId: (rt as { runId?: string }).runId, agentId: useAgentStore.getState().agents[0].id, kind: "approval", toolName: "t_send", toolInput: { to: "x@y.z" }, actClass: "send", reason: "send would exceed your grant (21/20 this run) — approve to send anyway" }),
  });

  async function suspendedRun() {
    const a = createAgent({ name: "mailer", instructions: "email x@y.z", toolGrants: ["t_send"] });
    const out = await runNamedAgent({ agent: a, ...seams([call({ name: "t_send", input: { to: "x@y.z" } })], { t_send: suspendingSend }) });
    return { a, out };
  }

  it("suspends, approves once and resumes without repeating", async () => {
    const { a, out } = await suspendedRun();
    expect(out.run.status).toBe("suspended");
    expect(out.run.result).toMatch(/^suspended — awaiting approval: send would exceed/);
    const gateId = openGateIds()[0];
    const ledger = memoryActLedger();
    let seen = "";
    const resumed = scriptedAdapter([(ms) => ((seen = ms.map((m) => m.content).join("\n")), say("all done"))]);
    expect(await resolveGate(gateId, true, { adapter: resumed, host: host({}), records: mem.records, journal: mem.journal, declare: async () => null, knownTools: KNOWN, actLedger: ledger })).toBe("sent");
    expect(sent).toBe(1);
    expect(seen).toContain("NOTE: before this approval this run ALREADY performed: t_send ×1. Do NOT repeat these actions");
    expect(agentById(a.id)!.history[0]).toMatchObject({ status: "completed", result: "all done" });
    expect(mem.entries.get(out.run.id)?.record.status).toBe("completed");
    expect(await resolveGate(gateId, true)).toBe(`gate ${gateId} already resolved`);
    expect(await resolveGate("gate-nope", true)).toBe("gate gate-nope not found (already resolved or expired)");
    expect(sent).toBe(1);
  });

  it("a denied spend ends without resume; unanswered gates expire", async () => {
    const a = createAgent({ name: "spender", instructions: "buy", toolGrants: ["t_send"] });
    const spend = (_i: Record<string, unknown>, rt: { invokeAgent?: unknown }): DispatchAnswer => ({
      text: "(suspended)",
      ok: false,
      suspended: makeSuspension({ runId: (rt as { runId?: string }).runId, agentId: a.id, kind: "spend", toolName: "t_send", toolInput: {}, actClass: null, reason: "spend $3.00 exceeds the remaining run budget" }),
    });
    await runNamedAgent({ agent: a, ...seams([call({ name: "t_send" })], { t_send: spend }) });
    const text = await resolveGate(openGateIds()[0], false, { journal: mem.journal });
    expect(text).toBe("⚠ spend cap reached — spend: t_send →  ($0.00) — spend $3.00 exceeds the remaining run budget (denied; budget not extended)");
    expect(agentById(a.id)!.history[0].status).toBe("spend_cap_reached");
    expect(sent).toBe(0);

    resetAgentStoreForTests();
    const { a: m } = await suspendedRun();
    expect(await expireGates(Date.now() + 5 * 3_600_000, mem.journal)).toBe(0);
    expect(await expireGates(Date.now() + 6 * 3_600_000 + 1000, mem.journal)).toBe(1);
    expect(agentById(m.id)!.history[0]).toMatchObject({ status: "expired" });
    expect(agentById(m.id)!.history[0].result).toMatch(/^⚠ approval expired: .* — timed out awaiting approval$/);
  });
});
