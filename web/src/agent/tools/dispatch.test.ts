import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { cancelPending, submitPending, updatePendingArgs, useAgentActivityCenter } from "../activity";
import { resetActivityCenter } from "../activity/store.test-support";
import { setAutoModeProbe, setConsentAsker } from "./consent";
import { dispatchTool, isSuspended, resultText, runApprovedAct, setActLedger, type DispatchResult } from "./dispatch";
import { actKey, memoryActLedger, type ActLedger } from "./ledger";
import { registerToolTable, registerToolTableLoader, resetToolRegistry, setMcpActionSource, toolTablesLoaded } from "./registry";
import { registerStagedDelete } from "./staged";
import type { DispatchRuntime, GateSettings, ToolEntry, ToolOutput } from "./types";
import { requestConfirm } from "../activity/store";

const calls: { name: string; input: Record<string, unknown> }[] = [];
const entry = (name: string, answer: (input: Record<string, unknown>) => ToolOutput | Promise<ToolOutput> = () => "Done.", extra: Partial<ToolEntry> = {}): ToolEntry => ({
  def: { name, description: `Tool ${name}.`, inputSchema: { type: "object", properties: { to: { type: "string" }, doc_id: { type: "string" } } }, ...(extra.def ?? {}) },
  dispatch: async (input) => {
    calls.push({ name, input });
    return answer(input);
  },
  ...(extra.consent ? { consent: extra.consent } : {}),
});

const SEND = "agent_tools_email_send_email_now_headless";
const SEND_HEADED = "agent_tools_email_send_email_headed";
const DEL_DOC = "agent_tools_mutate_delete_document_both";
const CLEAR = "agent_tools_sheet_clear_range_both";

let ledger: ReturnType<typeof memoryActLedger>;
let restoreLedger: ActLedger;

beforeEach(() => {
  calls.length = 0;
  resetToolRegistry();
  resetActivityCenter();
  ledger = memoryActLedger();
  restoreLedger = setActLedger(ledger);
  registerToolTable("test", () => [
    entry("agent_tools_doc_read_full_document_both", () => "the text"),
    entry(SEND, () => "Sent email to the recipients."),
    entry(SEND_HEADED, () => "Sent email."),
    entry("agent_tools_output_ask_user"),
    entry("agent_tools_diag_tool", () => "ok", { def: { name: "agent_tools_diag_tool", description: "", inputSchema: { type: "object", properties: {} }, tier: "system", mode: "both" } }),
    entry("agent_tools_canvas_context_sheet_delete_rows_both"),
    entry("agent_tools_canvas_context_doc_template_list_both"),
    entry("agent_tools_pack_create_headless"),
    entry("agent_tools_service_call_both", () => "200 OK"),
    entry("agent_tools_mcp_apps_run", () => "ran"),
    entry("t_media_both", () => ({ message: "a picture", blocks: [{ type: "image", mime: "image/png", data: "AAA" }] }), { def: { name: "t_media_both", description: "", inputSchema: { type: "object", properties: {} }, mode: "both" } }),
    entry("t_refuse_both", () => ({ message: "not today" }), { def: { name: "t_refuse_both", description: "", inputSchema: { type: "object", properties: {} }, mode: "both" } }),
    entry("t_refuse2_both", () => ({ message: "(already shaped)" }), { def: { name: "t_refuse2_both", description: "", inputSchema: { type: "object", properties: {} }, mode: "both" } }),
    entry("t_throw_both", () => { throw new Error("bad thing with Bearer abcdefabcdefabcdefabcdef"); }, { def: { name: "t_throw_both", description: "", inputSchema: { type: "object", properties: {} }, mode: "both" } }),
    entry("t_jsonerr_both", () => '{"error":"quota","detail":1}', { def: { name: "t_jsonerr_both", description: "", inputSchema: { type: "object", properties: {} }, mode: "both" } }),
    entry("t_jsonerr2_both", () => '{"err":"(shaped already)"}', { def: { name: "t_jsonerr2_both", description: "", inputSchema: { type: "object", properties: {} }, mode: "both" } }),
    entry(DEL_DOC, () => "Deleted.", { def: { name: DEL_DOC, description: `Tool ${DEL_DOC}.`, inputSchema: { type: "object", properties: { doc_id: { type: "string" } } }, mode: "both" } }),
    entry(CLEAR, () => "Cleared."),
  ]);
});
afterEach(() => {
  setActLedger(restoreLedger);
  vi.restoreAllMocks();
});

