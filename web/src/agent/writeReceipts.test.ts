// What an agent's writes leave for the run's receipt, through the real core's
// run journal: the content hashes and delta of each write, a landing filed on
// the run's ledger for a write that no landing records, and the receipt's
// "landed:" line for it.
import { createHash } from "node:crypto";
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import type { ChatMessage } from "../ai/types";
import { writeDocPage } from "../doc/ops";
import type { DocJson } from "../doc/format";
import { landedLines } from "../prompt/outcome";
import { ledgerLandingCount, livePage } from "../prompt/runChecks";
import { describeWrite, deltaText } from "../store/agentWrites";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { addPack, agentWritesOf, commitPack, generationOf, useWorkspaceStore } from "../store/workspaceStore";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { call, say, scriptedAdapter } from "../test/scriptedAdapter";
import { freshWorkspace } from "../test/workspace";
import { DocRun } from "./docRun";
import { EffectLedger, syntheticLandingsFiled } from "./effectLedger";
import type { DispatchAnswer, LoopToolHost } from "./loop/host";
import { runAgent } from "./loop/runAgent";
import { openRun } from "./runJournal";
import { installAgentRuntime } from "./runtime";
import { CommandRunStore, type RunStore } from "./runStore";
import { setRunStore } from "./runStore.test-support";

const p = (text: string) => ({ type: "paragraph", content: [{ type: "text", text }] });
const doc = (...content: unknown[]) => ({ type: "doc", content }) as DocJson;
const sha = (v: unknown) => createHash("sha256").update(JSON.stringify(v)).digest("hex");
const user = (content: string): ChatMessage[] => [{ role: "user", content }];

let shell: ConsoleShell;
let runs: RunStore;

/** A tool host whose tools answer by name. */
function host(answers: Record<string, () => DispatchAnswer>): LoopToolHost {
  const decl = (name: string) => ({ name, description: name, inputSchema: { type: "object", properties: {} } });
  return {
    menu: () => ({ hot: () => Object.keys(answers).map(decl), coldMenu: "", all: () => Object.keys(answers).map(decl), coldFamilyOf: () => null, load: () => ({ text: "" }), withheld: () => null }),
    dispatch: async (c) => answers[c.name]?.() ?? { text: `(unknown tool "${c.name}")`, ok: false },
  };
}

async function turn(runId: string, tools: Record<string, () => DispatchAnswer>, calls: string[]) {
  return runAgent(scriptedAdapter([...calls.map((name) => call({ name, input: {} })), say("done")]), user("tidy the deck"), {
    host: host(tools),
    journal: { runId, prompt: "tidy the deck" },
    sleep: async () => {},
    notify: () => {},
    random: () => 1,
  });
}

beforeAll(async () => {
  shell = await installConsoleShell();
  runs = new CommandRunStore();
  setRunStore(runs);
  installAgentRuntime();
}, 60_000);
afterAll(async () => {
  setRunStore(null);
  await shell?.remove();
});
beforeEach(() => {
  freshWorkspace();
  for (const k of ["info", "warn"] as const) vi.spyOn(console, k).mockImplementation(() => {});
});

describe("the delta of a write", () => {
  it.each([
    ["a block added to a document", doc(p("a")), doc(p("a"), p("b")), "1 block added"],
    ["blocks reordered", doc(p("a"), p("b")), doc(p("b"), p("a")), "content changed"],
    ["one block replaced", doc(p("a"), p("b")), doc(p("a"), p("c")), "1 block added, 1 removed"],
    ["two blocks removed", doc(p("a"), p("b"), p("c")), doc(p("a")), "2 blocks removed"],
    ["a slide added", { slides: [{ id: "1" }] }, { slides: [{ id: "1" }, { id: "2" }] }, "1 slide added"],
    ["a page without parts", { cells: { A1: 1 } }, { cells: { A1: 2 } }, "content changed"],
    ["a new page", undefined, doc(p("a")), "1 block added"],
    ["a blank page made a deck", doc({ type: "paragraph" }), { slides: [{ id: "1" }] }, "1 slide added"],
  ])("%s", (_, before, after, text) => {
    const d = describeWrite(before, after);
    expect(deltaText(d.delta)).toBe(`${text} (+${new TextEncoder().encode(JSON.stringify(after)).length - new TextEncoder().encode(JSON.stringify(before ?? null)).length} bytes)`.replace("+-", "−"));
    expect(d.before).toBe(sha(before ?? null));
    expect(d.after).toBe(sha(after));
  });
});

