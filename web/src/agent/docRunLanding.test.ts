// A document write of an agent run landing through the real core: the
// effect-stamped commit into the packs store, the read-back of its index of
// effects, and a retried write that finds its first attempt in the page.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { packEffectLookup } from "../commands/packs";
import { writeDocPage } from "../doc/ops";
import type { DocJson } from "../doc/format";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { freshWorkspace } from "../test/workspace";
import { commandBackend, type PacksBackend } from "../store/pageRecords";
import { PageStore } from "../store/pageStore";
import { _resetPageStoreForTests } from "../store/sharedPageStore.test-support";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { commitPack, generationOf, useWorkspaceStore } from "../store/workspaceStore";
import { admit, type Admission } from "./admission";
import { DocRun } from "./docRun";
import { EffectLedger } from "./effectLedger";
import { holdLandingsAfterUpsert, landingsHeldAfterUpsert } from "./landing";
import { CommandLeaseStore } from "./leases";
import { setLeaseStore } from "./leases.test-support";
import { openRun } from "./runJournal";
import { CommandRunStore, type RunStore } from "./runStore";
import { setRunStore } from "./runStore.test-support";

const p = (text: string) => ({ type: "paragraph", content: [{ type: "text", text }] });
const doc = (...content: unknown[]) => ({ type: "doc", content }) as DocJson;
const opts = { tool: "doc_write", op: "append", whole: false };

let shell: ConsoleShell;
let pages: PageStore;
let runs: RunStore;
let ws: string;
let page: string;

const target = () => ({ id: page, title: "Plan", content: useWorkspaceStore.getState().packs[page]!.content });
const storedText = () => JSON.stringify(pages.get(ws, page)!.content);
const landingOf = async (runId: string) => (await runs.getRun(runId))!.nodes.find((n) => n.kind === "landing")!;

async function write(runId: string, text: string, meta: Parameters<typeof openRun>[1] = {}): Promise<{ run: DocRun; admission: Admission }> {
  await openRun(runId, { pageId: page, ...meta });
  const a = await admit({ runId, door: "prompt", targets: [{ wsId: ws, packId: page }] });
  if (a.status !== "admitted") throw new Error(a.reason);
  const run = new DocRun({ runId, ledger: new EffectLedger(runId), admission: a.admission, boundPageId: page });
  run.noteRead(page, generationOf(page));
  const ctx = await run.forWrite(page);
  if ("refused" in ctx) throw new Error(ctx.refused);
  const r = writeDocPage(target(), doc(p("kept"), p(text)), opts, ctx);
  if (!r.landed) throw new Error(r.refusal);
  return { run, admission: a.admission };
}

