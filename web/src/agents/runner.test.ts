import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { call, say, scriptedAdapter } from "../test/scriptedAdapter";
import { silentRecords } from "../test/loopRecords";
import type { DispatchAnswer, LoopMenu, LoopToolHost } from "../agent/loop";
import { makeSuspension } from "../agent/tools/gate";
import { memoryActLedger } from "../agent/tools/ledger";
import { registerToolTable } from "../agent/tools/registry";
import type { ToolDecl } from "../ai/types";
import { createAgent, useAgentStore, agentById } from "./store";
import { resetAgentStoreForTests } from "./store.test-support";
import { contextHistory } from "../prompt";
import { awaitQuiescence, chainRefusal, invokeAgent, newRunId, logPrefix, rootCallContext, roundPriceUsd, runContinuationStage, runNamedAgent, unattendedSystemPrompt, type RunnerJournal, type RunOptions } from "./runner";
import { queryDiagEvents } from "../core/diagnostics/events";
import type { ContinuationJournal } from "../prompt";
import { ABSENT_VERDICT } from "../prompt/outcome";
import { resetRunnerForTests } from "./runner.test-support";
import { checkStalledFires, DEFER_TEXT, expireGates, notifyOutcome, outcomeChannel, rehydrateFromJournal, resolveGate, runnerStartupPasses, setAgentsPresence, STALLED_TEXT } from "./approvals";
import { openGateIds } from "./approvals.test-support";
import { useNotifyPrefs, useToast } from "../core/toast";
import { markFireStarted, upsertForAgent, useScheduleStore } from "./schedules";
import { resetSchedulesForTests } from "./schedules.test-support";
import type { LoopRecords } from "../agent/loop";
import { useBehaviorSettings, type RunRecord, type StrictRun } from "../agent";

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
/** Registers the test's send and delete tools for a describe block; `sent` counts real sends. */
function sendTools() {
  const t = { sent: 0 };
  let off: () => void;
  beforeEach(() => {
    t.sent = 0;
    off = registerToolTable("runner-test", () => [
      { def: { name: "t_send", description: "send", inputSchema: { type: "object", properties: {} } }, dispatch: () => (t.sent++, "sent") },
      { def: { name: "t_delete", description: "delete", inputSchema: { type: "object", properties: {} } }, dispatch: () => "deleted" },
    ]);
  });
  afterEach(() => off());
  return t;
}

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
  const tools = sendTools();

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
    expect(tools.sent).toBe(1);
    expect(seen).toContain("NOTE: before this approval this run ALREADY performed: t_send ×1. Do NOT repeat these actions");
    expect(agentById(a.id)!.history[0]).toMatchObject({ status: "completed", result: "all done" });
    expect(mem.entries.get(out.run.id)?.record.status).toBe("completed");
    expect(await resolveGate(gateId, true)).toBe(`gate ${gateId} already resolved`);
    expect(await resolveGate("gate-nope", true)).toBe("gate gate-nope not found (already resolved or expired)");
    expect(tools.sent).toBe(1);
  });

  it("a resumed run's declared mail counts the sends made before its gate and the approved one", async () => {
    const SEND = "agent_tools_email_send_email_now_headless";
    const off = registerToolTable("resume-send", () => [{ def: { name: SEND, description: "send", inputSchema: { type: "object", properties: {} } }, dispatch: () => "Sent email autonomously: to=c@y.z" }]);
    try {
      const a = createAgent({ name: "notifier", instructions: "email a@y.z, b@y.z and c@y.z", toolGrants: [SEND] });
      let n = 0;
      const answers = {
        [SEND]: (_i: Record<string, unknown>, rt: { invokeAgent?: unknown }): DispatchAnswer =>
          ++n < 3
            ? { text: `Sent email autonomously: to=${n === 1 ? "a" : "b"}@y.z`, ok: true }
            : {
                text: "(suspended)",
                ok: false,
                suspended: makeSuspension({ runId: (rt as { runId?: string }).runId, agentId: a.id, kind: "approval", toolName: SEND, toolInput: { to: "c@y.z" }, actClass: "send", reason: "send would exceed your grant (3/2 this run) — approve to send anyway" }),
              },
      };
      const manifest = { deliverables: [{ kind: "send" as const, target: "a@y.z" }] };
      const sends = ["a", "b", "c"].map((x) => call({ name: SEND, input: { to: `${x}@y.z` } }));
      const knownTools = new Set([...KNOWN, SEND]);
      const out = await runNamedAgent({ agent: a, ...seams(sends, answers), declare: async () => manifest, knownTools });
      expect(out.run.status).toBe("suspended");
      const resumed = { ...seams([say("Sent all three.")]), actLedger: memoryActLedger(), knownTools };
      expect(await resolveGate(openGateIds()[0], true, resumed)).toBe("Sent email autonomously: to=c@y.z");
      expect(agentById(a.id)!.history[0]).toMatchObject({ id: out.run.id, status: "completed", result: "Sent all three." });
    } finally {
      off();
    }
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
    expect(tools.sent).toBe(0);

    resetAgentStoreForTests();
    const { a: m } = await suspendedRun();
    expect(await expireGates(Date.now() + 5 * 3_600_000, mem.journal)).toBe(0);
    expect(await expireGates(Date.now() + 6 * 3_600_000 + 1000, mem.journal)).toBe(1);
    expect(agentById(m.id)!.history[0]).toMatchObject({ status: "expired" });
    expect(agentById(m.id)!.history[0].result).toMatch(/^⚠ approval expired: .* — timed out awaiting approval$/);
  });

  it.each<[string, boolean, (gateId: string) => Promise<unknown>, RegExp]>([
    ["expires", false, () => expireGates(Date.now() + 6 * 3_600_000 + 1000, mem.journal), /^⚠ approval expired: .* — timed out awaiting approval$/],
    ["is denied its spend", true, (gateId) => resolveGate(gateId, false, { journal: mem.journal }), /^⚠ spend cap reached — .* \(denied; budget not extended\)$/],
  ])("a scheduled fire parked on its approval fails when the approval %s", async (_n, spendGate, settle, text) => {
    const a = createAgent({ name: "mailer", instructions: "email x@y.z", toolGrants: ["t_send"] });
    const s = upsertForAgent(a.id, { kind: "interval", everyMs: 3_600_000 });
    const firedAtMs = Date.now();
    markFireStarted(s.id, { firedAtMs, nextDueAt: firedAtMs + 3_600_000 });
    const parking = spendGate
      ? (_i: Record<string, unknown>, rt: { invokeAgent?: unknown }): DispatchAnswer => ({
          text: "(suspended)",
          ok: false,
          suspended: makeSuspension({ runId: (rt as { runId?: string }).runId, agentId: a.id, kind: "spend", toolName: "t_send", toolInput: {}, actClass: null, reason: "spend $3.00 exceeds the remaining run budget" }),
        })
      : suspendingSend;
    const out = await runNamedAgent({ agent: a, scheduleId: s.id, firedAtMs, ...seams([call({ name: "t_send", input: { to: "x@y.z" } })], { t_send: parking }) });
    expect(out.run.status).toBe("suspended");
    await settle(openGateIds()[0]!);
    const sched = useScheduleStore.getState().schedules.find((x) => x.id === s.id)!;
    expect([sched.lastRunStatus, sched.failureCount]).toEqual(["failed", 1]);
    const fire = useScheduleStore.getState().recentRuns.find((r) => r.scheduleId === s.id && r.status === "failed");
    expect(fire?.error).toMatch(text);
  });
});

