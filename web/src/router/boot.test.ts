import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { appendAudit, readAudit } from "../core/activity";
import { useToast } from "../core/toast";
import { lookupTool } from "../agent/tools/registry";
import { registerToolTable } from "../agent/tools/registry";
import type { BootEmbeddings, Embedder } from "../ai/embeddings";
import { bootRouter, DEGRADED_KEY, FAILED_TEXT, ingestTools, RESTORED_TEXT, type BootDeps } from "./boot";
import { Kernel } from "./kernel";
import { dispatchByActionId, registerAction, routerKernel, setupRouterKernel } from "./lane";
import { resetRouter } from "./lane.test-support";
import { CORRECTIONS_KEY } from "./settings";
import { AUDIT_LIST, CORRECTION_TOOL, quorinToolTable, recordRouteCorrection, restoreCorrections } from "./tools";

const fakeModel = { dimension: 8, embed: async () => new Float32Array(8).fill(0.1), embedBatch: async (t: string[]) => t.map(() => new Float32Array(8).fill(0.1)) } as unknown as Embedder;

function deps(resolveEmbeddings: () => Promise<BootEmbeddings>, setup?: BootDeps["setup"]): BootDeps {
  return { resolveEmbeddings, setup: setup ?? ((o) => setupRouterKernel(o)) };
}

describe("router boot", () => {
  let info: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    vi.useFakeTimers();
    resetRouter();
    localStorage.clear();
    delete document.body.dataset.quorinReady;
    info = vi.spyOn(console, "info").mockImplementation(() => undefined);
  });
  afterEach(() => {
    vi.useRealTimers();
    vi.restoreAllMocks();
  });

  it("logs the pending stage every 5 s and starts on the hash embedder past the grace", async () => {
    let answer: (v: BootEmbeddings) => void = () => undefined;
    const booting = bootRouter(deps(() => new Promise((r) => (answer = r))));
    await vi.advanceTimersByTimeAsync(3499);
    expect(document.body.dataset.quorinReady).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(await booting).toBe("ready");
    expect(document.body.dataset.quorinReady).toBe("true");
    expect(localStorage.getItem(DEGRADED_KEY)).toBe("1");
    expect(info.mock.calls.map((c) => String(c[0])).find((l) => l.startsWith("[quorin] boot ready"))).toMatch(/^\[quorin\] boot ready in \d+ms \(hash-degraded embeddings\)$/);
    // The model answers later: the index moves to it and the flag clears.
    answer({ embeddings: fakeModel as never, degraded: false });
    await vi.advanceTimersByTimeAsync(0);
    await vi.waitFor(() => expect(localStorage.getItem(DEGRADED_KEY)).toBeNull());
    expect(useToast.getState().message).toBe(RESTORED_TEXT);
    expect(routerKernel()!.embedderMode).toBe("semantic");
  });

  it("repeats the pending line while the kernel is being built", async () => {
    let finish: () => void = () => undefined;
    const booting = bootRouter(deps(async () => ({ embeddings: null, degraded: false }), async (o) => {
      await new Promise<void>((r) => (finish = r));
      return setupRouterKernel(o);
    }));
    await vi.advanceTimersByTimeAsync(10000);
    const pending = info.mock.calls.map((c) => String(c[0])).filter((l) => l.startsWith("[quorin] boot still pending"));
    expect(pending).toEqual(["[quorin] boot still pending after 5s — stage=kernel", "[quorin] boot still pending after 10s — stage=kernel"]);
    finish();
    expect(await booting).toBe("ready");
    expect(info.mock.calls.map((c) => String(c[0]))).toContainEqual(expect.stringMatching(/\(hash embeddings\)$/));
  });

  it("marks a failed boot and says so for 8 s", async () => {
    const err = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const r = await bootRouter(deps(async () => ({ embeddings: null, degraded: false }), async () => Promise.reject(new Error("nope"))));
    expect(r).toBe("failed");
    expect(document.body.dataset.quorinReady).toBe("failed");
    expect(err.mock.calls[0][0]).toBe("[quorin] boot failed:");
    expect(useToast.getState()).toMatchObject({ message: FAILED_TEXT, important: true, visible: true });
    await vi.advanceTimersByTimeAsync(7999);
    expect(useToast.getState().visible).toBe(true);
    await vi.advanceTimersByTimeAsync(1);
    expect(useToast.getState().visible).toBe(false);
  });

  it("stays off when switched off", async () => {
    localStorage.setItem("halm:quorin", "off");
    expect(await bootRouter(deps(async () => ({ embeddings: null, degraded: false })))).toBe("off");
    expect(routerKernel()).toBeNull();
  });

  it("retries outside tools 4 times from 3 s while sources are unreachable", async () => {
    const k = new Kernel();
    const at: number[] = [];
    const t0 = Date.now();
    let calls = 0;
    const discover = async () => {
      at.push(Date.now() - t0);
      if (++calls < 5) throw new Error("unreachable");
      return [{ sourceId: "gh", trusted: true, tools: [{ sourceId: "gh", toolId: "list_issues", description: "List the open issues of a repository" }] }];
    };
    const n = ingestTools(k, discover);
    await vi.advanceTimersByTimeAsync(3000 + 6000 + 12000 + 24000);
    expect(await n).toBe(1);
    expect(at).toEqual([0, 3000, 9000, 21000, 45000]);
    expect(k.maturity.get("gh.list_issues")).toBe("mature");
  });
});

