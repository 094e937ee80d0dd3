import { describe, expect, it, vi } from "vitest";
import { landingsOf, landingsOfFailure, noteLandedOnFailure, type LoopResult, type TraceEntry } from "../agent/loop";
import type { RunManifest } from "../agent/declaration/manifest";
import { ABSENT_VERDICT, baseOutcome, landedLines, receiptText, type LandedPage, type PageLookup, reconcile, STALLED_VERDICT, stripVerificationSigns, thrownOutcome, titleFor, type Durable, type ReconcileContext } from "./outcome";
import { claimedFontSizes } from "./outcome.test-support";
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

  it.each<[string, TraceEntry[], Record<string, string>, string | null]>([
    ["the artifact it edited", [entry("agent_tools_artifact_update_both", 'Edited artifact "Tides" (doc art-tides1), region #notes'), report("pass")], { "art-tides1": "artifact" }, "art-tides1"],
    [
      "the last of two artifacts, though a document was written after it",
      [
        entry("agent_tools_artifact_update_both", 'Edited artifact "Tides" (doc art-tides1)'),
        entry("agent_tools_artifact_update_both", 'Edited artifact "Moon" (doc art-moon01)'),
        entry("agent_tools_doc_append_headless", "Appended 2 blocks", { pageId: "p-notes1" }),
        report("pass"),
      ],
      { "art-tides1": "artifact", "art-moon01": "artifact", "p-notes1": "doc" },
      "art-moon01",
    ],
    ["no page when it wrote only a document", [entry("agent_tools_doc_append_headless", "Appended 2 blocks", { pageId: "p-notes1" }), report("pass")], { "p-notes1": "doc" }, null],
  ])("is kept on %s", async (_, trace, kinds, kept) => {
    const keepVisual = vi.fn();
    const r = landedLoop({ text: "Done.", trace, verifyStartIndex: trace.length - 1 });
    const pageOf = (id: string) => (kinds[id] ? { title: id, canvasType: kinds[id]! } : null);
    await reconcile(r, baseOutcome(r, { adapterName: "S" }), { lane: "foreground", manifest: null, originExists: true, pageOf, keepVisual });
    expect(keepVisual.mock.calls).toEqual(kept ? [[kept, { verdict: "visual-pass", detail: "" }]] : []);
  });

  it("is not judged for a cancelled run", async () => {
    const r = loop({ stoppedReason: "aborted", trace: [write], verifyStartIndex: 1 });
    const o = await reconcile(r, baseOutcome(r, { adapterName: "S" }), { lane: "foreground", manifest: null, originExists: true });
    expect(o.verification?.visual).toBeNull();
  });
});

// A turn as the loop answers it: its calls and what they landed.
const landedLoop = (p: Partial<LoopResult>): LoopResult => {
  const r = loop(p);
  return { ...r, ...landingsOf(r.trace, r.binding) };
};
const pages = (m: Record<string, LandedPage>): PageLookup => (id) => m[id] ?? null;

describe("what landed", () => {
  it("lists each landing with its page and each export with its size", async () => {
    const r = landedLoop({
      text: "Wrote the plan and saved a PDF.",
      trace: [
        entry("agent_tools_pack_create_headless", 'Created doc "Q3 plan" (doc p-q3plan)', { title: "Q3 plan", markdown: "# Q3" }),
        entry("agent_tools_doc_read_full_document_both", "# Q3"),
        entry("agent_tools_doc_export_both", JSON.stringify({ ok: true, path: "/home/ann/Downloads/q3-plan.pdf", bytes: 18234, format: "pdf", page_id: "p-q3plan" })),
      ],
    });
    const o = await check(r, ctx({ pageOf: pages({ "p-q3plan": { title: "Q3 plan", canvasType: "doc" } }) }));
    expect(o.landed).toEqual(['landed: create — Created doc "Q3 plan" (doc p-q3plan) (doc Q3 plan)', "exported: /home/ann/Downloads/q3-plan.pdf (18234 bytes)"]);
    expect(o.receipts).toEqual(o.landed);
    expect(receiptText(o).split("\n")).toEqual(["Wrote the plan and saved a PDF.", ...o.landed]);
  });

  it("a turn that throws after writing keeps its landings and ends with gaps", () => {
    const trace = [entry("agent_tools_doc_append_headless", "Appended 3 blocks", { markdown: "x" })];
    const e = new Error("model overloaded");
    noteLandedOnFailure(e, landingsOf(trace, { pageId: "p1" } as never));
    const left = landingsOfFailure(e);
    const o = thrownOutcome(e.message, landedLines(left.landings, left.exports, pages({ p1: { title: "Notes", canvasType: "doc" } })));
    expect(o).toMatchObject({ status: "completed_with_gaps", result: "⚠ the run stopped before it could finish — model overloaded", landed: ["landed: append — Appended 3 blocks (doc Notes)"] });
    expect(landingsOfFailure(new Error("no landings"))).toEqual({ landings: [], exports: [] });
  });

  it("a ledger holding landings the trace does not show is a contradiction, with its count", async () => {
    const o = await check(loop({ text: "Looked it over.", trace: [entry("agent_tools_doc_read_full_document_both", "text")] }), ctx({ ledgerLandings: 3 }));
    expect(o.verdicts).toContain("⚠ verify: the trace shows no successful side effect while 3 write landing(s) are on the ledger — the outcome and the ledger contradict");
  });
});

