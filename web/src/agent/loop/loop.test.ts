import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { AdapterEvent, ChatMessage, ToolDecl } from "../../ai/types";
import { call, say, scriptedAdapter, type ScriptStep } from "../../test/scriptedAdapter";
import { ZanuError, zanuErrorFromFailure } from "../../ai/errors";
import type { DispatchAnswer, LoopMenu, LoopToolHost } from "./host";
import { TokenLedger } from "./ledger";
import { cutToolResult, isRetryable, iterationLimit, retryDelayMs, RESULT_LIMIT, RUN_RESULT_LIMIT } from "./limits";
import { runAgent, type LoopEvent, type LoopRecords, type RunAgentOptions } from "./runAgent";

const user = (content: string): ChatMessage[] => [{ role: "user", content }];
const decl = (name: string): ToolDecl => ({ name, description: name, inputSchema: { type: "object", properties: {} } });

/** A registry double: hot tools, one cold family, answers by name. */
function host(answers: Record<string, (input: unknown) => DispatchAnswer> = {}, cold: Record<string, string[]> = {}): LoopToolHost & { dispatched: string[] } {
  const dispatched: string[] = [];
  return {
    dispatched,
    menu: (): LoopMenu => {
      const loaded = new Set<string>();
      const hot = Object.keys(answers).filter((n) => !Object.values(cold).flat().includes(n));
      return {
        hot: () => [...hot, ...[...loaded].flatMap((f) => cold[f] ?? [])].map(decl),
        coldMenu: Object.keys(cold).length ? `COLD FAMILIES: ${Object.keys(cold).join(", ")}` : "",
        all: () => Object.keys(answers).map(decl),
        coldFamilyOf: (n) => {
          const f = Object.keys(cold).find((k) => cold[k].includes(n));
          return f && !loaded.has(f) ? f : null;
        },
        load: (f) => {
          loaded.add(f);
          return { text: `loaded ${f}` };
        },
        withheld: () => null,
      };
    },
    dispatch: async (c) => {
      dispatched.push(c.name);
      const a = answers[c.name];
      return a ? a(c.input) : { text: `(unknown tool "${c.name}")`, ok: false };
    },
  };
}

function records(): LoopRecords & { ends: string[]; actuals: unknown[] } {
  const ends: string[] = [];
  const actuals: unknown[] = [];
  return {
    ends,
    actuals,
    openRun: async () => null,
    journalManifest: async () => null,
    journalRound: async () => null,
    journalToolResult: async () => null,
    journalToolEnd: async (_r, e) => void ends.push(e.name),
    noteRunActuals: (_r, a) => void actuals.push(a),
    effectLedger: () => null,
  };
}

async function turn(steps: ScriptStep[], o: RunAgentOptions = {}, prompt = "do the thing") {
  const adapter = scriptedAdapter(steps);
  const events: LoopEvent[] = [];
  const notices: string[] = [];
  const slept: number[] = [];
  const result = await runAgent(adapter, user(prompt), {
    sleep: async (ms) => void slept.push(ms),
    notify: (t) => void notices.push(t),
    random: () => 1,
    onEvent: (e) => events.push(e),
    ...o,
  });
  return { result, adapter, events, notices, slept };
}