async function until(f: () => boolean | Promise<boolean>): Promise<void> {
  for (let i = 0; i < 200; i++) {
    if (await f()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error("timed out");
}

beforeAll(async () => {
  shell = await installConsoleShell();
  runs = new CommandRunStore();
  setRunStore(runs);
  setLeaseStore(new CommandLeaseStore());
  pages = new PageStore(commandBackend, "desktop");
  await pages.hydrate();
  _resetPageStoreForTests(pages);
  freshWorkspace();
  ws = activeWorkspaceId()!;
  page = useWorkspaceStore.getState().currentPackId;
  commitPack(page, doc(p("kept")), "user-edit");
  const live = useWorkspaceStore.getState().packs[page]!;
  const stored = await pages.replaceWorkspace(
    ws,
    { title: "W", canvasType: "doc", itemOrder: [page], contextFiles: [], files: [], saveSeq: 1, savedAt: 1, updatedAt: 1, schemaVersion: 6, currentPackId: page },
    [{ packId: page, value: { canvasType: "doc", title: live.title, updatedAt: 1, saveSeq: 1, content: live } }],
  );
  expect(stored.status).toBe("stored");
}, 60_000);
afterAll(async () => {
  _resetPageStoreForTests(null);
  setRunStore(null);
  setLeaseStore(null);
  await shell?.remove();
});

describe("a document write of an agent run on the packs route", () => {
  it("commits into the packs store under the run's effect and lease, then reads the effect back before the node is committed", async () => {
    const { run, admission } = await write("r1", "added");
    await run.settled();
    await admission.releaseAll();
    const node = await landingOf("r1");
    expect(node).toMatchObject({ state: "committed", receipt: "landed: read-back holds the key", attemptCount: 1 });
    expect(storedText()).toContain("added");
    const rows = await packEffectLookup(ws, page, "r1", node.opId!);
    expect(rows.map((r) => r.effect_id)).toEqual([node.effectKey]);
    expect(node.observedRevision).toBe(pages.get(ws, page)!.revision);
  });

  // The page's own save of the agent's write reaches the core before the
  // landing's commit, which then meets a row its own window moved; the two
  // answers come back in either order.
  it.each([
    ["the save answers first", "save"],
    ["the commit's conflict answers first", "commit"],
  ] as const)("lands a write once when the page's own save of it reaches the core first (%s), keeping what was typed after it", async (_, first) => {
    let saved!: () => void;
    const stored = new Promise<void>((r) => (saved = r));
    let commitSent!: () => void;
    const sent = new Promise<void>((r) => (commitSent = r));
    let commitAnswered!: () => void;
    const answered = new Promise<void>((r) => (commitAnswered = r));
    // Only the first save and the first commit take part in the race.
    let saveRaces = true;
    let commitRaces = true;
    const backend: PacksBackend = {
      ...commandBackend,
      envelope: async (req) => {
        const races = saveRaces;
        saveRaces = false;
        const out = await commandBackend.envelope(req);
        if (races) {
          saved();
          await (first === "save" ? sent : answered);
        }
        return out;
      },
      commit: async (req) => {
        if (!commitRaces) return commandBackend.commit(req);
        commitRaces = false;
        commitSent();
        await stored;
        const out = await commandBackend.commit(req);
        setTimeout(commitAnswered, 50);
        return out;
      },
    };
    const racy = new PageStore(backend, "desktop");
    await racy.hydrate();
    _resetPageStoreForTests(racy);
    const runId = `r-${first}`;
    try {
      const { run, admission } = await write(runId, `raced ${first}`);
      const live = useWorkspaceStore.getState().packs[page]!;
      const body = live.content as { content: unknown[] };
      const save = racy.put(ws, page, {
        canvasType: "doc",
        title: live.title,
        updatedAt: 2,
        saveSeq: racy.get(ws, page)!.saveSeq + 1,
        content: { ...live, content: { ...body, content: [...body.content, p(`typed after ${first}`)] } },
        lease: run.leaseOf(page),
      });
      await run.settled();
      expect(await save).toEqual({ status: "stored" });
      await admission.releaseAll();
      const node = await landingOf(runId);
      expect(node).toMatchObject({ state: "committed", receipt: "landed: read-back holds the key", attemptCount: 1 });
      const rows = await packEffectLookup(ws, page, runId, node.opId!);
      expect(rows.map((r) => r.effect_id)).toEqual([node.effectKey]);
      expect(racy.conflicted(ws, page)).toBe(false);
      const text = JSON.stringify(racy.get(ws, page)!.content);
      expect(text.split(`raced ${first}`)).toHaveLength(2);
      expect(text).toContain(`typed after ${first}`);
    } finally {
      _resetPageStoreForTests(pages);
      await pages.hydrate();
    }
  });

  it("records a retried write once when its first attempt stopped between the commit and the read-back", async () => {
    holdLandingsAfterUpsert();
    const first = await write("r2", "second");
    void first.run.settled();
    await until(() => landingsHeldAfterUpsert() === 1);
    const cut = await landingOf("r2");
    expect(cut.state).toBe("committing");
    expect(storedText()).toContain("second");
    // The app that held the page is gone; its lease goes with it.
    await first.admission.releaseAll();

    // The retry of that write: same slot, same effect key; the store already holds it.
    const retry = await write("r3", "second", { relationKind: "retry", relationRunId: "r2", relationNodeId: cut.nodeId, ownerRunId: "r2" });
    await retry.run.settled();
    const node = await landingOf("r2");
    expect(node).toMatchObject({ state: "committed", receipt: "recovered: the target holds the key", attemptCount: 1 });
    expect((await runs.getRun("r3"))!.nodes.filter((n) => n.kind === "landing")).toEqual([]);
    const rows = await packEffectLookup(ws, page, "r2", cut.opId!);
    expect(rows.map((r) => r.effect_id)).toEqual([cut.effectKey]);
    expect(landingsHeldAfterUpsert()).toBe(1);
  });
});