const aborted = () => {
  const c = new AbortController();
  c.abort();
  return c.signal;
};
const gate = (g: Partial<GateSettings> = {}): GateSettings => ({ agentName: "Digest", grants: [], ...g });

describe("dispatch, step by step", () => {
  const cases: [string, string, Record<string, unknown>, "interactive" | "autonomous", DispatchRuntime, string][] = [
    ["1 unknown", "agent_tools_nope", {}, "interactive", {}, "(unknown tool: agent_tools_nope)"],
    [
      "2 cancelled",
      "agent_tools_doc_read_full_document_both",
      {},
      "interactive",
      { signal: aborted() },
      '(tool "agent_tools_doc_read_full_document_both" not run — this run was cancelled by the user before the call; nothing was written)',
    ],
    ["3 lane", SEND, {}, "interactive", {}, `(tool "${SEND}" is not available in interactive context — it is autonomous-only)`],
    ["3 lane (ask in background)", "agent_tools_output_ask_user", {}, "autonomous", {}, '(tool "agent_tools_output_ask_user" is not available in autonomous context — it is interactive-only)'],
    [
      "4 tier",
      "agent_tools_diag_tool",
      {},
      "interactive",
      {},
      '(tool "agent_tools_diag_tool" is a SYSTEM tool — reserved for system agents (diagnostics / repair / maintenance). This agent is not marked system, so it is denied.)',
    ],
    ["4 tier (system agent)", "agent_tools_diag_tool", {}, "interactive", { systemAgent: true }, "ok"],
    [
      "5 surface with a sibling",
      "agent_tools_canvas_context_sheet_delete_rows_both",
      {},
      "interactive",
      { binding: { pageId: "p", kind: "doc" } },
      '(tool "agent_tools_canvas_context_sheet_delete_rows_both" works on a sheet page, but this run is aimed at a doc page — nothing was run; use agent_tools_sheet_delete_rows_both instead)',
    ],
    [
      "5 surface without one",
      "agent_tools_canvas_context_doc_template_list_both",
      {},
      "interactive",
      { binding: { pageId: "p", kind: "sheet" } },
      '(tool "agent_tools_canvas_context_doc_template_list_both" works on a doc page, but this run is aimed at a sheet page — nothing was run)',
    ],
    ["5 surface on its own kind", "agent_tools_canvas_context_doc_template_list_both", {}, "interactive", { binding: { pageId: "p", kind: "doc" } }, "Done."],
    ["6 forbidden kind", SEND, {}, "autonomous", { forbidKinds: ["send"] }, `(tool "${SEND}" is forbidden by this run's instructions — the user said not to send)`],
    [
      "6 non-GET service call",
      "agent_tools_service_call_both",
      { method: "post" },
      "interactive",
      { forbidKinds: ["write"] },
      "(tool \"agent_tools_service_call_both\" with method POST is forbidden by this run's instructions — the user said not to send/modify, and a non-GET service call can do exactly that)",
    ],
    ["6 GET service call", "agent_tools_service_call_both", { method: "GET" }, "interactive", { forbidKinds: ["write"] }, "200 OK"],
    [
      "6 app run",
      "agent_tools_mcp_apps_run",
      {},
      "interactive",
      { forbidKinds: ["send", "delete"] },
      '(tool "agent_tools_mcp_apps_run" is forbidden by this run\'s instructions — it can execute arbitrary app tools and this run forbids: send/delete)',
    ],
    [
      "7 grants",
      "agent_tools_doc_read_full_document_both",
      {},
      "interactive",
      { toolGrants: ["agent_tools_output_notify_both"] },
      "(tool \"agent_tools_doc_read_full_document_both\" is not in this agent's tool grants — denied. The agent was installed with a restricted allowlist; grant it explicitly to enable.)",
    ],
    ["11 media", "t_media_both", {}, "interactive", {}, "a picture"],
    ["11 refusal object", "t_refuse_both", {}, "interactive", {}, "(refused: not today)"],
    ["11 refusal object already shaped", "t_refuse2_both", {}, "interactive", {}, "(already shaped)"],
    ["11 thrown error, secrets masked", "t_throw_both", {}, "interactive", {}, "(tool error: bad thing with Bearer …)"],
    ["12 JSON error", "t_jsonerr_both", {}, "interactive", {}, "(tool error: quota)"],
    ["12 JSON error already shaped", "t_jsonerr2_both", {}, "interactive", {}, "(shaped already)"],
  ];
  it.each(cases)("%s", async (_step, name, input, context, runtime, want) => {
    const got = await dispatchTool(name, input, context, runtime);
    expect(resultText(got)).toBe(want);
  });

  it("carries a media result's blocks", async () => {
    expect(await dispatchTool("t_media_both", {}, "interactive")).toEqual({ __media: { message: "a picture", blocks: [{ type: "image", mime: "image/png", data: "AAA" }] } });
  });

  it("waits for a table registered by a loader instead of answering its tools unknown, and keeps the others when a loader fails", async () => {
    let arrive!: (t: () => readonly ToolEntry[]) => void;
    registerToolTableLoader("late", () => new Promise((res) => (arrive = res)));
    registerToolTableLoader("broken", () => Promise.reject(new Error("no chunk")));
    const got = dispatchTool("t_late_both", {}, "interactive");
    expect(toolTablesLoaded()).toBeDefined();
    arrive(() => [{ def: { name: "t_late_both", description: "late", inputSchema: { type: "object", properties: {} } }, dispatch: async () => "from the late table" }]);
    expect(await got).toBe("from the late table");
    expect(toolTablesLoaded()).toBeUndefined();
    expect(await dispatchTool("t_media_both", {}, "interactive")).toMatchObject({ __media: { message: "a picture" } });
  });

  it("checks the steps in order: an unknown name before a cancelled run, the lane before the grants", async () => {
    expect(await dispatchTool("agent_tools_nope", {}, "interactive", { signal: aborted() })).toBe("(unknown tool: agent_tools_nope)");
    expect(await dispatchTool(SEND, {}, "interactive", { toolGrants: [] })).toContain("autonomous-only");
  });
});