describe("an agent's write in a journaled run", () => {
  it("a write no landing records gets a committed landing on the run's ledger and a landed line with its hashes", async () => {
    const page = useWorkspaceStore.getState().currentPackId;
    commitPack(page, doc(p("kept")), "user-edit");
    const before = useWorkspaceStore.getState().packs[page]!.content;
    const after = doc(p("kept"), p("tidied"));
    const r = await turn("w1", { agent_tools_canvas_tidy_both: () => ({ text: `tidied ${commitPack(page, after, "agent-write", { runId: "w1" })}`, ok: true }) }, ["agent_tools_canvas_tidy_both"]);
    await syntheticLandingsFiled();

    const [w] = agentWritesOf("w1");
    expect(w).toMatchObject({ pageId: page, before: sha(before), after: sha(after), recorded: false, delta: { unit: "blocks", added: 1, removed: 0 } });
    const nodes = (await runs.getRun("w1"))!.nodes;
    expect(nodes).toHaveLength(1);
    expect(nodes[0]).toMatchObject({ kind: "landing", state: "committed", targetKind: "document", targetId: `pack:${page}` });
    expect(JSON.parse(nodes[0].receipt!)).toEqual({ synthetic: true, packId: page, before: sha(before), after: sha(after), delta: w.delta });
    expect(await ledgerLandingCount("w1", runs)).toBe(1);

    const title = useWorkspaceStore.getState().packs[page]!.title;
    expect(landedLines(r.landings ?? [], r.exports ?? [], livePage)).toEqual([
      `landed: write — ${deltaText(w.delta)} · sha256 ${sha(before).slice(0, 12)} → ${sha(after).slice(0, 12)} (doc ${title})`,
    ]);
  });

  it("several such writes to one page read as one landed line from the first content to the last", async () => {
    const page = useWorkspaceStore.getState().currentPackId;
    const first = useWorkspaceStore.getState().packs[page]!.content;
    const last = doc(p("one"), p("two"));
    const r = await turn(
      "w2",
      {
        agent_tools_canvas_tidy_both: () => ({ text: `step ${commitPack(page, doc(p("one")), "agent-write", { runId: "w2" })}`, ok: true }),
        agent_tools_canvas_polish_both: () => ({ text: `step ${commitPack(page, last, "agent-write", { runId: "w2" })}`, ok: true }),
      },
      ["agent_tools_canvas_tidy_both", "agent_tools_canvas_polish_both"],
    );
    await syntheticLandingsFiled();
    expect((await runs.getRun("w2"))!.nodes.map((n) => n.nodeId)).toEqual(["s1", "s2"]);
    const lines = landedLines(r.landings ?? [], r.exports ?? [], livePage);
    expect(lines).toHaveLength(1);
    expect(lines[0]).toContain(`sha256 ${sha(first).slice(0, 12)} → ${sha(last).slice(0, 12)}`);
  });

  it("a write a call of the turn already reports as landed adds no second line", async () => {
    const page = useWorkspaceStore.getState().currentPackId;
    const r = await turn(
      "w3",
      { agent_tools_doc_append_headless: () => ({ text: `Appended 1 block to doc ${page} (${commitPack(page, doc(p("x")), "agent-write", { runId: "w3" })})`, ok: true }) },
      ["agent_tools_doc_append_headless"],
    );
    const lines = landedLines(r.landings ?? [], r.exports ?? [], livePage);
    expect(lines).toHaveLength(1);
    expect(lines[0]).not.toContain("sha256");
  });

  it("a document write landed through the run's own landing keeps its hashes and files nothing more", async () => {
    const page = addPack("doc");
    const ws = activeWorkspaceId()!;
    expect(ws).toBeTruthy();
    await openRun("w4", { pageId: page });
    const run = new DocRun({ runId: "w4", ledger: new EffectLedger("w4"), boundPageId: page });
    run.noteRead(page, generationOf(page));
    const ctx = await run.forWrite(page);
    if ("refused" in ctx) throw new Error(ctx.refused);
    const before = useWorkspaceStore.getState().packs[page]!.content;
    const res = writeDocPage({ id: page, title: "Plan", content: before as DocJson }, doc(p("written")), { tool: "doc_write", op: "append", whole: false }, ctx);
    expect(res.landed).toBe(true);
    await run.settled();
    await syntheticLandingsFiled();
    const [w] = agentWritesOf("w4");
    expect(w).toMatchObject({ recorded: true, before: sha(before), after: sha(useWorkspaceStore.getState().packs[page]!.content) });
    expect((await runs.getRun("w4"))!.nodes.map((n) => n.nodeId)).toEqual(["n1"]);
  });

  it("a page landed through the run's context that never records its landing gets a synthetic one", async () => {
    const page = addPack("slides");
    await openRun("w5", { pageId: page });
    const run = new DocRun({ runId: "w5", ledger: new EffectLedger("w5"), boundPageId: page });
    const ctx = await run.forWrite(page);
    if ("refused" in ctx) throw new Error(ctx.refused);
    const before = useWorkspaceStore.getState().packs[page]!.content;
    const deck = { slides: [{ id: "s-1", layout: "title", heading: "Harbour", blocks: [] }] };
    expect(ctx.land(page, deck, { parent: "none", created: true })).toBe("landed");
    await syntheticLandingsFiled();
    expect(agentWritesOf("w5")).toMatchObject([{ recorded: false, before: sha(before), after: sha(deck), delta: { unit: "slides", added: 1 } }]);
    const synthetic = (await runs.getRun("w5"))!.nodes.filter((n) => n.state === "committed");
    expect(synthetic.map((n) => [n.nodeId, JSON.parse(n.receipt!).synthetic])).toEqual([["s1", true]]);
  });

  it("a write of a run that has no record keeps its hashes and files no landing", async () => {
    const page = useWorkspaceStore.getState().currentPackId;
    expect(commitPack(page, doc(p("y")), "agent-write", { runId: "never-opened" })).toBe("landed");
    await syntheticLandingsFiled();
    expect(agentWritesOf("never-opened")).toHaveLength(1);
    expect(await runs.getRun("never-opened")).toBeNull();
  });
});
