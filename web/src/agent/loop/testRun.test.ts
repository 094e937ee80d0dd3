import { beforeEach, describe, expect, it, vi } from "vitest";
import { call, say, scriptedAdapter } from "../../test/scriptedAdapter";
import { runAgent, type LoopRecords } from "./runAgent";
import { agentTraceSnapshot, recordTraceEvent, resetAgentTrace, runTestTurn } from "./testRun";
import { setTestTurnHost } from "./testRun.test-support";
import { tableHost } from "./host";
import { registryHost } from "./registryHost";
import { registerToolTable } from "../tools/registry";
import { useAgentActivityCenter } from "../activity";
import { researchDoor, researchStop } from "./research";
import type { DriverOutcome } from "../researchDriver";

const noRecords: LoopRecords = {
  openRun: async () => null,
  journalManifest: async () => null,
  journalRound: async () => null,
  journalToolResult: async () => null,
  journalToolEnd: async () => null,
  noteRunActuals: () => {},
  effectLedger: () => null,
};

beforeEach(() => {
  resetAgentTrace();
  for (const k of ["info", "warn"] as const) vi.spyOn(console, k).mockImplementation(() => {});
});

describe("the agent trace", () => {
  it("merges a run's text pieces, cuts fields and keeps the last 80 events", () => {
    recordTraceEvent("r", { type: "user", text: "u".repeat(500) });
    recordTraceEvent("r", { type: "text", delta: "Hel" });
    recordTraceEvent("r", { type: "text", delta: "lo" });
    const input = { q: "x".repeat(2000) };
    recordTraceEvent("r", { type: "tool_end", entry: { call: { id: "1", name: "t", input }, name: "t", input, callId: "1", result: "y".repeat(900), tookMs: 1, ok: true } });
    const ev = agentTraceSnapshot().agentTrace.events;
    expect(ev.map((e) => e.kind)).toEqual(["user", "text", "tool_end"]);
    expect(ev[0].text).toHaveLength(400);
    expect(ev[1].text).toBe("Hello");
    expect([ev[2].args?.length, ev[2].result?.length, ev[2].ok]).toEqual([1200, 600, true]);
    for (let i = 0; i < 100; i++) recordTraceEvent("r", { type: "iteration", index: i, maxIterations: 20 });
    const snap = agentTraceSnapshot().agentTrace;
    expect([snap.count, snap.events.length]).toEqual([103, 80]);
  });
});

describe("the test turn", () => {
  const declared = { type: "tool_call" as const, call: { id: "d", name: "declare_manifest", input: { deliverables: [{ kind: "show" }] } } };
  const tools = () => [
    {
      def: { name: "note_it", description: "", inputSchema: { type: "object" as const, properties: {} } },
      dispatch: async () => "noted",
    },
  ];

  it.each([
    ["an answer", [say("Done.")], "completed"],
    ["a question", [call({ name: "agent_tools_output_ask_user", input: { question: "Which one?" } })], "completed"],
    ["a tool round then an answer", [call({ name: "note_it" }), say("Noted.")], "completed"],
  ])("%s finishes the run as %s", async (_n, rounds, status) => {
    setTestTurnHost(() => tableHost(tools));
    const adapter = scriptedAdapter([[declared, { type: "finish", reason: "tool" }], ...rounds]);
    const finished: Array<{ status: string }> = [];
    await runTestTurn("do it", { adapter: () => adapter, finish: async (_id, r) => void finished.push(r), records: noRecords });
    expect(finished.map((f) => f.status)).toEqual([status]);
    // The activity centre saw the turn: its user line, and no session left open.
    const centre = useAgentActivityCenter.getState();
    expect(centre.agentEvents.some((e) => e.kind === "user" && e.text === "do it")).toBe(true);
    expect(centre.agentRunning).toBe(false);
    expect(adapter.requests[0].options.tools?.map((t) => t.name)).toEqual(["declare_manifest"]);
    expect(agentTraceSnapshot().agentTrace.running).toBe(false);
  });

  it("a failed model call fails the run with its error", async () => {
    const adapter = scriptedAdapter([[declared], new Error("model refused")]);
    const finished: Array<{ status: string; error?: unknown }> = [];
    await runTestTurn("do it", { adapter: () => adapter, finish: async (_id, r) => void finished.push(r), records: noRecords });
    expect(finished).toEqual([{ status: "failed", error: "model refused" }]);
    expect(agentTraceSnapshot().agentTrace.events.at(-1)).toMatchObject({ kind: "error", text: "model refused" });
  });

  it("a suspended turn leaves its run open", async () => {
    setTestTurnHost(() => ({ ...tableHost(tools), dispatch: async () => ({ text: "(waiting)", ok: false, suspended: { id: "g" } }) }));
    const adapter = scriptedAdapter([[declared], call({ name: "note_it" })]);
    const finished: unknown[] = [];
    const r = await runTestTurn("do it", { adapter: () => adapter, finish: async (_id, x) => void finished.push(x), records: noRecords });
    expect(r?.stoppedReason).toBe("suspended");
    expect(finished).toEqual([]);
  });
});

