import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MemoryLeaseStore } from "./leases";
import { setLeaseStore } from "./leases.test-support";
import { MirrorRunStore, type RunStore } from "./runStore";
import { setRunStore } from "./runStore.test-support";
import { openRun } from "./runJournal";
import { driveResearchRun, replyText, resumeResearchRun, takeOverPage, type DriverPages, type DriveOptions, type SectionWriter } from "./researchDriver";
import { _resetDriversForTests } from "./researchDriver.test-support";
import type { LandingAdapter } from "./landing";
import { useHolds } from "./holds";
import { installAgentRuntime } from "./runtime";
import { useBehaviorSettings } from "./behavior";
import { commitPack } from "../store/workspaceStore";
import { freshWorkspace } from "../test/workspace";
import { installConsoleShell } from "../test/consoleInvoke";
import { CommandRunStore } from "./runStore";
import { CommandLeaseStore } from "./leases";
import { packLeasesHeld } from "../commands/packs";

// Pages in memory, each with the effects that landed on it.
function memoryPages() {
  const pages = new Map<string, { canvasType: string; title: string; text: string; effects: Map<string, { k: string; v: string }> }>();
  pages.set("origin", { canvasType: "doc", title: "Notes", text: "", effects: new Map() });
  let n = 0;
  const adapter = (packId: string, write: (content: { markdown?: string; title?: string }) => void): LandingAdapter => ({
    kind: "doc-write",
    async upsert(stamp, content) {
      const page = pages.get(packId)!;
      if (page.effects.get(`${stamp.o}/${stamp.p}`)?.k !== stamp.k) write(content as { markdown?: string });
      page.effects.set(`${stamp.o}/${stamp.p}`, { k: stamp.k, v: stamp.v });
      return { ok: true, targetRevision: page.effects.size };
    },
    async inspect(slot) {
      const hit = pages.get(packId)?.effects.get(`${slot.ownerRunId}/${slot.opId}`);
      return hit ? { kind: "present_exact", effectKey: hit.k, planVersion: hit.v, targetRevision: 1 } : { kind: "absent" };
    },
    async durable() {
      return { durable: true };
    },
  });
  const api: DriverPages = {
    canvasTypeOf: (id) => pages.get(id)?.canvasType ?? null,
    async create(id, title, canvasType) {
      if (!pages.has(id)) pages.set(id, { canvasType, title, text: "", effects: new Map() });
      leases.pages.set(id, "ws1");
      return pages.get(id)!.title;
    },
    snapshot: (id) => ({ title: pages.get(id)?.title }),
    newPageId: () => `made-${++n}`,
    createAdapter: ({ packId, title }) => adapter(packId, () => (pages.get(packId)!.text = `# ${title}\n`)),
    sectionAdapter: (packId) => adapter(packId, (c) => (pages.get(packId)!.text += `${c.markdown}\n`)),
  };
  return { pages, api };
}

let store: RunStore;
let leases: MemoryLeaseStore;
let mem: ReturnType<typeof memoryPages>;

beforeEach(async () => {
  _resetDriversForTests();
  store = new MirrorRunStore();
  setRunStore(store);
  leases = new MemoryLeaseStore();
  leases.pages.set("origin", "ws1");
  setLeaseStore(leases);
  mem = memoryPages();
  await openRun("r1", { pageId: "origin" });
});
afterEach(() => {
  vi.useRealTimers();
  setRunStore(null);
  setLeaseStore(null);
});

const writer: SectionWriter = async ({ section, onDispatched }) => {
  onDispatched();
  return { markdown: `About ${section}.`, sources: [{ url: "https://example.org/a", title: "A" }], usage: { inputTokens: 10 } };
};
const options = (o: Partial<DriveOptions> = {}): DriveOptions => ({
  runId: "r1",
  wsId: "ws1",
  origin: { wsId: "ws1", packId: "origin" },
  door: "prompt",
  manifest: { deliverables: [{ kind: "write", intent: "research", target: "named:Tea", sections: ["Green", "Black"] }] },
  fallbackTitle: "tea",
  writer,
  pages: mem.api,
  sleep: async () => undefined,
  ...o,
});