beforeEach(() => {
  for (const k of ["info", "warn"] as const) vi.spyOn(console, k).mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe("limits", () => {
  it.each([
    ["write a report of 30 pages", 35],
    ["a 90 pages report", 65],
    ["between 10-40 pages please", 45],
    ["12 sections and 3 printable pages", 20],
    ["18 section headings", 23],
    ["just answer", 20],
  ])("%s → %d rounds", (text, n) => expect(iterationLimit(user(text))).toBe(n));

  it("a turn that keeps calling tools stops at its limit", async () => {
    const h = host({ t: () => ({ text: "ok", ok: true }) });
    const { result, adapter } = await turn(Array.from({ length: 30 }, () => call({ name: "t" })), { host: h });
    expect(result.stoppedReason).toBe("max_iterations");
    expect(adapter.requests).toHaveLength(20);
  });

  it.each([
    ["a 408", new ZanuError(408, "timeout (HTTP 408)"), true],
    ["status 0", new ZanuError(0, "hub unreachable"), true],
    ["a 425", new ZanuError(425, "too early"), true],
    ["a 429", new ZanuError(429, "slow down (HTTP 429)"), true],
    ["a 503", new ZanuError(503, "unavailable"), true],
    ["a status in the text", new Error("upstream said no (HTTP 502)"), true],
    ["a 400", new ZanuError(400, "bad request"), false],
    ["load failed", new Error("Load failed"), true],
    ["failed to fetch", new TypeError("Failed to fetch"), true],
    ["connection reset", new Error("connection reset by peer"), true],
    ["dns", new Error("DNS lookup failed for hub"), true],
    ["tcp connect", new Error("tcp connect error"), true],
    ["stream closed", new Error("stream closed early"), true],
    ["error sending request", new Error("error sending request for url"), true],
    ["a plain error", new Error("model refused"), false],
    ["invalid_grant even with 500", new ZanuError(500, "invalid_grant"), false],
    ["unauthorized", new ZanuError(503, "Unauthorized — check token"), false],
    ["forbidden", new Error("forbidden (HTTP 503)"), false],
    ["not transient", new ZanuError(503, "busy", false), false],
  ])("%s → retried: %s", (_n, e, yes) => expect(isRetryable(e)).toBe(yes));

  it.each([
    ["doubling with full jitter", new Error("x"), 1, 1, 2000],
    ["second failure", new Error("x"), 2, 0, 2000],
    ["retry-after 2 s", new Error("busy [retry-after=2]"), 1, 1, 2600],
    ["retry-after 90 s waits 30 s at most, jitter included", new Error("busy [retry-after=90]"), 1, 1, 30_000],
    ["retry-after 25 s plus jitter is clamped", new Error("busy [retry-after=25]"), 1, 1, 30_000],
    ["retry-after carried by a hub error", zanuErrorFromFailure("slow (HTTP 429) [retry-after=2]"), 1, 0, 2000],
  ])("%s", (_n, e, attempt, rnd, ms) => expect(retryDelayMs(e, attempt, () => rnd)).toBe(ms));
});

describe("tool-result cuts", () => {
  it("keeps 131,072 characters of a 2 MB result with the notice", () => {
    const r = cutToolResult("big", "a".repeat(2 * 1024 * 1024), 0);
    expect(r.cut).toBe(true);
    expect(r.text.startsWith(`${"a".repeat(RESULT_LIMIT)}\n\n[tool-result-truncated] big returned 2097152 bytes (2.00 MB); 131072 shown, 1966080 truncated — the per-result limit is 0.13 MB.`)).toBe(true);
  });

  it("never splits a surrogate pair", () => {
    const text = `${"a".repeat(RESULT_LIMIT - 1)}😀${"b".repeat(10)}`;
    const r = cutToolResult("emoji", text, 0);
    expect(r.text.startsWith(`${"a".repeat(RESULT_LIMIT - 1)}\n\n`)).toBe(true);
    expect(r.text).toContain("131071 shown");
  });

  it("cuts earlier once the run has spent its budget", () => {
    const r = cutToolResult("late", "x".repeat(5000), RUN_RESULT_LIMIT - 1000);
    expect(r.text.startsWith(`${"x".repeat(1000)}\n\n`)).toBe(true);
    expect(r.text).toContain("this run has spent its 1.00 MB tool-result budget");
    expect(cutToolResult("small", "fine", 0)).toEqual({ text: "fine", cut: false });
  });

  it("the loop charges kept results and notices to the run's budget", async () => {
    const big = () => ({ text: "z".repeat(RESULT_LIMIT * 2), ok: true });
    const h = host({ big });
    const rounds = Array.from({ length: 9 }, () => call({ name: "big" }));
    const adapter = scriptedAdapter([...rounds, say("done")], { contextWindow: 10_000_000 });
    await runAgent(adapter, user("go"), { host: h, maxInputTokens: Infinity, notify: () => {} });
    const results = adapter.requests.at(-1)!.messages.filter((m) => m.role === "tool_result").map((m) => m.content);
    expect(results.slice(0, 7).every((t) => t.includes("the per-result limit is 0.13 MB"))).toBe(true);
    expect(results.at(-1)).toContain("this run has spent its 1.00 MB tool-result budget");
  });
});

describe("request fitting", () => {
  it("trims the oldest tool results first and tells the model in-band", async () => {
    const history: ChatMessage[] = [
      { role: "user", content: "first" },
      { role: "assistant", content: "", toolCalls: [{ id: "a", name: "read_old", input: {} }] },
      { role: "tool_result", toolCallId: "a", content: "o ".repeat(10_000) },
      { role: "assistant", content: "", toolCalls: [{ id: "b", name: "read_new", input: {} }] },
      { role: "tool_result", toolCallId: "b", content: "n ".repeat(1_000) },
      { role: "user", content: "now answer" },
    ];
    const adapter = scriptedAdapter([say("ok")], { contextWindow: 8000 });
    await runAgent(adapter, history, { sleep: async () => {}, notify: () => {} });
    const sent = adapter.requests[0].messages;
    expect(sent[2].content).toMatch(/^\[history-trimmed\] the result of read_old \(20000 bytes, ≈6250 tokens\) was dropped/);
    expect(sent[4].content).toBe("n ".repeat(1_000));
    expect(sent[5].content.startsWith("now answer\n\n(Current time: ")).toBe(true);
  });
});

describe("the retry rule", () => {
  const rateLimited = () => new ZanuError(429, "Rate limited by Zanu Hub (HTTP 429) [retry-after=90]");

  it("retries a 429 once after at most 30 s, discarding what arrived", async () => {
    vi.useFakeTimers();
    const adapter = scriptedAdapter([
      () => {
        throw rateLimited();
      },
      say("fine now"),
    ]);
    const events: LoopEvent[] = [];
    const notices: string[] = [];
    const p = runAgent(adapter, user("hi"), { onEvent: (e) => events.push(e), notify: (t) => notices.push(t), random: () => 1 });
    await vi.advanceTimersByTimeAsync(29_999);
    expect(adapter.requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    const r = await p;
    expect(r).toMatchObject({ stoppedReason: "final", text: "fine now" });
    expect(adapter.requests).toHaveLength(2);
    expect(notices).toEqual(["Rate limited — retrying in 30s"]);
    expect(events.find((e) => e.type === "round_retry")).toMatchObject({ attempt: 1, discardedText: 0, discardedCalls: 0 });
  });

  it("a hub rate limit shows the notice though its text names no status", async () => {
    const { notices, slept } = await turn([zanuErrorFromFailure("slow down (HTTP 429) [retry-after=2]"), say("ok")], { random: () => 0 });
    expect(notices).toEqual(["Rate limited — retrying in 2s"]);
    expect(slept).toEqual([2000]);
  });

  it("throws after the second failure and never retries a refused sign-in", async () => {
    await expect(turn([new ZanuError(503, "down"), new ZanuError(503, "still down")])).rejects.toThrow("still down");
    const refused = scriptedAdapter([new Error("invalid_grant: token revoked"), say("never")]);
    await expect(runAgent(refused, user("x"), { sleep: async () => {} })).rejects.toThrow("invalid_grant");
    expect(refused.requests).toHaveLength(1);
  });

  it("an abort during the wait ends the turn aborted", async () => {
    const ac = new AbortController();
    const { result } = await turn([new ZanuError(503, "down")], { signal: ac.signal, sleep: async () => ac.abort() });
    expect(result.stoppedReason).toBe("aborted");
  });
});

describe("round rules", () => {
  it("builds the system prompt with the date block, the context line and the cold menu", async () => {
    const { adapter } = await turn([say("hi")], { host: host({ hot_tool: () => ({ text: "", ok: true }) }, { mail: ["mail_read"] }), surface: "doc", system: "BASE" });
    const sys = adapter.requests[0].options.system!;
    expect(sys.startsWith("BASE\n\nCURRENT DATE — authoritative")).toBe(true);
    expect(sys).toContain("NEVER from your training data");
    expect(sys).toContain("CONTEXT: You are the INTERACTIVE assistant on doc.");
    expect(sys.endsWith("COLD FAMILIES: mail")).toBe(true);
    const bg = await turn([say("hi")], { context: "autonomous" });
    expect(bg.adapter.requests[0].options.system).toContain("CONTEXT: You are a BACKGROUND agent — there is NO canvas and no user watching.");
  });

  it("refuses a cold tool until its family is loaded, then dispatches it", async () => {
    const h = host({ mail_read: () => ({ text: "the mail", ok: true }) }, { mail: ["mail_read"] });
    const { result, adapter } = await turn(
      [call({ name: "mail_read" }), call({ name: "agent_tools_nav_hydrate_app_both", input: { family: "mail" } }), call({ name: "mail_read" }), say("read it")],
      { host: h },
    );
    expect(result.trace.map((t) => t.result)).toEqual([
      '(tool "mail_read" is not loaded — call agent_tools_nav_hydrate_app_both with {"family":"mail"} first, then retry)',
      "loaded mail",
      "the mail",
    ]);
    expect(h.dispatched).toEqual(["mail_read"]);
    expect(adapter.requests[0].options.tools?.map((t) => t.name)).toEqual([]);
    expect(adapter.requests[2].options.tools?.map((t) => t.name)).toEqual(["mail_read"]);
  });

  it("loading a family that writes another canvas says where its writes land", async () => {
    const h = host({}, { sheet: ["sheet_set_cells"] });
    const menu = h.menu;
    h.menu = (req) => ({ ...menu(req), load: (f) => ({ text: `loaded ${f}`, writesCanvas: "sheet" }) });
    const load = call({ name: "agent_tools_nav_hydrate_app_both", input: { family: "sheet" } });
    const onDoc = await turn([load, say("ok")], { host: h, surface: "doc" });
    expect(onDoc.result.trace[0].result).toMatch(/^loaded sheet Note: the write tools of "sheet" act on the canvas on screen/);
    const onSheet = await turn([load, say("ok")], { host: h, surface: "sheet" });
    expect(onSheet.result.trace[0].result).toBe("loaded sheet");
  });

  it("the ask tool ends the turn with its question; a fetchable question is refused once", async () => {
    const h = host({ agent_tools_email_inbox_fetch_both: () => ({ text: "[]", ok: true }) });
    const ask = (question: string, options?: string[]) => call({ name: "agent_tools_output_ask_user", input: { question, options } });
    const { result } = await turn([ask("what's in my inbox"), ask("what's in my inbox", [" a ", "b", "", "c", "d", "e", "f", "g"])], {
      host: h,
      journal: { runId: "r1", manifest: { deliverables: [{ kind: "show" }] } },
      records: records(),
    });
    expect(result.trace[0].result).toBe(
      "(what's in my inbox — not asked. You are holding `agent_tools_email_inbox_fetch_both`, which answers this: call it instead of asking the user. If it returns nothing, say so in your answer, or ask again and the question will be delivered.)",
    );
    expect(result).toMatchObject({ stoppedReason: "ask", question: "what's in my inbox", options: ["a", "b", "c", "d", "e", "f"], text: "what's in my inbox" });
    expect(result.trace[1].result).toBe("Question delivered — the run is paused until the user replies.");
    const missing = await turn([call({ name: "agent_tools_output_ask_user", input: {} }), say("ok")]);
    expect(missing.result.trace[0].result).toBe('(agent_tools_output_ask_user: missing "question" — pass the question you need the user to answer.)');
  });

  it("refuses a second document creation unless the same title is sent again at once", async () => {
    const create = (title: string) => call({ name: "agent_tools_pack_create_headless", input: { title } });
    const h = host({ agent_tools_pack_create_headless: () => ({ text: "created", ok: true, write: { surface: "doc" } }) });
    const { result } = await turn([create("Part 1"), create("Part 2"), create("Part 2"), create("Part 3"), say("done")], { host: h });
    expect(result.trace.map((t) => t.ok)).toEqual([true, false, true, false]);
    expect(result.trace[1].result).toContain('"N pages" means ONE long document');
  });

  it.each([
    ["a successful plan of 30 files adds its files (capped at 24) and 4", [{ files: 30, ok: true }], 20 + 24 + 4],
    ["a larger plan later adds only the difference", [{ files: 6, ok: true }, { files: 10, ok: true }], 20 + 10 + 4],
    ["a refused plan adds nothing", [{ files: 12, ok: false }], 20],
  ])("%s", async (_what, plans, rounds) => {
    const outcomes = [...plans];
    const h = host({
      agent_tools_artifact_plan_both: () => {
        const ok = outcomes.shift()!.ok;
        return { text: ok ? "Started a plan" : "The plan was not recorded.", ok };
      },
      t: () => ({ text: "ok", ok: true }),
    });
    const steps = [
      ...plans.map((p) => call({ name: "agent_tools_artifact_plan_both", input: { files: Array.from({ length: p.files }, (_, i) => ({ name: `f${i}.js` })) } })),
      ...Array.from({ length: 80 }, () => call({ name: "t" })),
    ];
    const { result, adapter } = await turn(steps, { host: h });
    expect(result.stoppedReason).toBe("max_iterations");
    expect(adapter.requests).toHaveLength(rounds);
  });

  it("gives the unread-mail note once and allows one more round", async () => {
    const h = host({ agent_tools_email_inbox_search_both: () => ({ text: '{"result_kind":"matched_refs","refs":[{"id":"m1","preview":"Hi… [CUT — NOT the message] Read it"}]}', ok: true }) });
    const { result, adapter } = await turn(
      [call({ name: "agent_tools_email_inbox_search_both" }), say("It is about lunch."), say("Still about lunch.")],
      { host: h, maxIterations: 2 },
      "what does the email from Ann say?",
    );
    expect(adapter.requests[2].messages.at(-1)!.content).toMatch(/^\(Host note: you searched the mailbox once and found matching messages, but READ none of them/);
    expect(result).toMatchObject({ stoppedReason: "final", text: "It is about lunch.\n\nStill about lunch." });
  });

  it("runs the verify step after a write and cuts the answer at its start", async () => {
    const h = host({
      write_doc: () => ({ text: "written", ok: true, write: { surface: "doc", pageId: "p1" } }),
      canvas_vision: () => ({ text: "looks fine", ok: true }),
    });
    h.isWrite = (n) => n === "write_doc";
    const { result } = await turn(
      [
        call({ name: "verification_report" }),
        call({ name: "write_doc" }),
        say("Wrote it."),
        call({ name: "canvas_vision" }, { name: "write_doc", id: "w2" }),
        call({ name: "verification_report", input: { verdict: "pass" } }),
        say("never asked"),
      ],
      { host: h, verify: { visual: true } },
    );
    expect(result.trace.map((t) => t.result)).toEqual([
      "(verification_report: not now — it closes the host's VERIFY STEP, which has not begun. Finish the task; the host will ask you to verify.)",
      "written",
      "looks fine",
      '(verify: vision observations REPORT, they do not rewrite — no engine finding backs this write. If the screenshot disagrees with verified data, that is a RENDER defect: name it in verification_report with verdict "flagged" and stop.)',
      "(verification report received)",
    ]);
    expect(result).toMatchObject({ stoppedReason: "final", text: "Wrote it.", verifyStartIndex: 2 });
  });

  it("an answer-only turn with visual verification on ends without a verify step", async () => {
    const { result, adapter } = await turn([say("Just an answer.")], { verify: { visual: true } });
    expect([result.stoppedReason, adapter.requests.length, result.verifyStartIndex]).toEqual(["final", 1, undefined]);
  });

  it("navigates to the surface an interactive write landed on", async () => {
    const h = host({ make_sheet: () => ({ text: "ok", ok: true, write: { surface: "sheet" } }) });
    const { events } = await turn([call({ name: "make_sheet" }), say("made")], { host: h, surface: "doc" });
    expect(events.filter((e) => e.type === "navigate")).toEqual([{ type: "navigate", target: "sheet" }]);
  });

  it("a suspension ends the turn with the gate", async () => {
    const h = host({ send: () => ({ text: "(waiting for approval)", ok: false, suspended: { gateId: "g1" } }) });
    const { result } = await turn([call({ name: "send" }), say("never")], { host: h, binding: { pageId: "p", boundBy: "prompt" } });
    expect(result).toMatchObject({ stoppedReason: "suspended", gate: { gate: { gateId: "g1" }, binding: { pageId: "p", boundBy: "prompt" } } });
  });

  it.each([
    ["the tool-call budget", { maxToolCalls: 1 }, "budget_calls"],
    ["the money budget", { onRoundCost: () => ({ overBudget: true }) }, "budget_exceeded"],
    ["the deadline", { deadlineMs: 0 }, "budget_time"],
  ] as Array<[string, RunAgentOptions, string]>)("stops on %s", async (_n, o, reason) => {
    const { result } = await turn([call({ name: "t" }, { name: "t", id: "2" }), say("x")], { host: host({ t: () => ({ text: "ok", ok: true }) }), ...o });
    expect(result.stoppedReason).toBe(reason);
  });

  it("stops at the spend cap before the next model call", async () => {
    const usage = (n: number): AdapterEvent => ({ type: "usage", usage: { inputTokens: n, outputTokens: 5 } });
    const withUsage = (n: number): AdapterEvent[] => [usage(n), ...call({ name: "t" })];
    const { result, adapter } = await turn([withUsage(250_000), withUsage(160_000), say("never")], { host: host({ t: () => ({ text: "ok", ok: true }) }) });
    expect(result).toMatchObject({ stoppedReason: "spend_cap_reached", spend: { inputTokens: 410_000, cap: 400_000 } });
    expect(adapter.requests).toHaveLength(2);
  });

  it("journals tool ends and the run's actuals", async () => {
    const rec = records();
    await turn([[{ type: "usage", usage: { inputTokens: 10, outputTokens: 2, cacheReadInputTokens: 4, cacheCreationInputTokens: 1 } }, ...call({ name: "t" })], say("done")], {
      host: host({ t: () => ({ text: "ok", ok: true }) }),
      journal: { runId: "r9" },
      records: rec,
    });
    expect(rec.ends).toEqual(["t"]);
    expect(rec.actuals).toEqual([{ tokensIn: 15, tokensOut: 2, cacheRead: 4, cacheWrite: 1, rounds: 2, attempts: 2, elapsedMs: expect.any(Number) }]);
  });

  it("an adapter without tool calls answers at once", async () => {
    const a = scriptedAdapter();
    delete (a as { completeWithTools?: unknown }).completeWithTools;
    expect(await runAgent(a, user("x"))).toMatchObject({ text: "", stoppedReason: "no_tool_support" });
  });

  it("the research door answers for the loop when it takes the run", async () => {
    const a = scriptedAdapter();
    const r = await runAgent(a, user("research x"), {
      journal: { runId: "r2", manifest: { deliverables: [{ kind: "write", target: "new", intent: "research", sections: ["A"] }] } },
      binding: { pageId: "p", boundBy: "prompt" },
      records: records(),
      researchRunDoor: async () => ({ text: "Researched.", stop: "final" }),
    });
    expect(r).toMatchObject({ text: "Researched.", stoppedReason: "final" });
    expect(a.requests).toHaveLength(0);
  });
});

describe("the token ledger", () => {
  it("counts prefix breaks and writes its line", () => {
    const l = new TokenLedger();
    expect(l.line()).toBe("cache: n/a (no usage reported) input=0 out=0 attempts=0");
    l.add(0, 1, { inputTokens: 100, outputTokens: 10 });
    expect(l.line()).toBe("cache: n/a input=100 out=10 attempts=1");
    l.add(1, 1, { inputTokensFinal: 10, inputTokens: 99, cacheReadInputTokens: 0, cacheCreationInputTokens: 500, outputTokens: 5 });
    l.add(2, 1, { inputTokens: 10, cacheReadInputTokens: 500, cacheCreationInputTokens: 50, outputTokens: 5 });
    l.add(3, 1, { inputTokens: 10, cacheReadInputTokens: 300, cacheCreationInputTokens: 0, outputTokens: 5 });
    expect(l.prefixBreaks).toBe(1);
    expect(l.line()).toBe("cache: read 800 write 550 uncached 130 (54% read) breaks=1 input=1480 out=25 attempts=4");
  });
});

describe("the provider's own web search", () => {
  const search = { name: "agent_tools_web_search_both", description: "search", inputSchema: { type: "object", properties: {} } } as const;
  const other = { name: "agent_tools_doc_read_full_document_both", description: "read", inputSchema: { type: "object", properties: {} } } as const;
  it.each([
    ["claude-sonnet-4-6", false, { type: "web_search_20260209", name: "web_search", max_uses: 5 }],
    ["claude-opus-4-1", false, { type: "web_search_20250305", name: "web_search", max_uses: 5 }],
    ["claude-sonnet-4-6", true, null],
  ] as const)("an Anthropic key on %s with the hub ready=%s", async (model, hubReady, tool) => {
    const adapter = scriptedAdapter([say("ok")], { id: "anthropic", model });
    await runAgent(adapter, [{ role: "user", content: "what happened in the news today?" }], { tools: [search, other], hubReady: () => hubReady });
    const opts = adapter.requests[0]!.options;
    expect(opts.providerTools ?? null).toEqual(tool ? [tool] : null);
    expect(opts.tools!.map((t) => t.name)).toEqual(tool ? [other.name] : [search.name, other.name]);
  });

  it("is not offered through another provider", async () => {
    const adapter = scriptedAdapter([say("ok")], { id: "openai", model: "gpt-4o" });
    await runAgent(adapter, [{ role: "user", content: "news?" }], { tools: [search], hubReady: () => false });
    expect(adapter.requests[0]!.options.providerTools).toBeUndefined();
  });
});