describe("checks over the last landings", () => {
  const home: LandedPage = { title: "Home (copy)", canvasType: "home", global: true };
  const deck = (sizes: number[]): LandedPage => ({ title: "Pitch", canvasType: "slides", content: { slides: [{ blocks: sizes.map((fontSize) => ({ type: "text", style: { fontSize } })) }] } });
  it.each<[string, TraceEntry[], Record<string, LandedPage>, string, string, string | null, Record<string, number>]>([
    ["a copy of Home", [entry("agent_tools_pack_duplicate_headless", 'Duplicated pack "Home" as "Home (copy)" (doc p-copy1)', { ref: "Home" })], { "p-copy1": home }, "Copied.", "doc",
      'the run created a copy of the global surface "Home", which has exactly one instance', {}],
    ["a deleted global surface", [entry("agent_tools_pack_delete_headless", 'Deleted "Mail" (doc g-email)', { ref: "Mail" })], { "g-email": { title: "Mail", canvasType: "email", global: true } }, "Removed.", "doc",
      'the run deleted the global surface "Mail"', {}],
    ["an ambient write on another surface", [entry("agent_tools_canvas_context_sheet_set_data_both", "Set 4 cells", { pageId: "p-sheet1" })], { "p-sheet1": { title: "Budget", canvasType: "sheet" } }, "Filled it.", "doc",
      "an ambient write landed on a sheet while the run was aimed at a doc", {}],
    ["a slide font size the deck does not hold", [entry("agent_tools_slides_set_slide_both", "Set slide 1 (deck p-deck01)", { pageId: "p-deck01" })], { "p-deck01": deck([28, 18]) }, "I set the title font size to 44px.", "slides",
      'the reply claims a slide font size of 44px, but the deck "Pitch" holds no text at that size', {}],
    ["a slide font size the deck holds", [entry("agent_tools_slides_set_slide_both", "Set slide 1 (deck p-deck01)", { pageId: "p-deck01" })], { "p-deck01": deck([44, 18]) }, "I set the title font size to 44px.", "slides", null, {}],
    ["formula errors on a written sheet", [entry("agent_tools_sheet_set_cells_both", "Set 2 cells", { pageId: "p-sheet1" })], { "p-sheet1": { title: "Budget", canvasType: "sheet", content: { cells: { A1: "=1/0", B1: "#DIV/0!", C1: "#REF!" } } } }, "Done.", "sheet",
      'the sheet "Budget" shows 2 formula error(s)', {}],
    ["two creates of one title and an explicit write elsewhere", [
      entry("agent_tools_pack_create_headless", 'Created doc "Notes" (doc p-notes1)', { title: "Notes" }),
      entry("agent_tools_pack_create_headless", 'Created doc "Notes" (doc p-notes2)', { title: "Notes" }),
      entry("agent_tools_sheet_set_cells_both", "Set 1 cell", { pageId: "p-sheet1" }),
    ], { "p-notes1": { title: "Notes", canvasType: "doc" }, "p-notes2": { title: "Notes", canvasType: "doc" }, "p-sheet1": { title: "Budget", canvasType: "sheet" } }, "Done.", "doc", null,
      { "duplicate-title create": 1, "off-aim explicit write": 1 }],
  ])("%s", async (_n, trace, known, text, aimedSurface, failure, counted) => {
    const o = await check(landedLoop({ text, trace }), ctx({ pageOf: pages(known), aimedSurface }));
    const a = o.verification!.analytical;
    if (failure) {
      expect(a.failed).toEqual([failure]);
      expect(o.verdicts).toContain(`⚠ verify: ${failure}`);
    } else expect(o.verdicts.filter((v) => v.startsWith("⚠ verify:"))).toEqual([]);
    expect(a.counted).toEqual(counted);
  });

  it("looks only at the last eight landings and not at all when analytical checks are off", async () => {
    const copy = entry("agent_tools_pack_duplicate_headless", 'Duplicated pack "Home" as "Home (copy)" (doc p-copy1)', { ref: "Home" });
    const appends = Array.from({ length: 8 }, (_, i) => entry("agent_tools_doc_append_headless", `Appended ${i}`, { markdown: "x" }));
    const known = pages({ "p-copy1": home });
    expect((await check(landedLoop({ text: "ok", trace: [copy, ...appends] }), ctx({ pageOf: known }))).verification!.analytical.failed).toEqual([]);
    expect((await check(landedLoop({ text: "ok", trace: [copy] }), ctx({ pageOf: known, analytical: false }))).verification!.analytical.failed).toEqual([]);
  });

  it.each([
    ["I set the body text to 18pt.", [18]],
    ["Titles now use a 40 px font.", [40]],
    ["Made 3 slides.", []],
  ] as const)("reads the font sizes claimed in %j", (text, want) => {
    expect(claimedFontSizes(text)).toEqual(want);
  });
});

