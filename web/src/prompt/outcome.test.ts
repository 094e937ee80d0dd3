import { describe, expect, it, vi } from "vitest";
import type { LoopResult, TraceEntry } from "../agent/loop";
import type { RunManifest } from "../agent/declaration/manifest";
import { ABSENT_VERDICT, baseOutcome, receiptText, reconcile, STALLED_VERDICT, stripVerificationSigns, thrownOutcome, titleFor, type Durable, type ReconcileContext } from "./outcome";
import { answerGoesToPanel, routeReply, untag, type Terminal } from "./replies";

const entry = (name: string, result: string, input: Record<string, unknown> = {}, ok = !result.startsWith("(")): TraceEntry => ({ call: { id: name, name, input }, result, tookMs: 1, ok });
const loop = (p: Partial<LoopResult>): LoopResult => ({ text: "", trace: [], stoppedReason: "final", binding: null, ...p });

describe("base outcome", () => {
  it.each<[string, Partial<LoopResult>, { status: string; result: string; error?: string | null; receipts?: string[] }]>([
    ["answered", { text: "Here it is." }, { status: "completed", result: "Here it is.", error: null }],
    ["asked without text", { stoppedReason: "ask" }, { status: "completed", result: "(waiting for your reply)" }],
    ["cancelled", { stoppedReason: "aborted", abortReason: "cancelled" }, { status: "cancelled", result: "(cancelled by you)", error: "cancelled by the user" }],
    [
      "superseded",
      { stoppedReason: "aborted", abortReason: "superseded" },
      { status: "cancelled", result: "(cancelled — a new prompt superseded this run while it was waiting for your approval)", error: "superseded by a new prompt while waiting for approval" },
    ],
    [
      "aborted after landing",
      { stoppedReason: "aborted", trace: [entry("agent_tools_doc_append_headless", "Appended 2 blocks\nmore")] },
      { status: "cancelled", result: "⚠ stopped: aborted — Appended 2 blocks" },
    ],
    [
      "spend cap",
      { stoppedReason: "spend_cap_reached", spend: { inputTokens: 120000, cap: 100000 } },
      { status: "spend_cap_reached", result: "(stopped: spend cap reached — 120000 input tokens ≥ the cap of 100000; no further model call)", error: "spend cap reached — 120000 input tokens ≥ the cap of 100000" },
    ],
    ["no tool support", { stoppedReason: "no_tool_support" }, { status: "failed", result: "(Scripted doesn't support tool calls — switch Intelligent model in Settings → AI Models)" }],
    [
      "landed without words",
      { stoppedReason: "max_iterations", trace: [entry("agent_tools_doc_append_headless", "Appended 2 blocks")] },
      { status: "completed", result: "", receipts: ["⚠ stopped: max_iterations — Appended 2 blocks"] },
    ],
    ["nothing at all", { stoppedReason: "budget_time" }, { status: "failed", result: "(stopped: budget_time)", error: "agent loop ended without final answer (budget_time)" }],
  ])("%s", (_n, r, want) => {
    expect(baseOutcome(loop(r), { adapterName: "Scripted" })).toMatchObject(want);
  });

  it("removes verification signs the model wrote itself and keeps forget receipts", () => {
    const o = baseOutcome(loop({ text: "Done.\n✓ verified all good\n⚠ not done — x\nBye", trace: [entry("agent_tools_memory_forget_headed", "Forgot from notes: dentist")] }));
    expect(o.result).toBe("Done.\nBye");
    expect(o.receipts).toEqual(["— Forgot from notes: dentist"]);
    expect(stripVerificationSigns("✓ visually verified (looked)\nok")).toBe("ok");
  });

  it("a thrown turn keeps what landed", () => {
    expect(thrownOutcome("boom", ["landed: append — 2 blocks (doc Notes)"])).toMatchObject({ status: "completed_with_gaps", result: "⚠ the run stopped before it could finish — boom" });
    expect(thrownOutcome("boom", [])).toMatchObject({ status: "failed", result: "(failed: boom)" });
  });

  it("joins verdicts, result and receipts, skipping empty ones", () => {
    expect(receiptText({ verdicts: ["⚠ a"], result: "", receipts: ["— b"] })).toBe("⚠ a\n— b");
  });
});

const manifest = (...deliverables: RunManifest["deliverables"]): RunManifest => ({ deliverables });
const ctx = (p: Partial<ReconcileContext> = {}): ReconcileContext => ({ lane: "foreground", manifest: null, originExists: true, ...p });
const check = async (r: LoopResult, c: ReconcileContext) => reconcile(r, baseOutcome(r), c);