describe("budgets in a full run", () => {
  const callTool = {
    agent_tools_agent_call_agent_headless: async (input: Record<string, unknown>, rt: { invokeAgent?: unknown }) => ({
      text: await (rt.invokeAgent as (n: string, p: string) => Promise<string>)(String(input.name), "hi"),
      ok: true,
    }),
  };

  it("stops the ninth call of a chain", async () => {
    const root = createAgent({ name: "root", instructions: "fan out", toolGrants: ["agent_tools_agent_call_agent_headless"] });
    createAgent({ name: "helper", instructions: "help", callable: true, toolGrants: ["agent_tools_output_notify_both"] });
    const nine = Array.from({ length: 9 }, (_, i) => ({ name: "agent_tools_agent_call_agent_headless", input: { name: "helper" }, id: `k${i}` }));
    // the root asks for nine calls in one round; each helper answers once
    const adapter = scriptedAdapter([call(...nine), ...Array.from({ length: 8 }, () => say("helped")), say("root done")]);
    const out = await runNamedAgent({ agent: root, adapter, host: host(callTool), records: mem.records, journal: mem.journal, declare: async () => null, knownTools: KNOWN });
    const results = out.loopResult!.trace.map((t) => t.result);
    expect(results.slice(0, 8)).toEqual(Array(8).fill("helped"));
    expect(results[8]).toBe("(agent_tools_agent_call_agent_headless refused: call budget exhausted (max 8 agent calls per chain))");
    expect(out.run.status).toBe("completed");
  });

  it("stops at $1 spent at the price table's rates", async () => {
    const a = createAgent({ name: "pricey", instructions: "think", toolGrants: ["agent_tools_output_notify_both"] });
    // an opus round of 300,000 characters out is 75,000 tokens × $75 per million ≈ $5.6
    const adapter = scriptedAdapter([say("x".repeat(300_000)), say("never")], { model: "claude-opus-4" } as never);
    const out = await runNamedAgent({ agent: a, adapter, host: host({}), records: mem.records, journal: mem.journal, declare: async () => null, knownTools: KNOWN });
    expect(out.loopResult!.stoppedReason).toBe("budget_exceeded");
    // the run keeps what its outcome says (it answered); the journal names the stop as it was
    expect(out.run.status).toBe("completed");
    expect(mem.entries.get(out.run.id)!.record.receipt).toMatchObject({ status: "completed", stoppedReason: "budget_exceeded" });
    expect(out.usdSpent).toBeGreaterThanOrEqual(1);
    expect(adapter.requests).toHaveLength(1);
  });
});