describe("research-run driver", () => {
  it("creates the page and lands two sections: completed, pass", async () => {
    const out = await driveResearchRun(options());
    expect(out).toEqual({ status: "completed", terminal: "completed", verdict: "pass", pageId: "made-1", title: "Tea" });
    expect(replyText(out)).toBe('Researched "Tea" — completed (pass).');
    expect(mem.pages.get("made-1")!.text).toBe("# Tea\n## Green\n\nAbout Green.\n## Black\n\nAbout Black.\n");
    const snap = (await store.getRun("r1"))!;
    expect(snap.run.status).toBe("completed");
    expect(snap.nodes.map((n) => `${n.nodeId}:${n.state}`)).toEqual(["w-create:committed", "rs-1:committed", "rs-2:committed"]);
    expect([...leases.rows.values()].every((r) => r.run_id === null)).toBe(true);
    expect(useHolds.getState().holds).toEqual({});
  });

  it("records a transport cut as a failed attempt and retries the section", async () => {
    let calls = 0;
    const flaky: SectionWriter = async (o) => {
      calls += 1;
      if (calls === 1) throw new Error("connection reset");
      return writer(o);
    };
    const out = await driveResearchRun(options({ writer: flaky }));
    expect(out).toMatchObject({ status: "completed", verdict: "pass" });
    const outputs = (await store.getRun("r1"))!.outputs.filter((o) => o.outputKind === "attempt_failed");
    expect(outputs.map((o) => o.nodeId)).toEqual(["rs-1"]);
    expect(calls).toBe(3);
  });

  it("interrupts a run whose step makes no progress three times, and it stays resumable", async () => {
    const down: SectionWriter = async () => {
      throw new Error("connection reset");
    };
    const out = await driveResearchRun(options({ writer: down }));
    expect(out).toEqual({ status: "interrupted", reason: "stalled", resumable: true });
    expect(replyText(out)).toBe("The research run was interrupted (stalled); continue re-admits it.");
    expect((await store.getRun("r1"))!.run).toMatchObject({ status: "interrupted", errorClass: "stalled: rs-1 (no row)" });
  });

  it("blocks a section whose read-back keeps failing and closes the run with gaps", async () => {
    const down = { kind: "unavailable" as const, error: "index down" };
    const pages = { ...mem.api, sectionAdapter: (id: string) => ({ ...mem.api.sectionAdapter(id), inspect: async () => down }) };
    const out = await driveResearchRun(options({ pages }));
    expect(out).toMatchObject({ status: "completed", terminal: "completed_with_gaps", verdict: "unknown" });
    const nodes = (await store.getRun("r1"))!.nodes;
    expect(nodes.map((n) => `${n.nodeId}:${n.state}:${n.errorClass}`)).toEqual([
      "w-create:committed:null", "rs-1:blocked:readback_unavailable", "rs-2:blocked:readback_unavailable",
    ]);
  });

  it("parks on a budget stop in the prompt door and resumes after the answer", async () => {
    const out = await driveResearchRun(options({ caps: { maxModelCalls: 1 } }));
    expect(out).toEqual({ status: "parked", askId: "ask-budget-r1", blocked: 1 });
    expect(replyText(out)).toBe("The research run is parked on ask-budget-r1 (1 section(s) waiting on the budget); the answer resumes it.");
    expect((await store.runByAsk("ask-budget-r1"))!.runId).toBe("r1");
    expect([...leases.rows.values()].every((r) => r.run_id === null)).toBe(true);
    const resumed = await resumeResearchRun("r1", { caps: {} });
    expect(resumed).toMatchObject({ status: "completed", verdict: "pass" });
    expect(mem.pages.get("made-1")!.text).toContain("About Black.");
  });

  it("refuses a second entry while the run is live", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    let entered = false;
    const slow: SectionWriter = async (o) => {
      entered = true;
      await gate;
      return writer(o);
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const first = driveResearchRun(options({ writer: slow }));
    await vi.waitFor(() => expect(entered).toBe(true));
    expect(await driveResearchRun(options())).toEqual({ status: "skipped", reason: "already_live" });
    release();
    expect(await first).toMatchObject({ status: "completed" });
    warn.mockRestore();
  });

  it("stops at the boundary when the human takes over a held page and releases its leases", async () => {
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    let entered = false;
    const slow: SectionWriter = async (o) => {
      entered = true;
      await gate;
      return writer(o);
    };
    const pending = driveResearchRun(options({ writer: slow }));
    await vi.waitFor(() => expect(entered).toBe(true));
    expect(useHolds.getState().holds["made-1"]).toEqual({ runId: "r1", stopping: false });
    await takeOverPage("made-1");
    expect(useHolds.getState().holds["made-1"]!.stopping).toBe(true);
    release();
    expect(await pending).toEqual({ status: "cancelled", resumable: true });
    expect((await store.getRun("r1"))!.run).toMatchObject({ status: "cancelled", errorClass: "take-over: the human edits the page" });
    expect([...leases.rows.values()].every((r) => r.run_id === null)).toBe(true);
    expect(useHolds.getState().holds).toEqual({});
  });

  it("skips a background run whose page another run holds", async () => {
    await leases.acquire({ ws_id: "ws1", pack_id: "origin", run_id: "other", instance_id: "i", ttl_ms: 360_000, now_ms: Date.now() });
    const out = await driveResearchRun(options({ door: "background" }));
    expect(out).toEqual({ status: "skipped", reason: "lease_held", target: "pack:origin" });
    expect(replyText(out)).toBe("The research run was skipped: lease_held on pack:origin.");
    expect((await store.getRun("r1"))!.run).toMatchObject({ status: "skipped", errorClass: "lease_held" });
  });

  it.each([
    ["the research switch turns off", "the switch turned OFF", () => useBehaviorSettings.setState({ researchRunLoop: false })],
    ["the user edits the held page", "take-over: the human edits the page", () => commitPack("made-1", { type: "doc", content: [] }, "user-edit")],
  ])("takes over every driving run when %s", async (_name, reason, act) => {
    freshWorkspace();
    installAgentRuntime();
    useBehaviorSettings.setState({ researchRunLoop: true });
    let release!: () => void;
    const gate = new Promise<void>((r) => (release = r));
    let entered = false;
    const slow: SectionWriter = async (o) => {
      entered = true;
      await gate;
      return writer(o);
    };
    // The held page exists in the open workspace, so a user edit can reach it.
    const pages = { ...mem.api, newPageId: () => "made-1" };
    const { addPack } = await import("../store/workspaceStore");
    addPack("doc", undefined, "made-1");
    const pending = driveResearchRun(options({ writer: slow, pages }));
    await vi.waitFor(() => expect(entered).toBe(true));
    act();
    await vi.waitFor(() => expect(useHolds.getState().holds["made-1"]?.stopping).toBe(true));
    release();
    expect(await pending).toEqual({ status: "cancelled", resumable: true });
    expect((await store.getRun("r1"))!.run).toMatchObject({ status: "cancelled", errorClass: reason });
    useBehaviorSettings.setState({ researchRunLoop: true });
  });
});