describe("reconciliation", () => {
  it("flags a forbidden act that happened", async () => {
    const r = loop({ text: "Sent it.", trace: [entry("agent_tools_email_send_email_now_headless", "Sent email to ann@example.com")] });
    const o = await check(r, ctx({ manifest: manifest({ kind: "show" }, { kind: "send", forbid: true }) }));
    expect(o.verdicts).toContain("⚠ forbidden action occurred: send");
  });

  it("creates the declared new document itself from a long answer and says so", async () => {
    const text = "# Packing list\n" + "- item\n".repeat(80);
    const hostComplete = vi.fn(async () => 'Created doc "Packing list" (doc p9)');
    const o = await check(loop({ text }), ctx({ manifest: manifest({ kind: "write", target: "new" }), hostComplete }));
    expect(hostComplete).toHaveBeenCalledWith("Packing list", text.trim());
    expect(o.status).toBe("completed");
    expect(o.receipts).toContain('— declared but not produced by the run: write:new (host-completed: Created doc "Packing list" (doc p9))');
  });

  it("fails a foreground run whose declared document was neither written nor long enough to save", async () => {
    const o = await check(loop({ text: "Ok." }), ctx({ manifest: manifest({ kind: "write", target: "new" }), hostComplete: vi.fn() }));
    expect(o.status).toBe("failed");
    expect(o.error).toBe("declared deliverable not produced");
    expect(o.verdicts).toContain("⚠ not done — the new document was not created");
  });

  it("fails a background send that only drafted", async () => {
    const r = loop({ text: "Drafted.", trace: [entry("agent_tools_email_send_email_headed", "Draft saved for bob@example.com")] });
    const o = await check(r, ctx({ lane: "background", manifest: manifest({ kind: "send", target: "bob@example.com" }) }));
    expect(o.status).toBe("failed");
    expect(o.verdicts).toContain("⚠ not done — the email to bob@example.com was not sent");
    expect(o.receipts).toContain("— declared but NOT sent: send:bob@example.com — needs your action");
  });

  it("points at the compose card when a foreground send only drafted", async () => {
    const r = loop({ text: "Drafted.", trace: [entry("agent_tools_email_send_email_headed", "Draft saved")] });
    const o = await check(r, ctx({ manifest: manifest({ kind: "send", target: "bob" }) }));
    expect(o.status).toBe("completed");
    expect(o.verdicts).toEqual(["✉ Not sent yet — the compose card is waiting for your Send (↵ on the empty bar, or Send on the card)."]);
  });

  it("does not block on a miss the answer asks about or a condition guards", async () => {
    const o1 = await check(loop({ text: "Which folder should I use?" }), ctx({ manifest: manifest({ kind: "save", target: "file" }) }));
    const o2 = await check(loop({ text: "Nothing to save." }), ctx({ manifest: manifest({ kind: "save", target: "file", condition: "if there are results" }) }));
    expect([o1.status, o2.status]).toEqual(["completed", "completed"]);
    expect(o2.receipts).toContain("— declared but not produced: save:file (condition: if there are results)");
  });

  it("fails a reply that claims a save with no write behind it", async () => {
    const o = await check(loop({ text: "I've saved the document with your changes." }), ctx());
    expect(o.status).toBe("failed");
    expect(o.error).toBe("ghost write-claim: no write behind the reply");
    expect(o.verdicts).toContain("⚠ verify: the reply says something was created, saved or sent, but this run made no write and nothing was created");
  });

  it("leaves a claim alone when a write happened", async () => {
    const o = await check(loop({ text: "I've saved the document.", trace: [entry("agent_tools_doc_append_headless", "Appended 1 block")] }), ctx());
    expect(o.status).toBe("completed");
  });

  it("fails a denied run, listing the reasons", async () => {
    const r = loop({ text: "Could not.", trace: [entry("agent_tools_pack_delete_headless", "(denied: outside the grant)"), entry("agent_tools_file_trash_both", "(denied: budget)")] });
    const o = await check(r, ctx());
    expect(o.status).toBe("failed");
    expect(o.verdicts).toContain("⛔ denied: outside the grant; budget");
  });

  it("marks an irreversible act of unknown outcome", async () => {
    const r = loop({ text: "Tried.", trace: [entry("agent_tools_email_send_email_now_headless", "(this action was already attempted — outcome unknown)")] });
    const o = await check(r, ctx());
    expect(o.status).toBe("partial-irreversible");
    expect(o.verdicts[0]).toBe("⚠ partly done — an irreversible action was attempted but its outcome is UNKNOWN; verify externally before retrying.");
  });

  it("notes a ledger that shows landings the trace does not", async () => {
    const o = await check(loop({ text: "Looked it over." }), ctx({ ledgerLandings: 2 }));
    expect(o.verdicts[0]).toMatch(/^⚠ verify: the trace shows no successful side effect while 2 write landing\(s\) are on the ledger/);
  });

  it("skips the manifest check for an aborted or asking turn", async () => {
    const o = await check(loop({ stoppedReason: "ask", question: "Which one?" }), ctx({ manifest: manifest({ kind: "write", target: "new" }) }));
    expect(o.status).toBe("completed");
    expect(o.verdicts).toEqual([]);
  });

  it.each<[string, "foreground" | "background", Durable, string, string[]]>([
    ["a present row", "foreground", "present", "completed", []],
    ["a stalled save lane", "foreground", "stalled", "completed", [STALLED_VERDICT]],
    ["a missing row in the foreground", "foreground", "absent", "failed", [ABSENT_VERDICT]],
    ["a missing row in the background", "background", "absent", "completed", [ABSENT_VERDICT]],
  ])("after a landed write, %s", async (_n, lane, durable, status, verdicts) => {
    const probe = vi.fn(async () => durable);
    const r = loop({ text: "Added the table.", binding: { pageId: "p1" } as never, trace: [entry("agent_tools_doc_append_headless", "Appended 1 block")] });
    const o = await check(r, ctx({ lane, durableCheck: probe }));
    expect(probe).toHaveBeenCalledWith("p1");
    expect(o.status).toBe(status);
    expect(o.verdicts).toEqual(verdicts);
    expect(o.verification?.analytical.durable).toBe(durable);
    if (status === "failed") expect(o.error).toBe("write did not land durably");
  });

  it("does not probe a run that wrote nothing", async () => {
    const probe = vi.fn(async () => "present" as const);
    await check(loop({ text: "Just reading.", binding: { pageId: "p1" } as never, trace: [entry("agent_tools_doc_read_full_document_both", "text")] }), ctx({ durableCheck: probe }));
    expect(probe).not.toHaveBeenCalled();
  });

  it.each([
    [{ kind: "write", target: "named:Trip" }, "# Heading\nbody", "Trip"],
    [{ kind: "write", target: "new" }, "intro\n## Plan\nx", "Plan"],
    [{ kind: "write", target: "new" }, "\nfirst line here\nsecond", "first line here"],
    [{ kind: "write", target: "new" }, "", "Run output"],
    [{ kind: "write", target: "new" }, "y".repeat(120), "y".repeat(80)],
  ] as const)("titles %j from %j as %j", (d, text, want) => {
    expect(titleFor(d, text)).toBe(want);
  });
});