describe("the journal behind gates", () => {
  const tools = sendTools();

  const suspending = (toolName: string, actClass: "send" | "delete") => (_i: Record<string, unknown>, rt: { invokeAgent?: unknown }): DispatchAnswer => ({
    text: "(suspended)",
    ok: false,
    suspended: makeSuspension({ runId: (rt as { runId?: string }).runId, agentId: useAgentStore.getState().agents[0].id, kind: "approval", toolName, toolInput: { to: "x@y.z" }, actClass, reason: "over the grant's cap" }),
  });
  const park = async (toolName = "t_send", actClass: "send" | "delete" = "send") => {
    const a = createAgent({ name: "mailer", instructions: "email x@y.z", toolGrants: ["t_send", "agent_tools_output_notify_both"] });
    const answers = { agent_tools_output_notify_both: () => ({ text: "notified", ok: true, acts: 0 }), [toolName]: suspending(toolName, actClass) };
    const out = await runNamedAgent({ agent: a, ...seams([call({ name: "agent_tools_output_notify_both" }), call({ name: toolName })], answers) });
    return { a, out, gateId: out.gate!.gateId };
  };
  const resumeSeams = (steps: Parameters<typeof scriptedAdapter>[0]) => ({ ...seams(steps), actLedger: memoryActLedger() });

  it("keeps the gate in the suspended entry, brings it back after a restart and resumes from the journal", async () => {
    const { a, out, gateId } = await park();
    expect(mem.entries.get(out.run.id)?.record).toMatchObject({ status: "suspended", receipt: { receipt: "awaiting approval: over the grant's cap", gate: { gateId } } });
    // the app restarts: the page's memory of gates is gone, the journal is not
    resetRunnerForTests();
    const passes = await runnerStartupPasses(Date.now(), mem.journal);
    expect(passes).toEqual({ closed: 0, gates: 1 });
    expect(openGateIds()).toEqual([gateId]);
    let seen = "";
    const resumed = resumeSeams([(ms) => ((seen = ms.map((m) => m.content).join("\n")), say("finished"))]);
    expect(await resolveGate(gateId, true, resumed)).toBe("sent");
    expect(tools.sent).toBe(1);
    expect(seen).toContain("NOTE: before this approval this run ALREADY performed: t_send ×1, agent_tools_output_notify_both ×1.");
    expect(seen).toContain("email x@y.z");
    expect(agentById(a.id)!.history[0]).toMatchObject({ id: out.run.id, status: "completed", result: "finished" });
    // the approval is journaled once with its gate
    const ends = mem.entries.get(out.run.id)!.events.filter((e) => e.kind === "tool_end").map((e) => JSON.parse(e.payload));
    expect(ends.filter((e) => e.gateId === gateId)).toEqual([expect.objectContaining({ name: "t_send", acts: 1, actClass: "send" })]);
  });

  it("defers the resume when the journal cannot be read, and the retry does not send twice", async () => {
    const { a, out, gateId } = await park();
    mem.failReads(true);
    const ledger = memoryActLedger();
    expect(await resolveGate(gateId, true, { ...seams([say("never")]), actLedger: ledger })).toBe("sent");
    expect(agentById(a.id)!.history[0]).toMatchObject({ id: out.run.id, status: "failed", result: DEFER_TEXT });
    expect(openGateIds()).toEqual([gateId]);
    mem.failReads(false);
    const second = await resolveGate(gateId, true, { ...seams([say("done after all")]), actLedger: ledger });
    expect(second).toMatch(/^\(/);
    expect(tools.sent).toBe(1);
    expect(agentById(a.id)!.history[0]).toMatchObject({ status: "completed", result: "done after all" });
  });

  it.each([
    ["t_send", "send" as const, 6],
    ["t_delete", "delete" as const, 24],
  ])("a %s gate expires after %s hours and finishes the run", async (tool, cls, hours) => {
    const { a, out } = await park(tool, cls);
    const t0 = out.gate!.createdAt;
    expect(await expireGates(t0 + hours * 3_600_000 - 1, mem.journal)).toBe(0);
    expect(await expireGates(t0 + hours * 3_600_000, mem.journal)).toBe(1);
    expect(agentById(a.id)!.history[0]).toMatchObject({ status: "expired" });
    expect(mem.entries.get(out.run.id)?.record.status).toBe("expired");
    expect(await resolveGate(out.gate!.gateId, true)).toBe(`gate ${out.gate!.gateId} already resolved`);
  });

  it("a newer gate of the same agent and act supersedes the older", async () => {
    const first = await park();
    const answers = { t_send: suspending("t_send", "send") };
    await runNamedAgent({ agent: first.a, ...seams([call({ name: "t_send" })], answers) });
    expect(openGateIds()).toHaveLength(1);
    expect(openGateIds()).not.toContain(first.gateId);
    expect(agentById(first.a.id)!.history.find((r) => r.id === first.out.run.id)?.result).toMatch(/superseded by a newer request for the same agent \+ action$/);
  });
});

describe("start-up passes and the stall check", () => {
  it("closes entries a previous session left open with their last round and tool", async () => {
    const a = createAgent({ name: "nightly", instructions: "go", toolGrants: ["agent_tools_output_notify_both"] });
    await mem.journal.open("1aaaaaaaaaaaaaaa", { agentId: a.id, surface: "background" });
    await mem.journal.append("1aaaaaaaaaaaaaaa", "round", { index: 0 });
    await mem.journal.append("1aaaaaaaaaaaaaaa", "tool_end", { name: "agent_tools_output_notify_both", resultHead: "ok" });
    await mem.journal.append("1aaaaaaaaaaaaaaa", "round", { index: 1 });
    await mem.journal.open("0bbbbbbbbbbbbbbb", { surface: "foreground" });
    useAgentStore.setState((s) => ({ agents: s.agents.map((x) => ({ ...x, history: [{ id: "1aaaaaaaaaaaaaaa", ts: 1, prompt: "go", result: "", durationMs: 0, status: "running" as const }] })) }));
    expect(await runnerStartupPasses(Date.now(), mem.journal)).toEqual({ closed: 2, gates: 0 });
    expect(mem.entries.get("1aaaaaaaaaaaaaaa")!.record).toMatchObject({
      status: "interrupted",
      receipt: { receipt: "interrupted at round 2 — app closed mid-run — last tool: agent_tools_output_notify_both", error: "interrupted (app closed mid-run)" },
    });
    expect(mem.entries.get("0bbbbbbbbbbbbbbb")!.record.receipt).toMatchObject({ receipt: "interrupted — app closed mid-run" });
    expect(agentById(a.id)!.history[0]).toMatchObject({ status: "interrupted", error: "interrupted (app closed mid-run)" });
  });

  it("marks a fire stalled once its open entry has not moved for 30 minutes", async () => {
    const a = createAgent({ name: "slow", instructions: "go", toolGrants: [] });
    const s = upsertForAgent(a.id, { kind: "interval", everyMs: 3_600_000 });
    const t0 = Date.now();
    markFireStarted(s.id, { firedAtMs: t0, nextDueAt: null, agentRunId: "1ccccccccccccccc" });
    await mem.journal.open("1ccccccccccccccc", { agentId: a.id });
    mem.entries.get("1ccccccccccccccc")!.record.updatedMs = t0;
    expect(await checkStalledFires(t0 + 29 * 60_000, mem.journal)).toBe(0);
    expect(await checkStalledFires(t0 + 30 * 60_000, mem.journal)).toBe(1);
    expect(useScheduleStore.getState().recentRuns[0]).toMatchObject({ status: "interrupted", summary: STALLED_TEXT });
  });
});

describe("rehydrating from the journal", () => {
  const ev = (p: unknown) => ({ kind: "tool_end", payload: typeof p === "string" ? p : JSON.stringify(p) });
  it.each([
    ["ordinary sends count their acts", [ev({ name: "s", resultHead: "sent", acts: 2, kind: "send" })], { send: 2 }, ["s"]],
    ["failed calls count nothing", [ev({ name: "s", resultHead: "(denied)", acts: 1, kind: "send" })], {}, []],
    ["an approved act counts once per gate", [ev({ name: "s", gateId: "g1", resultHead: "sent", acts: 1, actClass: "send" }), ev({ name: "s", gateId: "g1", resultHead: "sent", acts: 1, actClass: "send" })], { send: 1 }, ["s"]],
    ["an unreadable event counts as a million sends", [ev("{not json")], { send: 1_000_000 }, []],
  ])("%s", (_t, events, usage, names) => {
    const r = rehydrateFromJournal(events);
    expect(r.priorGrantUsage).toEqual(usage);
    expect(r.priorTrace.map((t) => t.name)).toEqual(names);
  });
});

describe("history caches", () => {
  it("a chat agent reads and extends its own cache", async () => {
    const a = createAgent({ name: "pal", instructions: "chat", mode: "chat", toolGrants: ["agent_tools_output_notify_both"] });
    await runNamedAgent({ agent: a, prompt: "my name is Ada", ...seams([say("hello Ada")]) });
    let seen: string[] = [];
    await runNamedAgent({ agent: a, prompt: "who am I?", ...seams([(ms) => ((seen = ms.map((m) => m.content)), say("Ada"))]) });
    expect(seen[0]).toBe("my name is Ada");
    expect(seen[1]).toBe("hello Ada");
  });
});

describe("sub-agent calls", () => {
  const callTool = {
    agent_tools_agent_call_agent_headless: async (input: Record<string, unknown>, rt: { invokeAgent?: unknown }) => ({
      text: await (rt.invokeAgent as (n: string, p: string) => Promise<string>)(String(input.name), String(input.input)),
      ok: true,
    }),
  };

  it("a chain's sub-runs share one history, dropped when the root finishes", async () => {
    const root = createAgent({ name: "boss", instructions: "ask twice", toolGrants: ["agent_tools_agent_call_agent_headless"] });
    createAgent({ name: "helper", instructions: "help", callable: true, toolGrants: ["agent_tools_output_notify_both"] });
    let second: string[] = [];
    const adapter = scriptedAdapter([
      call({ name: "agent_tools_agent_call_agent_headless", input: { name: "helper", input: "first question" } }),
      say("first answer"),
      call({ name: "agent_tools_agent_call_agent_headless", input: { name: "helper", input: "second question" } }),
      (ms) => ((second = ms.map((m) => m.content)), say("second answer")),
      say("boss done"),
    ]);
    const out = await runNamedAgent({ agent: root, adapter, host: host(callTool), records: mem.records, journal: mem.journal, declare: async () => null, knownTools: KNOWN });
    expect(out.run.result).toBe("boss done");
    expect(second.slice(0, 2)).toEqual(["first question", "first answer"]);
    expect(await contextHistory(`__a2a_${out.run.id}`)).toEqual([]);
  });

  it("awaitQuiescence waits for calls still running under the root", async () => {
    const root = createAgent({ name: "boss", instructions: "delegate", toolGrants: [] });
    createAgent({ name: "slow", instructions: "take time", callable: true, toolGrants: ["agent_tools_output_notify_both"] });
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    const pending = invokeAgent("slow", "go", rootCallContext(root.id), "1000000000000000", seams([async () => (await gate, say("slow done"))]));
    let settled = false;
    const quiet = awaitQuiescence(root.id).then(() => (settled = true));
    await new Promise((r) => setTimeout(r, 20));
    expect(settled).toBe(false);
    release();
    await quiet;
    expect(await pending).toBe("slow done");
  });
});

describe("visual verification of a background run", () => {
  const writing = () => {
    const h = host({
      write_doc: () => ({ text: "written", ok: true, write: { surface: "doc", pageId: "p1" } }),
      canvas_vision: () => ({ text: "the table renders", ok: true }),
    });
    h.isWrite = (n) => n === "write_doc";
    return h;
  };
  const KNOWN_W = new Set([...KNOWN, "write_doc", "canvas_vision"]);
  const steps = () => [call({ name: "write_doc" }), say("Wrote the weekly table."), call({ name: "canvas_vision" }), call({ name: "verification_report", input: { verdict: "pass" } }), say("never")];
  afterEach(() => useBehaviorSettings.setState({ visual: false, visualScope: "both" }));

  it.each([
    ["both", true],
    ["bg", true],
    ["fg", false],
  ] as const)("scope %s: verify step %s", async (visualScope, verifies) => {
    useBehaviorSettings.setState({ visual: true, visualScope });
    const a = createAgent({ name: "writer", instructions: "write the weekly table", toolGrants: ["write_doc", "canvas_vision"] });
    const adapter = scriptedAdapter(steps());
    const out = await runNamedAgent({ agent: a, adapter, host: writing(), records: mem.records, journal: mem.journal, declare: async () => null, knownTools: KNOWN_W });
    // the answer is the task's, not the verify step's; the receipt says it was looked at
    expect(out.loopResult!.text).toBe("Wrote the weekly table.");
    expect(out.run.status).toBe("completed");
    const receipt = mem.entries.get(out.run.id)!.record.receipt as { verification?: { visual?: { verdict: string } } };
    if (verifies) {
      expect(adapter.requests).toHaveLength(4);
      expect(out.run.result).toContain("✓ visually verified (looked at the result)");
      expect(receipt.verification?.visual?.verdict).toBe("visual-pass");
    } else {
      expect(adapter.requests).toHaveLength(2);
      expect(out.run.result).not.toContain("visually verified");
      expect(receipt.verification?.visual ?? null).toBeNull();
    }
  });
});

describe("delivery to a document", () => {
  let off: () => void;
  const made: Array<Record<string, unknown>> = [];
  beforeEach(() => {
    made.length = 0;
    off = registerToolTable("doc-delivery-test", () => [
      { def: { name: "agent_tools_doc_append_headless", description: "append", inputSchema: { type: "object", properties: {} } }, dispatch: () => '(no document titled "Log")' },
      { def: { name: "agent_tools_pack_create_headless", description: "create", inputSchema: { type: "object", properties: {} } }, dispatch: (i: Record<string, unknown>) => (made.push(i), "created") },
    ]);
  });
  afterEach(() => off());

  it.each([
    ["append", /\n→ created doc "Log"$/, "Log"],
    ["new", /\n→ new doc "Log — .+"$/, /^Log — /],
  ] as const)("mode %s", async (mode, line, title) => {
    const a = createAgent({ name: "scribe", instructions: "write it down", toolGrants: ["agent_tools_output_notify_both"], delivery: { channel: "doc", docTarget: { title: "Log", mode } } });
    const out = await runNamedAgent({ agent: a, ...seams([say("today's notes")]) });
    expect(out.run.status).toBe("completed");
    expect(out.run.result).toMatch(line);
    expect(String(made[0].title)).toMatch(title);
    expect(String(made[0].markdown)).toContain("today's notes");
  });
});

describe("outcome notifications", () => {
  const base = { failed: false, notify: true, silent: false, muted: false, away: false };
  it.each<[string, Partial<Parameters<typeof outcomeChannel>[0]>, string]>([
    ["present: a card", {}, "card"],
    ["away: an OS notification", { away: true }, "os"],
    ["away with badge noise: a card", { away: true, noise: "badge" }, "card"],
    ["silent noise: only recorded", { away: true, noise: "silent" }, "record"],
    ["silent channel: only recorded", { silent: true }, "record"],
    ["the schedule's switch off: only recorded", { notify: false, away: true }, "record"],
    ["muted: a success only recorded", { muted: true, away: true }, "record"],
    ["muted: a failure is a card, never an OS notification", { muted: true, away: true, failed: true }, "card"],
    ["a failure notifies past the switch and silence", { failed: true, notify: false, silent: true, noise: "silent", away: true }, "os"],
    ["a failure with badge noise: a card", { failed: true, noise: "badge", away: true }, "card"],
  ])("%s", (_n, o, want) => expect(outcomeChannel({ ...base, ...o })).toBe(want));

  it("reads the mute setting and the agent's noise when told an outcome", () => {
    const shown: string[] = [];
    const real = (globalThis as { Notification?: unknown }).Notification;
    (globalThis as { Notification?: unknown }).Notification = Object.assign(
      function (this: unknown, _t: string, o: { body: string }) {
        shown.push(o.body);
      },
      { permission: "granted" },
    );
    try {
      setAgentsPresence(false);
      const tell = (o: Partial<Parameters<typeof notifyOutcome>[0]>) => {
        useToast.getState().hide();
        useToast.setState({ message: "" });
        notifyOutcome({ agentName: "a", status: "completed", result: "done", notify: true, silent: false, ...o });
      };
      tell({ noise: "badge" });
      expect([shown.length, useToast.getState().message]).toEqual([0, "done"]);
      tell({});
      expect([shown, useToast.getState().message]).toEqual([["done"], ""]);
      useNotifyPrefs.setState({ muted: true });
      tell({ result: "quiet" });
      expect([shown.length, useToast.getState().message]).toEqual([1, ""]);
      tell({ status: "failed", result: "broke" });
      expect([shown.length, useToast.getState().message, useToast.getState().important]).toEqual([1, "broke", true]);
    } finally {
      useNotifyPrefs.setState({ muted: false });
      setAgentsPresence(null);
      (globalThis as { Notification?: unknown }).Notification = real;
    }
  });
});

describe("the background outcome", () => {
  const CREATE = "agent_tools_pack_create_headless";
  const READ = "agent_tools_doc_read_full_document_both";
  const known = new Set([...KNOWN, CREATE, READ]);
  const answers = { [CREATE]: () => ({ text: 'Created doc "Weekly" (doc p-weekly1)', ok: true }), [READ]: () => ({ text: "# Weekly\nsome text", ok: true }) };
  const writeNew = { deliverables: [{ kind: "write" as const, target: "new" }] };
  const ended = (runId: string) => queryDiagEvents().filter((e) => e.event === "run_end" && e.runId === runId);

  it("probes the written page's row and says when the write did not land durably, and logs its end", async () => {
    const a = createAgent({ name: "weekly", instructions: "write the weekly page", toolGrants: [CREATE] });
    const probed: string[] = [];
    const out = await runNamedAgent({
      ...seams([call({ name: CREATE, input: { title: "Weekly", markdown: "# Weekly" } }), say("Wrote the weekly page.")], answers),
      agent: a,
      knownTools: known,
      durableCheck: async (pageId) => (probed.push(pageId), "absent"),
    });
    expect(probed).toEqual(["p-weekly1"]);
    expect(out.outcome!.verdicts).toContain(ABSENT_VERDICT);
    expect(out.run.result).toContain("landed: create — Created doc \"Weekly\" (doc p-weekly1) (doc Weekly)");
    expect(ended(out.run.id)).toHaveLength(1);
  });

  it("a run that throws after writing ends with gaps and says what landed", async () => {
    const a = createAgent({ name: "gappy", instructions: "write", toolGrants: [CREATE] });
    const out = await runNamedAgent({ ...seams([call({ name: CREATE, input: { title: "Weekly", markdown: "# Weekly" } }), new Error("model went away"), new Error("model went away")], answers), agent: a, knownTools: known });
    expect(out.run.status).toBe("completed_with_gaps");
    expect(out.run.result).toContain("⚠ the run stopped before it could finish — model went away");
    expect(out.run.result).toContain('landed: create — Created doc "Weekly" (doc p-weekly1) (doc Weekly)');
    expect(ended(out.run.id)).toHaveLength(1);
  });

  function contJournal() {
    const log: string[] = [];
    const j: ContinuationJournal = {
      open: async (id) => void log.push(`open ${id}`),
      append: async (id, kind) => void log.push(`${kind}`),
      close: async (id, status, result) => void log.push(`close ${status} ${(result as { receipt: string }).receipt}`),
      listOpen: async () => [],
    };
    return { j, log };
  }

  it("runs continuation stages when it stopped on its step limit with its document unwritten", async () => {
    const a = createAgent({ name: "long", instructions: "write the long report", toolGrants: [CREATE, READ] });
    const reads = Array.from({ length: 20 }, () => call({ name: READ, input: {} }));
    const s = seams([...reads, call({ name: CREATE, input: { title: "Weekly", markdown: "# Weekly\n" + "line\n".repeat(40) } }), say("Wrote the report.")], answers);
    const { j, log } = contJournal();
    const seeds: string[] = [];
    const out = await runNamedAgent({
      ...s,
      agent: a,
      knownTools: known,
      manifest: writeNew,
      continuationJournal: j,
      stageRunner: (st) => (seeds.push(st.seed), runContinuationStage(st, { ...s, knownTools: known })),
    });
    expect(out.loopResult!.stoppedReason).toBe("max_iterations");
    expect(seeds).toHaveLength(1);
    expect(seeds[0]).toContain("You are CONTINUING a long run that reached its step limit before finishing.");
    expect(seeds[0]).toContain("Still to deliver: write:new.");
    expect(log).toEqual([`open ${out.run.id}#cont`, "recorded", "stage-start", "stage-end", "close done completed after 1 continuation stage(s)"]);
    expect(out.outcome!.verdicts[0]).toBe("completed after 1 continuation stage(s)");
    expect(out.run.result).not.toContain("declared but not produced");
    expect(out.run.status).toBe("completed");
    expect(out.run.result).toContain('landed: create — Created doc "Weekly" (doc p-weekly1) (doc Weekly)');
    expect(mem.entries.get(out.run.id)!.record.status).toBe("completed");
  });

  it("a stage that makes no progress ends the run failed with the destination unfinished", async () => {
    const a = createAgent({ name: "stuck", instructions: "write the long report", toolGrants: [CREATE, READ] });
    const reads = Array.from({ length: 40 }, () => call({ name: READ, input: {} }));
    const s = seams(reads, answers);
    const { j, log } = contJournal();
    const out = await runNamedAgent({ ...s, agent: a, knownTools: known, manifest: writeNew, continuationJournal: j, stageRunner: (st) => runContinuationStage(st, { ...s, knownTools: known }) });
    expect(log.at(-1)).toBe("close partial ⚠ partial — 1 stage(s), no new progress; stopping to avoid a runaway");
    expect(out.run.status).toBe("failed");
    expect(out.run.error).toBe("continuation stopped — declared destination not finished");
    expect(out.outcome!.verdicts[0]).toBe("⚠ partial — 1 stage(s), no new progress; stopping to avoid a runaway");
  });

  it("a stage of a deleted agent answers so", async () => {
    const ac = new AbortController();
    const r = await runContinuationStage({ runId: "1abc", agentId: "agent-gone", seed: "go", manifest: writeNew, stage: 1, budgetLeft: 0.5, signal: ac.signal, unmet: ["write:new"], priorGrantUsage: {} });
    expect(r).toMatchObject({ stoppedReason: "(continuation: agent agent-gone no longer exists)", producedChars: 0, unmet: ["write:new"] });
  });

  it("unattended runs carry the memory index", () => {
    const a = createAgent({ name: "mem", instructions: "go", toolGrants: [CREATE] });
    const p = unattendedSystemPrompt(a, [], "MEMORY.md index:\n- people.md — who is who");
    expect(p.startsWith("MEMORY.md index:\n- people.md — who is who\nYou are an automated agent named \"mem\" running UNATTENDED.")).toBe(true);
  });
});