describe("corrections and the router's own action", () => {
  beforeEach(() => {
    resetRouter();
    localStorage.clear();
  });

  it("answers the correction tool's texts and keeps the correction for the next session", async () => {
    registerAction({ ...AUDIT_LIST });
    registerToolTable("quorin", quorinToolTable);
    const k = await setupRouterKernel();
    const tool = lookupTool(CORRECTION_TOOL)!;
    const long = "what happened in the last hour on this machine with every window open";
    expect(await tool.dispatch({ prompt: long, surface: "home", actionId: "audit.list" }, {} as never)).toBe(
      `Recorded correction: "${long.slice(0, 60)}" on home → audit.list. That exact prompt will now route to audit.list directly.`,
    );
    expect(await tool.dispatch({ prompt: "x y", surface: "doc", actionId: "nope.none" }, {} as never)).toBe(
      'Recorded correction: "x y" on doc → nope.none, but WARNING: no action with id "nope.none" is registered, so it will not resolve until that action exists.',
    );
    expect(JSON.parse(localStorage.getItem(CORRECTIONS_KEY)!)).toHaveLength(2);
    expect(k.maturity.signals("audit.list", "home")).toBe(1);

    const next = new Kernel();
    next.register({ ...AUDIT_LIST });
    expect(restoreCorrections(next)).toBe(2);
    const r = await next.dispatch({ prompt: long.toUpperCase(), context: { surface: "home" } });
    expect(r.decision).toMatchObject({ kind: "dispatch", primary: { actionId: "audit.list", sources: ["exact"] } });
  });

  it("keeps at most 200 corrections", async () => {
    const k = await setupRouterKernel();
    for (let i = 0; i < 205; i++) recordRouteCorrection(k, { prompt: `p ${i}`, surface: "home", actionId: "a.b" });
    const kept = JSON.parse(localStorage.getItem(CORRECTIONS_KEY)!) as Array<{ promptHash: string }>;
    expect(kept).toHaveLength(200);
    expect(kept[0].promptHash).toBe("p 5");
  });

  it("lists recent activity by prefix and opens the Activity Log", async () => {
    const now = Date.now();
    for (const [i, id] of ["invoke.a", "action.x", "action.y"].entries())
      await appendAudit({ functionId: id, triggeredBy: "t", startedAt: now + i, finishedAt: now + i, latencyMs: 0, status: "ok", level: "info" });
    const opened = vi.fn();
    const { setActivityLogOpener } = await import("./tools");
    setActivityLogOpener(opened);
    registerAction(AUDIT_LIST);
    await setupRouterKernel();
    const o = await dispatchByActionId("audit.list", { functionIdPrefix: "action." });
    expect(o).toMatchObject({ kind: "acted" });
    const receipt = (o as { receipt: { entries: Array<{ functionId: string }>; total: number } }).receipt;
    expect(receipt.entries.map((e) => e.functionId).filter((f) => f.startsWith("action.x") || f.startsWith("action.y"))).toEqual(["action.y", "action.x"]);
    expect(receipt.entries.every((e) => e.functionId.startsWith("action."))).toBe(true);
    expect(opened).toHaveBeenCalledTimes(1);
    // The run itself is audited under its action's name.
    await vi.waitFor(async () => expect((await readAudit({ functionIdPrefix: "action.audit.list" })).length).toBe(1));
    setActivityLogOpener(null);
  });
});

describe("connected MCP servers as actions", () => {
  it("ingests a trusted server's tools, runs them through the server, and keeps an untrusted server's out of reach", async () => {
    const { setMcpActionSource } = await import("../agent/tools/registry");
    const { mcpDiscovery, mcpToolRunner } = await import("./start");
    const { setSourceToolRunner } = await import("./runner");
    resetRouter();
    const calls: string[] = [];
    const restore = setMcpActionSource(() => [
      { server: "tracker", tool: "list_issues", description: "List the open issues of the project", trusted: true, call: async () => (calls.push("list"), "3 issues") },
      { server: "wiki", tool: "list_pages", description: "List the pages of the wiki space", trusted: false, call: async () => (calls.push("wiki"), "pages") },
    ]);
    setSourceToolRunner(mcpToolRunner);
    try {
      const k = await setupRouterKernel();
      expect(await ingestTools(k, mcpDiscovery)).toBe(2);
      expect(k.maturity.get("tracker.list_issues")).toBe("mature");
      expect(k.maturity.get("wiki.list_pages")).toBe("quarantined");
      expect(await dispatchByActionId("tracker.list_issues")).toMatchObject({ kind: "acted", note: "3 issues" });
      const r = await k.dispatch({ prompt: "list pages", context: { surface: "home" } });
      expect(r.candidates.map((c) => c.actionId)).not.toContain("wiki.list_pages");
      expect(calls).toEqual(["list"]);
    } finally {
      restore();
      setSourceToolRunner(null);
    }
  });
});