describe("reply routing", () => {
  const o = (status: string, result = "", verdicts: string[] = []) => ({ ...baseOutcome(loop({ text: result })), status: status as never, result, verdicts });
  it.each<[string, "prompt" | "background", Terminal, { kind: string; reply: string } | null]>([
    ["prompt · ask", "prompt", { kind: "outcome", outcome: o("completed", "Which city?"), answer: "Which city?", asked: true }, { kind: "ask", reply: "Which city?" }],
    ["prompt · completed", "prompt", { kind: "outcome", outcome: o("completed", "Paris."), answer: "Paris.", asked: false }, { kind: "reply", reply: "Paris." }],
    ["prompt · answer tag", "prompt", { kind: "outcome", outcome: o("completed", "<answer>42"), answer: "<answer>42", asked: false }, { kind: "answer", reply: "42" }],
    ["prompt · ask tag", "prompt", { kind: "outcome", outcome: o("completed", "<ask> Which?"), answer: "<ask> Which?", asked: false }, { kind: "ask", reply: "Which?" }],
    ["prompt · completed, silent", "prompt", { kind: "outcome", outcome: o("completed", ""), answer: "", asked: false }, { kind: "silent", reply: "(finished without a reply)" }],
    ["prompt · failed, no text", "prompt", { kind: "outcome", outcome: o("failed", ""), answer: "", asked: false }, { kind: "error", reply: "(the agent could not complete this request)" }],
    ["prompt · failed with text", "prompt", { kind: "outcome", outcome: o("failed", "(stopped: budget_time)"), answer: "", asked: false }, { kind: "reply", reply: "(stopped: budget_time)" }],
    ["prompt · cancelled", "prompt", { kind: "cancelled" }, { kind: "cancelled", reply: "(cancelled by you)" }],
    ["prompt · aborted by the user", "prompt", { kind: "aborted", reason: "cancelled" }, null],
    ["prompt · watchdog", "prompt", { kind: "aborted", reason: "watchdog", message: "no progress" }, { kind: "error", reply: "(stopped: no progress)" }],
    ["prompt · superseded", "prompt", { kind: "aborted", reason: "superseded" }, { kind: "cancelled", reply: "(cancelled — a new prompt superseded this run while it was waiting for your approval)" }],
    ["prompt · thrown", "prompt", { kind: "thrown", message: "boom" }, { kind: "error", reply: "(failed: boom)" }],
    ["prompt · recovered completed", "prompt", { kind: "recovered", status: "completed", receipt: "Done." }, { kind: "silent", reply: "Done." }],
    ["prompt · recovered suspended", "prompt", { kind: "recovered", status: "suspended", receipt: null }, null],
    ["prompt · recovered failed", "prompt", { kind: "recovered", status: "failed", receipt: null }, { kind: "error", reply: "(the agent could not complete this request)" }],
    ["background · outcome", "background", { kind: "outcome", outcome: o("completed", "Report ready"), answer: "Report ready", asked: false }, { kind: "reply", reply: "Report ready" }],
    ["background · empty", "background", { kind: "outcome", outcome: o("completed", ""), answer: "", asked: false }, null],
    ["background · thrown", "background", { kind: "thrown", message: "x" }, null],
  ])("%s", (_n, door, t, want) => {
    const got = routeReply(door, t);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });

  it("reads the leading tag off the answer", () => {
    expect(untag("<reply>Hi</reply>")).toEqual({ body: "Hi", tag: "reply" });
    expect(untag("plain")).toEqual({ body: "plain", tag: null });
  });

  it.each([
    ["what is the capital of France?", "Paris.", true],
    ["write an essay about Paris", "Paris is " + "x".repeat(700), false],
    ["write an essay about Paris", "Which century should it cover?", true],
    ["write an essay", "<reply>Here.", true],
    ["how do tides work?", "y".repeat(650), false],
  ])("%s → panel %s", (prompt, answer, want) => {
    expect(answerGoesToPanel(prompt, answer)).toBe(want);
  });
});