describe("the research door", () => {
  it.each([
    [{ status: "completed", terminal: "t", verdict: "pass", pageId: null, title: "T" }, "final"],
    [{ status: "skipped", reason: "x" }, "final"],
    [{ status: "refused", reason: "x" }, "final"],
    [{ status: "cancelled", resumable: true }, "aborted"],
    [{ status: "interrupted", reason: "x", resumable: true }, "aborted"],
    [{ status: "parked", askId: "a", blocked: 1 }, "ask"],
    [{ status: "spend_cap_reached" }, "budget_calls"],
  ] as Array<[DriverOutcome, string]>)("%j → %s", (o, stop) => expect(researchStop(o)).toBe(stop));

  it("takes only research writes and resumes a resumable run", async () => {
    const calls: string[] = [];
    const driver = {
      drive: async () => (calls.push("drive"), { status: "spend_cap_reached" as const }),
      resume: async (id: string) => (calls.push(id === "resumable" ? "resume" : `resume ${id}`), { status: "parked" as const, askId: "a", blocked: 2 }),
      live: (id: string) => (id === "resumable" ? ({ resumable: true } as never) : undefined),
    };
    const door = researchDoor(() => ({}) as never, driver);
    const binding = { pageId: "p", boundBy: "prompt" };
    const research = { deliverables: [{ kind: "write" as const, target: "new", intent: "research" as const, sections: ["A"] }] };
    expect(await door({ runId: "r", manifest: { deliverables: [{ kind: "show" }] }, binding })).toBeNull();
    expect(await door({ runId: "r", manifest: research, binding })).toMatchObject({ stop: "budget_calls" });
    expect(await door({ runId: "resumable", manifest: research, binding })).toMatchObject({ stop: "ask" });
    // The reply to its ask is a new run related to it: the parked run resumes.
    expect(await door({ runId: "reply", relatedRunId: "resumable", manifest: research, binding })).toMatchObject({ stop: "ask" });
    expect(calls).toEqual(["drive", "resume", "resume"]);
  });
});