describe("what a missed deliverable says", () => {
  const forget = (result: string, input: Record<string, unknown> = { file: "people" }) => entry("agent_tools_memory_forget_headed", result, input);
  it.each<[string, "foreground" | "background", Partial<LoopResult>, RunManifest["deliverables"], { verdicts?: string[]; receipts?: string[]; status?: string }, ReconcileContext["hostComplete"]?]>([
    ["a named document with nothing written", "foreground", { text: "Ok." }, [{ kind: "write", target: "named:Trip notes" }],
      { status: "failed", verdicts: ['⚠ Nothing was written to "Trip notes" — the run finished without producing any content to save. Try again, or paste the source into the doc first.', '⚠ not done — "Trip notes" was not created'] }],
    ["a named document whose content could not be saved", "foreground", { text: "Day 1: Lisbon. Day 2: Porto. Day 3: the Douro valley by train." }, [{ kind: "write", target: "named:Trip notes" }],
      { status: "failed", verdicts: ['⚠ "Trip notes" was not created — the generated content could not be saved to a doc.', '⚠ not done — "Trip notes" was not created'] },
      async () => "(agent_tools_pack_create_headless: the workspace is read-only)"],
    ["a new document in the background with enough text", "background", { text: "z".repeat(260) }, [{ kind: "write", target: "new" }],
      { status: "completed", receipts: ["— declared but not produced: write:new — needs your attention"] }],
    ["a new document in the background with little text", "background", { text: "short" }, [{ kind: "write", target: "new" }],
      { status: "completed", receipts: ["— declared but not produced: write:new"] }],
    ["a write delivered through services beyond the declared sends", "foreground", { text: "Posted it to the tracker.", trace: [entry("agent_tools_service_call_both", "201 Created", { service: "jira", method: "POST", path: "/rest/api/2/issue" })] },
      [{ kind: "write", target: "new" }], { status: "completed", receipts: [] }],
    ["a save to an address a service call already served", "foreground", { text: "Uploaded.", trace: [entry("agent_tools_service_call_both", "200 OK", { service: "wp", method: "PUT", path: "https://blog.example.com/wp-json/wp/v2/posts/7" })] },
      [{ kind: "save", target: "https://blog.example.com/wp-json/wp/v2/posts/7" }], { status: "completed", receipts: [] }],
    ["a save to a service that is not connected", "foreground", { text: "Could not save.", trace: [entry("agent_tools_service_list_services_both", "- github (GitHub)\n  NOT CONFIGURED. User needs to connect in Settings → Integrations.")] },
      [{ kind: "save", target: "github:notes.md" }], { status: "failed", verdicts: ["⚠ not done — github:notes.md was not saved (GitHub isn't connected — Settings → Integrations)"] }],
    ["a forget the answer claims but none ran", "foreground", { text: "I forgot the dentist appointment." }, [{ kind: "delete", target: "memory" }],
      { status: "failed", receipts: ["— nothing was forgotten — no forget ran; memory is unchanged"], verdicts: ["⚠ not done — the memory was not forgotten"] }],
    ["a forget that matched nothing", "background", { text: "Nothing to remove.", trace: [forget('no line in people matches "dentist" — nothing changed', { file: "people", match: "dentist" })] }, [{ kind: "delete", target: "memory" }],
      { status: "failed", receipts: ['— nothing to forget: people matching "dentist"'], verdicts: ["⚠ not done — the memory was not forgotten"] }],
    ["a forget that ran", "background", { text: "Removed it.", trace: [forget('Forgot from people: "dentist tuesday"')] }, [{ kind: "delete", target: "memory" }],
      { status: "completed", verdicts: [] }],
    ["a page rewritten in full twice", "foreground", { text: "Rewrote it.", trace: [entry("agent_tools_doc_write", "Replaced the page", { op: "replace", pageId: "p1", content: "a" }), entry("agent_tools_doc_write", "Replaced the page", { op: "replace", pageId: "p1", content: "b" })] },
      [{ kind: "write", target: "active" }], { verdicts: ["⚠ Report was rewritten in full 2 times during this run — only the last version is kept; check that nothing earlier was lost."] }],
    ["the open page declared but only a new page made", "foreground", { text: "Made it.", trace: [entry("agent_tools_pack_create_headless", 'Created doc "Draft" (doc p-draft1)', { title: "Draft", markdown: "x" })] },
      [{ kind: "write", target: "active" }], { verdicts: ['⚠ this run was to write the open page but only created new pages: "Draft"'] }],
  ])("%s", async (_n, lane, r, deliverables, want, hostComplete) => {
    const known = pages({ p1: { title: "Report", canvasType: "doc" }, "p-draft1": { title: "Draft", canvasType: "doc" } });
    const o = await check(landedLoop(r), ctx({ lane, manifest: manifest(...deliverables), pageOf: known, hostComplete: hostComplete ?? vi.fn(async () => "(no)") }));
    if (want.status) expect(o.status).toBe(want.status);
    if (want.verdicts) expect(o.verdicts).toEqual(want.verdicts);
    if (want.receipts) expect(o.receipts.filter((l) => l.startsWith("— "))).toEqual(want.receipts);
  });

  it.each<["foreground" | "background", RunManifest["deliverables"][number], LoopResult["stoppedReason"], boolean]>([
    ["foreground", { kind: "write", target: "new" }, "final", true],
    ["background", { kind: "write", target: "new" }, "final", false],
    ["foreground", { kind: "save", target: "report.pdf" }, "final", true],
    ["background", { kind: "save", target: "report.pdf" }, "final", false],
    ["background", { kind: "send", target: "bob@example.com" }, "final", true],
    ["foreground", { kind: "send", target: "bob@example.com" }, "final", false],
    ["background", { kind: "memory", target: "people" }, "final", true],
    ["background", { kind: "delete", target: "memory" }, "final", true],
    ["background", { kind: "send", target: "bob@example.com" }, "max_iterations", false],
    ["background", { kind: "delete", target: "memory" }, "budget_exceeded", false],
    ["foreground", { kind: "write", target: "new", condition: "when there is news" }, "final", false],
  ])("in the %s, a missed %j after %s blocks: %s", async (lane, d, stoppedReason, blocks) => {
    const o = await check(landedLoop({ text: "I forgot it as asked.", stoppedReason }), ctx({ lane, manifest: manifest(d) }));
    expect(o.error === "declared deliverable not produced").toBe(blocks);
  });
});

describe("a page made under a global surface's name", () => {
  it.each([
    ["Home", true],
    ["home (copy)", true],
    ["Home (2)", true],
    ["Home budget", false],
  ])("a new page titled %j is a copy of Home: %s", async (title, flagged) => {
    const r = landedLoop({ text: "Done.", trace: [entry("agent_tools_pack_create_headless", `Created doc "${title}" (doc p-made01)`, { title, markdown: "x" })] });
    const o = await check(r, ctx({ pageOf: pages({ "p-made01": { title, canvasType: "doc" } }), globalTitles: () => ["Home"] }));
    expect(o.verification!.analytical.failed).toEqual(flagged ? ['the run created a copy of the global surface "Home", which has exactly one instance'] : []);
  });
});