describe("research-run driver through the real core", () => {
  it("records the run and holds and lets go of the leases in the core's tables", async () => {
    const shell = await installConsoleShell();
    try {
      _resetDriversForTests();
      const runs = new CommandRunStore();
      setRunStore(runs);
      setLeaseStore(new CommandLeaseStore());
      await openRun("core-run", { pageId: "origin" });
      const out = await driveResearchRun(options({ runId: "core-run" }));
      expect(out).toMatchObject({ status: "completed", terminal: "completed", verdict: "pass" });
      const snap = (await runs.getRun("core-run"))!;
      expect(snap.run.status).toBe("completed");
      expect(snap.nodes.map((n) => `${n.nodeId}:${n.state}:${n.receipt}`)).toEqual([
        "w-create:committed:landed: read-back holds the key",
        "rs-1:committed:landed: read-back holds the key",
        "rs-2:committed:landed: read-back holds the key",
      ]);
      expect(snap.outputs.map((o) => o.outputKind).sort()).toEqual([
        "attempt_dispatched", "attempt_dispatched", "attempt_reserved", "attempt_reserved", "create_resolution", "plan",
      ]);
      expect(await packLeasesHeld("ws1")).toEqual([]);
    } finally {
      await shell.remove();
    }
  }, 60_000);
});