describe("the registry as the loop's tool host", () => {
  it("refuses a cold tool until loaded, validates, dispatches through the registry, and feeds the centre the tool's result", async () => {
    const seen: unknown[] = [];
    const off = registerToolTable("loop-test", () => [
      {
        def: {
          name: "agent_tools_notes_find_both",
          description: "Finds notes.",
          inputSchema: { type: "object", properties: { query: { type: "string" }, limit: { type: "number" } }, required: ["query"] },
        },
        dispatch: async (input) => (seen.push(input), `found ${String(input.query)}`),
      },
    ]);
    try {
      setTestTurnHost(registryHost);
      const declared = { type: "tool_call" as const, call: { id: "d", name: "declare_manifest", input: { deliverables: [{ kind: "show" }] } } };
      const find = (input: unknown) => call({ name: "agent_tools_notes_find_both", input });
      const load = call({ name: "agent_tools_nav_hydrate_app_both", input: { family: "notes" } });
      const adapter = scriptedAdapter([[declared], find({ query: "milk" }), load, find({ limit: "3" }), find({ query: "milk", limit: "3" }), say("Found it.")]);
      const r = await runTestTurn("find milk", { adapter: () => adapter, finish: async () => {}, records: noRecords });
      expect(r?.trace.map((t) => t.result)).toEqual([
        '(tool "agent_tools_notes_find_both" is not loaded — call agent_tools_nav_hydrate_app_both with {"family":"notes"} first, then retry)',
        "Loaded tool group(s): notes — you can now call those tools.",
        expect.stringMatching(/^\(agent_tools_notes_find_both: missing required "query"/),
        "found milk",
      ]);
      expect(seen).toEqual([{ query: "milk", limit: 3 }]);
      const tools = useAgentActivityCenter.getState().agentEvents.filter((e) => e.kind === "tool");
      expect(tools.at(-1)).toMatchObject({ name: "agent_tools_notes_find_both", result: "found milk", ok: true });
    } finally {
      off();
    }
  });
});

describe("the adapter's provider-side tools", () => {
  it("go with every request and withhold the page's own twin; other adapters get the page's tool", async () => {
    const off = registerToolTable("native-test", () => [
      { def: { name: "agent_tools_web_search_both", description: "Searches the web.", inputSchema: { type: "object", properties: {} } }, dispatch: async () => "results" },
      { def: { name: "agent_tools_output_notify_both", description: "Notifies.", inputSchema: { type: "object", properties: {} } }, dispatch: async () => "notified" },
    ]);
    try {
      const run = async (extra: Parameters<typeof scriptedAdapter>[1]) => {
        const adapter = scriptedAdapter([say("done")], extra);
        await runAgent(adapter, [{ role: "user", content: "look it up" }], { host: registryHost(), homeFamilies: ["ALL_HOT"], binding: null, records: noRecords, notify: () => {} });
        const o = adapter.requests[0]!.options;
        return { provider: o.providerTools ?? [], hot: o.tools?.map((t) => t.name) ?? [] };
      };
      const native = await run({ id: "anthropic", model: "claude-sonnet-4-6" });
      expect(native.provider).toEqual([{ type: "web_search_20260209", name: "web_search", max_uses: 5 }]);
      expect(native.hot).not.toContain("agent_tools_web_search_both");
      expect(native.hot).toContain("agent_tools_output_notify_both");
      const other = await run({ id: "openai" });
      expect(other.provider).toEqual([]);
      expect(other.hot).toContain("agent_tools_web_search_both");
    } finally {
      off();
    }
  });
});

describe("the tool end in the run journal", () => {
  it("counts a send's acts per recipient, and a failed send as none", async () => {
    const off = registerToolTable("send-test", () => [
      {
        def: { name: "agent_tools_email_send_email_now_headless", description: "Sends.", inputSchema: { type: "object", properties: {} } },
        consent: { kind: "own" },
        dispatch: async (i) => (i.to === "nobody" ? "(failed: no such address)" : "Sent email."),
      },
    ]);
    try {
      const ends: unknown[] = [];
      const send = (to: unknown, cc?: unknown) => ({ name: "agent_tools_email_send_email_now_headless", input: { to, ...(cc ? { cc } : {}), subject: "Hi" } });
      const adapter = scriptedAdapter([call(send(["a@x.org", "b@x.org"], "c@x.org")), call(send("d@x.org")), call(send("nobody")), say("done")]);
      const r = await runAgent(adapter, [{ role: "user", content: "send it" }], {
        host: registryHost(),
        homeFamilies: ["ALL_HOT"],
        binding: null,
        context: "autonomous",
        journal: { runId: "r-acts" },
        records: { ...noRecords, journalToolEnd: async (_r, e) => void ends.push({ acts: e.acts, kind: e.kind }) },
        notify: () => {},
      });
      expect(ends, JSON.stringify(r.trace.map((t) => t.result))).toEqual([{ acts: 3, kind: "send" }, { acts: 1, kind: "send" }, { acts: 0, kind: "send" }]);
    } finally {
      off();
    }
  });
});

describe("the local daemon's menu", () => {
  it("past 20 tools starts from the home families even when every tool was asked hot", async () => {
    const many = Array.from({ length: 21 }, (_, i) => `agent_tools_zzlocal_t${i}_both`);
    const off = registerToolTable("local-test", () =>
      many.map((name) => ({ def: { name, description: name, inputSchema: { type: "object", properties: {} } }, dispatch: async () => "ok" })),
    );
    try {
      const hot = async (id: string) => {
        const adapter = scriptedAdapter([say("done")], { id });
        await runAgent(adapter, [{ role: "user", content: "hi" }], { host: registryHost(), homeFamilies: ["ALL_HOT"], binding: null, records: noRecords, notify: () => {} });
        return (adapter.requests[0]!.options.tools ?? []).map((t) => t.name).filter((n) => n.startsWith("agent_tools_zzlocal_"));
      };
      expect(await hot("zanu-local")).toEqual([]);
      expect(await hot("anthropic")).toHaveLength(21);
    } finally {
      off();
    }
  });
});

describe("the document write door", () => {
  it("a document-bound interactive turn writes through the door; other document writes are withheld", async () => {
    const schema = { type: "object" as const, properties: { op: { type: "string" }, markdown: { type: "string" } }, required: ["op"] };
    const written: unknown[] = [];
    const off = registerToolTable("door-test", () => [
      { def: { name: "agent_tools_doc_write", description: "Writes the bound document.", inputSchema: schema }, dispatch: async (i) => (written.push(i), "appended 1 block") },
      { def: { name: "agent_tools_doc_edit_document_both", description: "Edits a document.", inputSchema: schema }, dispatch: async () => "edited" },
      { def: { name: "agent_tools_doc_import_both", description: "Imports a file as a new page.", inputSchema: schema }, dispatch: async () => "imported" },
    ]);
    try {
      const run = async (surface: string, forbid: string[] = []) => {
        const adapter = scriptedAdapter([
          call(
            { name: "agent_tools_doc_edit_document_both", input: { op: "append" } },
            { name: "agent_tools_doc_write", input: { op: "append", markdown: "Hi" }, id: "w" },
            // An import lands as a new page, beside the document on screen: the door does not stand in for it.
            { name: "agent_tools_nav_hydrate_app_both", input: { family: "doc" }, id: "l" },
            { name: "agent_tools_doc_import_both", input: { op: "x" }, id: "i" },
          ),
          say("done"),
        ]);
        const r = await runAgent(adapter, [{ role: "user", content: "add a line" }], {
          host: registryHost(),
          surface,
          binding: { pageId: "p1", boundBy: "prompt" },
          forbidKinds: forbid,
          records: noRecords,
          notify: () => {},
        });
        return { r, system: adapter.requests[0].options.system ?? "", hot: adapter.requests[0].options.tools?.map((t) => t.name) ?? [] };
      };
      const doc = await run("doc");
      expect(doc.system).toContain("WRITING TO THIS DOCUMENT");
      expect(doc.hot).toContain("agent_tools_doc_write");
      expect(doc.r.trace.map((t) => t.result)).toEqual([
        expect.stringMatching(/^\(tool "agent_tools_doc_edit_document_both" is withheld for this turn — changes to the document on screen go through agent_tools_doc_write/),
        "appended 1 block",
        expect.stringMatching(/^Loaded tool group\(s\): doc/),
        "imported",
      ]);
      expect(written).toEqual([{ op: "append", markdown: "Hi" }]);
      for (const [surface, forbid] of [["sheet", []], ["doc", ["write"]]] as Array<[string, string[]]>) {
        const other = await run(surface, forbid);
        expect(other.system).not.toContain("WRITING TO THIS DOCUMENT");
        expect(other.hot).not.toContain("agent_tools_doc_write");
      }
    } finally {
      off();
    }
  });
});
