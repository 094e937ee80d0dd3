/// <reference types="node" />
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { CommandRunStore } from "../agent/runStore";
import { setRunStore } from "../agent/runStore.test-support";
import { finishRun, journalToolInput, noteRunActuals, openRun } from "../agent/runJournal";
import { defaultRunToolsEnv, docRunGet, docRunsList, runsReceipts, type RunToolsEnv } from "./runTools";

let shell: ConsoleShell;
const store = new CommandRunStore();
const env: RunToolsEnv = { ...defaultRunToolsEnv, store: () => store, titleOf: (id) => (id === "pack-a" ? "Trip plan" : null) };
const bound = { binding: { pageId: "pack-a" } };

const verification = {
  analytical: { checks: 3, failed: ["a sheet has formula errors"], durable: "present", counted: { "whole-page rewrite": 2 } },
  visual: { verdict: "visual-pass", detail: "looked fine" },
  context: {
    trace: [
      { tool: "agent_tools_doc_read_full_document_both", keys: ["title"] },
      { tool: "agent_tools_doc_edit_document_both", keys: ["title", "edits"] },
    ],
    traceTotal: 5,
    aimedSurface: "doc",
    wroteSurfaces: ["doc", "sheet"],
    binding: "bound",
  },
};

beforeAll(async () => {
  vi.spyOn(console, "warn").mockImplementation(() => {});
  shell = await installConsoleShell();
  setRunStore(store);
  let t = Date.parse("2026-12-01T10:00:00Z");
  const clock = () => (t += 1000);
  // r1: a finished run on the document with one landing and one stored call.
  await openRun("r1", { pageId: "pack-a", surface: "foreground", trigger: "prompt", prompt: "tidy the packing list" }, clock);
  const node = await store.prepareNode({
    runId: "r1", nodeId: "n1", packId: "pack-a", ownerRunId: "r1", opId: null, opPathPrefix: "", planVersion: "v1", kind: "landing",
    targetKind: "document", targetId: "pack:pack-a", baseRevision: 1, remoteOpId: null, contentJson: '{"t":1}', contentSchemaVersion: 1,
  });
  const attempt = await store.committingNode({ runId: "r1", nodeId: "n1", byRunId: "r1", toolCallId: "c1", kind: "doc-write.write", inputHash: null, inputSchemaVersion: null });
  await store.committedNode({ runId: "r1", nodeId: "n1", attemptNo: attempt, receipt: "Edited 3 blocks of Trip plan", observedRevision: 2, resultHash: null, resultSchemaVersion: null });
  await journalToolInput("r1", { name: "agent_tools_doc_edit_document_both", input: { title: "Trip plan" } });
  await store.putOutput({ packId: "pack-a", runId: "r1", seq: 1, outputKind: "result", nodeId: node.nodeId, attemptNo: null, toolCallId: "c1", name: "agent_tools_doc_edit_document_both", schemaVersion: 1, content: "Edited 3 blocks of Trip plan" });
  // A second call whose result never came back (the run was cut before it).
  await journalToolInput("r1", { name: "agent_tools_doc_read_full_document_both", input: {} });
  noteRunActuals("r1", { tokensIn: 1200, tokensOut: 300, cacheRead: 800, cacheWrite: 100, rounds: 3, attempts: 1, elapsedMs: 4200 });
  await finishRun("r1", { status: "completed", stoppedReason: "final", receipt: "Tidied the list.\n— landed", verification });
  // r2: a failed answer to r1 on the same document; r3: elsewhere.
  await openRun("r2", { pageId: "pack-a", surface: "foreground", relationKind: "answer", relationRunId: "r1", trigger: "prompt" }, clock);
  // r2 rewrote r1's step with a newer plan version of the same slot.
  await store.prepareNode({
    runId: "r2", nodeId: "n1", packId: "pack-a", ownerRunId: "r1", opId: "w1", opPathPrefix: "", planVersion: "v2", kind: "landing",
    targetKind: "document", targetId: "pack:pack-a", baseRevision: 2, remoteOpId: null, contentJson: '{"t":2}', contentSchemaVersion: 1,
  });
  const again = await store.committingNode({ runId: "r2", nodeId: "n1", byRunId: "r2", toolCallId: "c2", kind: "doc-write.write", inputHash: null, inputSchemaVersion: null });
  await store.committedNode({ runId: "r2", nodeId: "n1", attemptNo: again, receipt: "Edited 1 block of Trip plan", observedRevision: 3, resultHash: null, resultSchemaVersion: null });
  await finishRun("r2", { status: "failed", error: "tool_error", stoppedReason: "budget_time", receipt: "(stopped: budget_time)" });
  await openRun("r3", { pageId: "pack-b", surface: "background", agentId: "ag1", trigger: "schedule_fire" }, clock);
  await finishRun("r3", { status: "completed", stoppedReason: "final", receipt: "x".repeat(300) });
}, 60_000);
afterAll(async () => {
  setRunStore(null);
  await shell?.remove();
});