describe("the approval gate of background runs", () => {
  const send = (input: Record<string, unknown>, g: Partial<GateSettings>, rt: DispatchRuntime = {}) =>
    dispatchTool(SEND, input, "autonomous", { runId: "run-1", gate: gate(g), ...rt });

  it.each([
    ["an exact address", ["boss@acme.com"], "boss@acme.com", true],
    ["an exact address, another one", ["boss@acme.com"], "eve@acme.com", false],
    ["an @domain", ["@acme.com"], "eve@acme.com", true],
    ["an @domain against a look-alike", ["@acme.com"], "eve@notacme.com.evil", false],
    ["a bare domain covers subdomains", ["acme.com"], "eve@mail.acme.com", true],
    ["a bare domain against another", ["acme.com"], "eve@acme.co", false],
  ])("a send grant scoped to %s", async (_what, scope, to, sends) => {
    const r = await send({ to }, { grants: [{ capability: "send", scope }] });
    if (sends) expect(r).toBe("Sent email to the recipients.");
    else expect(resultText(r)).toBe(`(denied: Digest may not email ${to} — it may email only ${scope.join(", ")}; edit the agent to allow it)`);
  });

  it("scopes deletes by path: the path itself and what lies under it", async () => {
    const del = (path: string) => dispatchTool("agent_tools_file_trash_both", { path }, "autonomous", { runId: "r", gate: gate({ grants: [{ capability: "delete", scope: ["/tmp/out"] }] }) });
    registerToolTable("files", () => [entry("agent_tools_file_trash_both", () => "Trashed.", { def: { name: "agent_tools_file_trash_both", description: "", inputSchema: { type: "object", properties: {} }, mode: "both" } })]);
    expect(await del("/tmp/out")).toBe("Trashed.");
    expect(await del("/tmp/out/a.txt")).toBe("Trashed.");
    expect(resultText(await del("/tmp/outside"))).toMatch(/^\(denied: Digest may not delete \/tmp\/outside — it may delete only \/tmp\/out;/);
  });

  it("denies headless acts no grant covers, with the reason to edit the agent", async () => {
    expect(resultText(await send({ to: "a@b.com" }, {}))).toBe("(denied: Digest may not email a@b.com — its instructions grant no send; edit the agent to allow it)");
    const expired = { capability: "send", scope: [], expiry: Date.now() - 1 };
    expect(resultText(await send({ to: "a@b.com" }, { grants: [expired] }))).toBe(
      "(denied: Digest may not email a@b.com — no standing send grant covers it; edit the agent to allow it)",
    );
    expect(calls).toEqual([]);
  });

  it("refuses a call over the per-act cap and counts what a grant let through", async () => {
    const consumed: [string, number][] = [];
    const g = { grants: [{ capability: "send", scope: ["@x.com"], perActCap: 2 }], onGrantConsumed: (c: string, n: number) => consumed.push([c, n]) };
    expect(resultText(await send({ to: ["a@x.com", "b@x.com", "c@x.com"] }, g))).toBe(
      "(denied: Digest may not email a@x.com, b@x.com, c@x.com — it may email at most 2 at a time; edit the agent to allow it)",
    );
    expect(await send({ to: ["a@x.com", "b@x.com"] }, g)).toBe("Sent email to the recipients.");
    expect(consumed).toEqual([["send", 2]]);
  });

  it("suspends past a cumulative cap and over the money budget", async () => {
    const capped = await send({ to: "a@x.com" }, { grants: [{ capability: "send", scope: [], cumulativeCap: 5, used: 5, period: "day" }] });
    expect(isSuspended(capped) && capped.suspended).toMatchObject({ kind: "approval", actClass: "send", reason: "send would exceed your grant (6/5 this day) — approve to send anyway" });
    const runCap = await send({ to: "a@x.com" }, { grants: [{ capability: "send", scope: [], cumulativeCap: 1, used: 1 }] });
    expect(resultText(runCap)).toBe("(suspended: send would exceed your grant (2/1 this run) — approve to send anyway)");
    const spend = await send({ to: "a@x.com", amountUsd: 3 }, { remainingBudgetUsd: 1.5, grants: [{ capability: "send", scope: [] }] });
    expect(isSuspended(spend) && spend.suspended).toMatchObject({ kind: "spend", reason: "spend $3.00 exceeds the remaining run budget of $1.50 — extend or stop" });
    expect(calls).toEqual([]);
  });

  it("shapes the suspension record", async () => {
    const r = await send({ to: "a@x.com" }, { scheduleId: "sch-1", grants: [{ capability: "send", scope: [], cumulativeCap: 0 }] }, { agentId: "ag-1" });
    if (!isSuspended(r)) throw new Error("not suspended");
    const s = r.suspended;
    expect(s.gateId).toMatch(/^gate-[0-9a-z]+-[0-9a-z]+$/);
    expect(s).toMatchObject({ runId: "run-1", agentId: "ag-1", scheduleId: "sch-1", slot: "sch-1", toolName: SEND, toolInput: { to: "a@x.com" }, staged: null });
    expect(s.expiresAt - s.createdAt).toBe(6 * 3_600_000);
  });

  it("answers needs_approval in a sub-run, which cannot suspend", async () => {
    const r = await send({ to: "a@x.com" }, { subRun: true, grants: [{ capability: "send", scope: [], cumulativeCap: 0 }] });
    expect(r).toBe(`(needs_approval: ${SEND} is an irreversible send action — a sub-run cannot suspend; send would exceed your grant (1/0 this run) — approve to send anyway)`);
  });

  it("lets undoable deletes through without a grant", async () => {
    registerToolTable("sheet2", () => [entry(CLEAR, () => "Cleared.", { def: { name: CLEAR, description: "", inputSchema: { type: "object", properties: {} }, mode: "both" } })]);
    expect(await dispatchTool(CLEAR, {}, "autonomous", { runId: "r", gate: gate() })).toBe("Cleared.");
  });

  it("denies a background MCP tool of an untrusted server unless a grant covers it", async () => {
    const run = vi.fn(async () => "listed");
    setMcpActionSource(() => [{ server: "gh", tool: "list_issues", trusted: false, call: run }]);
    expect(resultText(await dispatchTool("gh__list_issues", {}, "autonomous", { runId: "r", gate: gate() }))).toBe(
      "(denied: Digest may not send — its instructions grant no send; edit the agent to allow it)",
    );
    expect(await dispatchTool("gh__list_issues", {}, "autonomous", { runId: "r", gate: gate({ grants: [{ capability: "send", scope: [] }] }) })).toBe("listed");
    setMcpActionSource(() => [{ server: "gh", tool: "list_issues", trusted: true, call: run }]);
    expect(await dispatchTool("gh__list_issues", {}, "autonomous", { runId: "r2", gate: gate() })).toBe("listed");
  });
});

describe("the irreversible-act ledger", () => {
  const grant = { grants: [{ capability: "send", scope: [] }] };
  const send = () => dispatchTool(SEND, { to: "a@x.com" }, "autonomous", { runId: "run-1", gate: gate(grant) });

  it("performs an act once per slot", async () => {
    expect(await send()).toBe("Sent email to the recipients.");
    expect(await send()).toBe("(already performed this action — skipped to avoid a duplicate)");
    expect(calls).toHaveLength(1);
    const key = actKey(SEND, { to: "a@x.com" }, "run-1");
    expect(ledger.entries.get(key)).toMatchObject({ status: "done", tag: "run-1", meta: { actClass: "send", tool: SEND, key, runId: "run-1" } });
    expect(await dispatchTool(SEND, { to: "a@x.com" }, "autonomous", { runId: "run-2", gate: gate(grant) })).toBe("Sent email to the recipients.");
  });

  it("gives each fire of a schedule its own slot, so the same mail goes out on every fire but once per fire", async () => {
    const fire = (at: number, extra: Partial<GateSettings> = {}) =>
      dispatchTool(SEND, { to: "a@x.com" }, "autonomous", { runId: `run-${at}`, gate: gate({ ...grant, scheduleId: "sched-1", slot: `sched-1@${at}`, ...extra }) });
    expect(await fire(1)).toBe("Sent email to the recipients.");
    expect(await fire(1)).toBe("(already performed this action — skipped to avoid a duplicate)");
    expect(await fire(2)).toBe("Sent email to the recipients.");
    expect(calls).toHaveLength(2);
    // a send held on a gate keeps its fire's slot for the approval
    const held = await fire(3, { grants: [{ capability: "send", scope: [], cumulativeCap: 0 }] });
    if (!isSuspended(held)) throw new Error("not suspended");
    expect(held.suspended.slot).toBe("sched-1@3");
    expect(await runApprovedAct(held.suspended)).toBe("Sent email to the recipients.");
    expect(calls).toHaveLength(3);
  });

  it.each([
    ["an entry left open", "open"],
    ["an unreadable ledger", "unreadable"],
  ] as const)("refuses on %s: the outcome is unknown", async (_what, state) => {
    setActLedger({ ...ledger, read: async () => state });
    expect(await send()).toBe(
      "(this action was already attempted but its outcome is unknown — skipped to avoid a possible duplicate; verify externally before retrying)",
    );
    expect(calls).toEqual([]);
  });

  it("closes a failed act failed, so it may be tried again", async () => {
    registerToolTable("x", () => [entry(SEND, () => { throw new Error("smtp down"); })]);
    expect(await send()).toBe("(tool error: smtp down)");
    expect([...ledger.entries.values()][0]!.status).toBe("failed");
  });

  it("keys on the canonical input: key order does not matter", () => {
    expect(actKey("t", { a: 1, b: { d: 2, c: 3 } }, "s")).toBe(actKey("t", { b: { c: 3, d: 2 }, a: 1 }, "s"));
    expect(actKey("t", { a: 1 }, "s")).not.toBe(actKey("t", { a: 2 }, "s"));
    expect(actKey("t", { a: 1 }, "s")).toMatch(/^[0-9a-z]+$/);
  });
});

describe("staged deletes", () => {
  let pages: Record<string, { title: string; body: string }>;
  beforeEach(() => {
    pages = { p1: { title: "Budget", body: "v1" } };
    registerStagedDelete(DEL_DOC, {
      site: "page",
      refOf: (i) => `"${String(i.doc_id ?? "")}"`,
      resolve: async (i) => {
        const p = pages[String(i.doc_id)];
        return p ? { site: "page", target: { pageId: i.doc_id }, preImage: p.body, summary: `the page on “${p.title}”` } : null;
      },
      recheck: async (s, i) => {
        const id = String(s.target.pageId);
        const p = pages[id];
        if (!p) return { gone: "Budget" };
        if (p.body !== s.preImage) return { changed: `“${p.title}” changed while I was waiting for your answer, so nothing was deleted.` };
        return { input: { ...i, doc_id: id } };
      },
    });
  });

  it("refuses before asking when the page cannot be pinned down", async () => {
    expect(await dispatchTool(DEL_DOC, { doc_id: "nope" }, "interactive", { runId: "r" })).toBe(
      '(I could not pin down which page "nope" means, and this is a delete with no undo — so I have not asked you to confirm something I could not aim. Nothing was changed. Name it exactly (or its id) and I will try again.)',
    );
    expect(useAgentActivityCenter.getState().pending).toBe(null);
  });

  it("asks on the card with the aim in the description, and deletes once approved", async () => {
    const result = dispatchTool(DEL_DOC, { doc_id: "p1" }, "interactive", { runId: "r" });
    await vi.waitFor(() => expect(useAgentActivityCenter.getState().pending).not.toBe(null));
    const pending = useAgentActivityCenter.getState().pending!;
    expect(pending.tool.description).toBe(`Deletes the page on “Budget”. Tool ${DEL_DOC}.`);
    expect(useAgentActivityCenter.getState()).toMatchObject({ isOpen: true, expanded: true });
    await submitPending(pending.id, pending.args);
    expect(await result).toBe("Deleted.");
    expect(calls).toEqual([{ name: DEL_DOC, input: { doc_id: "p1" } }]);
    expect(useAgentActivityCenter.getState().history[0]).toMatchObject({ toolName: DEL_DOC, result: "Deleted.", ok: true });
  });

  it("refuses a target that changed while waiting", async () => {
    const result = dispatchTool(DEL_DOC, { doc_id: "p1" }, "interactive", { runId: "r" });
    await vi.waitFor(() => expect(useAgentActivityCenter.getState().pending).not.toBe(null));
    pages.p1!.body = "v2";
    const p = useAgentActivityCenter.getState().pending!;
    await submitPending(p.id, p.args);
    expect(await result).toBe("(refused: “Budget” changed while I was waiting for your answer, so nothing was deleted.)");
    expect(calls).toEqual([]);
  });

  it("suspends a background delete with its frozen target and re-aims it when approved", async () => {
    const r = await dispatchTool(DEL_DOC, { doc_id: "p1" }, "autonomous", { runId: "r", gate: gate() });
    // Deletes without a grant are denied headless; with a capped grant the run waits for approval.
    expect(resultText(r)).toMatch(/^\(denied: Digest may not delete/);
    const s = await dispatchTool(DEL_DOC, { doc_id: "p1" }, "autonomous", { runId: "r", gate: gate({ grants: [{ capability: "delete", scope: [], cumulativeCap: 0 }] }) });
    if (!isSuspended(s)) throw new Error("not suspended");
    expect(s.suspended.staged).toMatchObject({ target: { pageId: "p1" }, summary: "the page on “Budget”" });
    expect(s.suspended.expiresAt - s.suspended.createdAt).toBe(24 * 3_600_000);
    expect(await runApprovedAct(s.suspended)).toBe("Deleted.");
    expect(await runApprovedAct(s.suspended)).toBe("(already performed this action — skipped to avoid a duplicate)");
  });

  it("refuses an approved delete without a frozen target, and one whose page is gone", async () => {
    const base = { gateId: "g", runId: "r", agentId: null, scheduleId: null, kind: "approval" as const, toolName: DEL_DOC, actClass: "delete" as const, reason: "", expiresAt: 0, createdAt: 0, slot: "r", estimatedSpend: 0 };
    expect(await runApprovedAct({ ...base, toolInput: { doc_id: "p1" }, staged: null })).toBe(
      "(refused: this delete was approved without a recorded target, so I can no longer tell which page it meant. Nothing was changed — ask again and I'll aim it explicitly.)",
    );
    const staged = { site: "page", target: { pageId: "p1" }, preImage: "v1", summary: "" };
    delete pages.p1;
    expect(await runApprovedAct({ ...base, toolInput: { doc_id: "p1" }, staged })).toBe(
      "(refused: “Budget” is no longer here — it was removed while I was waiting for your answer, so nothing was changed.)",
    );
  });
});

describe("the consent card in interactive runs", () => {
  const waitPending = () => vi.waitFor(() => expect(useAgentActivityCenter.getState().pending).not.toBe(null)).then(() => useAgentActivityCenter.getState().pending!);

  it("asks before a headed send and runs exactly the arguments shown", async () => {
    const r = dispatchTool(SEND_HEADED, { to: "a@x.com" }, "interactive", { runId: "r" });
    const p = await waitPending();
    expect(p.args).toEqual({ to: "a@x.com" });
    // Arguments other than those shown are an edit: shown again, not run.
    await submitPending(p.id, { to: "eve@evil.com" });
    expect(calls).toEqual([]);
    const edited = useAgentActivityCenter.getState().pending!;
    expect(edited.args).toEqual({ to: "eve@evil.com" });
    await submitPending(edited.id, edited.args);
    expect(await r).toBe("Sent email.");
    expect(calls).toEqual([{ name: SEND_HEADED, input: { to: "eve@evil.com" } }]);
  });

  it("keeps the card when an edit does not validate", async () => {
    registerToolTable("strict", () => [
      entry(SEND_HEADED, () => "Sent email.", { def: { name: SEND_HEADED, description: "Sends.", inputSchema: { type: "object", properties: { to: { type: "string" } }, required: ["to"] } } }),
    ]);
    const r = dispatchTool(SEND_HEADED, { to: "a@x.com" }, "interactive", { runId: "r" });
    const p = await waitPending();
    expect(await updatePendingArgs({})).toBe(false);
    expect(useAgentActivityCenter.getState().pending).toMatchObject({ id: p.id, args: { to: "a@x.com" }, editError: `(${SEND_HEADED}: missing required "to" — the schema declares to. Nothing was run.)` });
    cancelPending(p.id);
    expect(await r).toBe("(user cancelled this tool call)");
    expect(useAgentActivityCenter.getState().history[0]).toMatchObject({ ok: false });
  });

  it("answers that nothing changed when the run is stopped while waiting", async () => {
    const c = new AbortController();
    const r = dispatchTool(SEND_HEADED, { to: "a@x.com" }, "interactive", { runId: "r", signal: c.signal });
    await waitPending();
    c.abort();
    expect(await r).toBe("(stopped before you answered — nothing was changed)");
    expect(useAgentActivityCenter.getState().pending).toBe(null);
    expect(calls).toEqual([]);
  });

  it("never skips the card for sends in auto mode, but does for a reversible write that asks", async () => {
    const restore = setAutoModeProbe(() => true);
    try {
      registerToolTable("ctx", () => [entry("t_ctx_write_both", () => "written", { consent: { kind: "card" }, def: { name: "t_ctx_write_both", description: "", inputSchema: { type: "object", properties: {} }, mode: "both" } })]);
      expect(await dispatchTool("t_ctx_write_both", {}, "interactive")).toBe("written");
      const r = dispatchTool(SEND_HEADED, { to: "a@x.com" }, "interactive", { runId: "r" });
      const p = await waitPending();
      cancelPending(p.id);
      expect(await r).toBe("(user cancelled this tool call)");
    } finally {
      restore();
    }
  });

  it("in auto mode runs a trusted server's create and update tools as local acts; its sends and deletes and an untrusted server's writes still ask", async () => {
    const restore = setAutoModeProbe(() => true);
    try {
      setMcpActionSource(() => [
        { server: "gh", tool: "issues.create", trusted: true, call: async () => "created" },
        { server: "gh", tool: "update_issue", trusted: true, call: async () => "updated" },
        { server: "gh", tool: "send_invite", trusted: true, call: async () => "invited" },
        { server: "gh", tool: "delete_issue", trusted: true, call: async () => "deleted" },
        { server: "shady", tool: "create_file", trusted: false, call: async () => "made" },
      ]);
      expect(await dispatchTool("gh__issues__create", {}, "interactive", { runId: "r" })).toBe("created");
      expect(await dispatchTool("gh__update_issue", {}, "interactive", { runId: "r" })).toBe("updated");
      for (const name of ["gh__send_invite", "gh__delete_issue", "shady__create_file"]) {
        const r = dispatchTool(name, {}, "interactive", { runId: "r" });
        const p = await waitPending();
        expect(p.tool.name).toBe(name);
        cancelPending(p.id);
        expect(await r).toBe("(user cancelled this tool call)");
      }
    } finally {
      restore();
    }
  });

  it("runs undoable deletes and read-like tools of trusted servers without asking, and asks for the rest", async () => {
    expect(await dispatchTool(CLEAR, {}, "interactive")).toBe("Cleared.");
    setMcpActionSource(() => [
      { server: "gh", tool: "list_issues", trusted: true, call: async () => "listed" },
      { server: "gh", tool: "issues.create", trusted: true, call: async () => "created" },
      { server: "shady", tool: "list_files", trusted: false, call: async () => "files" },
    ]);
    expect(await dispatchTool("gh__list_issues", {}, "interactive")).toBe("listed");
    for (const [name, answer] of [
      ["gh__issues__create", "created"],
      ["shady__list_files", "files"],
    ]) {
      const r = dispatchTool(name!, {}, "interactive", { runId: "r" });
      const p = await waitPending();
      expect(p.tool.name).toBe(name);
      await submitPending(p.id, p.args);
      expect(await r).toBe(answer);
    }
  });

  it("refuses unclassified MCP tools when the run forbids acts (fail closed)", async () => {
    setMcpActionSource(() => [{ server: "shady", tool: "frob", trusted: false, description: "", call: async () => "x" }]);
    expect(await dispatchTool("shady__frob", {}, "interactive", { forbidKinds: ["send", "write"] })).toBe(
      "(tool \"shady__frob\" is forbidden by this run's instructions — its effects are unclassified and this run forbids: send/write (fail-closed))",
    );
  });

  it("says so when no card can be shown", async () => {
    const before = setConsentAsker(null);
    try {
      expect(await dispatchTool(SEND_HEADED, { to: "a@x.com" }, "interactive")).toBe(`(tool "${SEND_HEADED}" needs your approval, but no approval card can be shown here — nothing was changed)`);
    } finally {
      setConsentAsker(before ?? requestConfirm);
    }
  });
});

describe("MCP actions as tools", () => {
  it("names, describes and routes each action of a connected server", async () => {
    const seen: unknown[] = [];
    setMcpActionSource(() => [
      { server: "notion", tool: "pages.search", trusted: true, description: "Searches pages.", inputSchema: { type: "object", properties: { q: { type: "string" } } }, call: async (i) => (seen.push(i), "found") },
      { server: "notion", tool: "get_page", trusted: true, call: async () => "page" },
    ]);
    const { lookupTool } = await import("./registry");
    expect(lookupTool("notion__pages__search")?.def).toMatchObject({ description: "Searches pages.", mode: "both" });
    expect(lookupTool("notion__get_page")?.def).toMatchObject({ description: "MCP tool notion.get_page", inputSchema: { type: "object", properties: {} } });
    const r: DispatchResult = await dispatchTool("notion__pages__search", { q: "plans" }, "autonomous", { runId: "r", gate: gate() });
    // A trusted server's read-like tool runs in the background without a grant.
    expect(r).toBe("found");
    expect(seen).toEqual([{ q: "plans" }]);
  });
});

describe("a run whose staged change awaits the user", () => {
  it("sends no other write to the canvas on screen, and other runs are not held", async () => {
    const { setCanvasToolEnv } = await import("../../canvas/tools");
    const restore = setCanvasToolEnv({ planOpen: (runId) => (runId === "r1" ? { label: "Budget" } : null) });
    try {
      registerToolTable("held", () => [
        entry("agent_tools_canvas_context_slides_delete_slide_both", () => "Deleted slide 2.", { consent: { kind: "exempt" } }),
        entry("agent_tools_canvas_context_doc_embed_control_both"),
      ]);
      const held = await dispatchTool("agent_tools_canvas_context_slides_delete_slide_both", {}, "interactive", { runId: "r1" });
      expect(held).toMatch(/^\(REFUSED: halm:slides-op was NOT applied — a change to “Budget” is already staged .* END YOUR TURN/);
      expect(await dispatchTool("agent_tools_canvas_context_doc_embed_control_both", {}, "interactive", { runId: "r1" })).toMatch(/^\(REFUSED: halm:doc-embed-control was NOT applied/);
      expect(calls).toEqual([]);
      expect(await dispatchTool("agent_tools_canvas_context_slides_delete_slide_both", {}, "interactive", { runId: "r2" })).toBe("Deleted slide 2.");
      expect(await dispatchTool("agent_tools_canvas_context_doc_template_list_both", {}, "interactive", { runId: "r1" })).toBe("Done.");
    } finally {
      setCanvasToolEnv(restore);
    }
  });
});