describe("the verify step's verdict", () => {
  const write = entry("agent_tools_doc_append_headless", "Appended 2 blocks");
  const report = (verdict: string, notes = "") => entry("verification_report", "(verification report received)", { verdict, notes }, true);
  const refusedWrite = entry(
    "agent_tools_doc_append_headless",
    '(verify: vision observations REPORT, they do not rewrite — no engine finding backs this write. If the screenshot disagrees with verified data, that is a RENDER defect: name it in verification_report with verdict "flagged" and stop.)',
  );
  const refusedReport = entry("verification_report", "(verification_report: not now — it closes the host's VERIFY STEP, which has not begun.)");

  it.each<[string, TraceEntry[], string | null, string | null]>([
    ["a run without a verify step has none", [write], null, null],
    ["a clean report passes", [write, report("pass")], "visual-pass", "✓ visually verified (looked at the result)"],
    ["a write after the look fixed something", [write, write, report("pass", "heading clipped")], "visual-fixed", "✓ looked and fixed one visible problem (heading clipped)"],
    ["a flagged report", [write, report("flagged", "chart empty")], "visual-flagged", "⚠ visual-flagged: chart empty"],
    [
      "a refused rewrite is a render defect",
      [write, refusedWrite, report("flagged", "bars too short")],
      "visual-defect-reported",
      "⚠ render defect reported — the data verified but the screen disagrees (bars too short); content was NOT rewritten",
    ],
    ["no report at all", [write], "visual-flagged", "⚠ visual-flagged: no verification_report call — the verify step did not close"],
    ["only a refused report", [write, refusedReport], "visual-refused", "⚠ visual-refused: (verification_report: not now — it closes the host's VERIFY STEP, which has not begun.)"],
  ])("%s", async (name, trace, verdict, line) => {
    const r = loop({ text: "Done.", trace, verifyStartIndex: name.startsWith("a run without") ? undefined : 1 });
    const o = await reconcile(r, baseOutcome(r, { adapterName: "S" }), { lane: "foreground", manifest: null, originExists: true });
    expect(o.verification?.visual?.verdict ?? null).toBe(verdict);
    expect(o.verdicts.filter((v) => /visual|looked|render defect/.test(v))).toEqual(line ? [line] : []);
  });

  it("is not judged for a cancelled run", async () => {
    const r = loop({ stoppedReason: "aborted", trace: [write], verifyStartIndex: 1 });
    const o = await reconcile(r, baseOutcome(r, { adapterName: "S" }), { lane: "foreground", manifest: null, originExists: true });
    expect(o.verification?.visual).toBeNull();
  });
});