describe("the run receipts", () => {
  it("lists the journal's runs, filtered by status and by having a verification", async () => {
    const all = JSON.parse(await runsReceipts({}, env));
    expect(all.count).toBe(3);
    const r3 = all.runs.find((r: { runId: string }) => r.runId === "r3");
    expect(r3).toMatchObject({ status: "completed", agentId: "ag1", surface: "background", stoppedReason: "final" });
    expect(r3.receiptHead).toBe("x".repeat(240));
    expect(JSON.parse(await runsReceipts({ status: "failed" }, env)).runs.map((r: { runId: string }) => r.runId)).toEqual(["r2"]);
    expect(JSON.parse(await runsReceipts({ verifiedOnly: true }, env)).runs.map((r: { runId: string }) => r.runId)).toEqual(["r1"]);
  });

  it("tells one run's story", async () => {
    const got = JSON.parse(await runsReceipts({ runId: "r1" }, env));
    expect(got.count).toBe(1);
    expect(got.story.split("\n")).toEqual([
      'run r1 (foreground, doc): "tidy the packing list"',
      "  called: agent_tools_doc_read_full_document_both(title) → agent_tools_doc_edit_document_both(title, edits) (+3 earlier)",
      "  aim doc · wrote doc+sheet · binding bound",
      "  ⚠ a sheet has formula errors",
      "  ~ counted whole-page rewrite×2",
      "  visual visual-pass: looked fine",
      "  durable present · 3 checks · 1 failed",
      "  status completed (final)",
    ]);
  });

  it("answers an unknown run with an error", async () => {
    expect(JSON.parse(await runsReceipts({ runId: "nope" }, env))).toEqual({ count: 0, error: "no run nope in the journal" });
  });
});

describe("the runs of the bound document", () => {
  it("lists them newest first with relation, trigger and cost", async () => {
    const lines = (await docRunsList({}, bound, env)).split("\n");
    expect(lines[0]).toBe('2 run(s) on "Trip plan" (newest first):');
    expect(lines[1]).toMatch(/^- r2 · failed \(tool_error\) · answer to r1 · via prompt · \d{4}-\d\d-\d\dT[\d:.]+Z$/);
    expect(lines[2]).toMatch(/^- r1 · completed · new · via prompt · \d{4}-\d\d-\d\dT[\d:.]+Z · 1200 in \/ 300 out · 3 rounds · 4s$/);
  });

  it.each([
    [{}, {}, "(agent_tools_doc_runs_list_both: this run is not bound to a document.)"],
    [{ since: "yesterday" }, bound, '(agent_tools_doc_runs_list_both: "since" is not an ISO instant.)'],
    [{ status: "cancelled" }, bound, 'No recorded runs on "Trip plan" with status cancelled.'],
    [{ since: "2030-01-01T00:00:00Z" }, bound, 'No recorded runs on "Trip plan" since 2030-01-01T00:00:00Z.'],
  ])("%j → %s", async (input, rt, want) => {
    expect(await docRunsList(input, rt, env)).toBe(want);
  });

  it("shows one run's steps and its verified tool calls", async () => {
    const lines = (await docRunGet({ run_id: "r1" }, bound, env)).split("\n");
    expect(lines[0]).toMatch(/^Run r1 · completed · new · via prompt · started 2026-12-01T10:00:\d\d\.\d{3}Z, ended \d{4}-/);
    expect(lines[1]).toBe("cost: 1200 input tokens (cache read 800, cache write 100) · 300 output · 3 rounds · 1 attempts · 4s");
    expect(lines[2]).toBe("steps:");
    expect(lines[3]).toBe("- n1 · op w1 · superseded (by v2; was committed) · attempts 1 · Edited 3 blocks of Trip plan");
    expect(lines.slice(4)).toEqual([
      "tool calls: 1/2 results verified",
      "- #1 agent_tools_doc_edit_document_both · verified · 28 chars: Edited 3 blocks of Trip plan",
      "- #2 agent_tools_doc_read_full_document_both · interrupted · 0 chars: ",
    ]);
    // The newest committed version of the slot is not shown as superseded.
    expect((await docRunGet({ run_id: "r2" }, bound, env)).split("\n")[3]).toBe("- n1 · op w1 · committed · attempts 1 · Edited 1 block of Trip plan");
  });

  it("refuses a run that did not touch the document", async () => {
    expect(await docRunGet({ run_id: "r3" }, bound, env)).toBe('(agent_tools_doc_run_get_both: run r3 did not touch "Trip plan".)');
  });
});
