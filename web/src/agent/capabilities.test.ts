import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { Admission, Grant, Ticket, admit } from "./admission";
import { MemoryLeaseStore } from "./leases";
import { setLeaseStore } from "./leases.test-support";
import { MirrorRunStore } from "./runStore";
import { setRunStore } from "./runStore.test-support";
import { RunController } from "./controller";
import { journalClient, jsonOrNull } from "./journalClient";
import { openRun } from "./runJournal";
import { installFakeShell, type FakeShell } from "../test/fakeShell";

let leases: MemoryLeaseStore;
beforeEach(() => {
  leases = new MemoryLeaseStore();
  leases.pages.set("p1", "ws1");
  setLeaseStore(leases);
  setRunStore(new MirrorRunStore());
});
afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  setLeaseStore(null);
  setRunStore(null);
});

async function admitted(now = 1_000) {
  const a = await admit({ runId: "r1", door: "prompt", targets: [{ wsId: "ws1", packId: "p1" }], nowMs: () => now });
  if (a.status !== "admitted") throw new Error(a.reason);
  return a.admission;
}

describe("capabilities made outside their module", () => {
  it.each([
    ["Admission", () => new Admission(Symbol("k"), "r", "i", 1)],
    ["Ticket", () => new Ticket(Symbol("k"), {} as Admission, "n", "pack:p", { wsId: "w", packId: "p" }, 1, 1)],
    ["Grant", () => new Grant(Symbol("k"), {} as Ticket, 1)],
  ])("%s", (kind, make) => {
    expect(make).toThrow(`Forged${kind}: not minted here`);
  });
});

describe("admission bookkeeping", () => {
  it("writes a page creation's resolution once and refuses another", async () => {
    await openRun("r1", {});
    const a = await admitted();
    expect(await a.beginCreate("w-create", { wsId: "ws1", packId: "p2" }, 1_000)).toEqual({ ok: true, targetId: "pack:p2" });
    expect(await a.beginCreate("w-create", { wsId: "ws1", packId: "p3" }, 1_000)).toEqual({ ok: false, reason: "resolution_immutable" });
    // A new admission of the same run reads the recorded resolution.
    const again = await admitted();
    expect(await again.beginCreate("w-create", { wsId: "ws1", packId: "p9" }, 1_000)).toEqual({ ok: false, reason: "resolution_immutable" });
  });

  it("reconciles releases that threw against the table and says so", async () => {
    const a = await admitted();
    const real = leases.release.bind(leases);
    leases.release = async () => {
      throw new Error("wire down");
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await a.releaseAll(2_000)).toEqual({ released: [], stillHeld: ["pack:p1"], errors: ["wire down"] });
    expect(warn).toHaveBeenCalledWith(
      "[admission] release of 1 row(s) threw (pack:p1: wire down) — reconciled against the table: 1 still held, 0 confirmed free",
    );
    leases.release = real;
    expect(await a.releaseAll(2_000)).toMatchObject({ released: ["pack:p1"], stillHeld: [] });
  });

  it("keeps a lease whose renew failed on the wire until its expiry, then drops it as lost", async () => {
    const a = await admitted();
    leases.renew = async () => {
      throw new Error("wire down");
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await a.heartbeat(100_000)).toEqual({ ok: true, lost: [], missed: ["pack:p1"] });
    expect(warn).toHaveBeenLastCalledWith("[admission] renew of pack:p1 refused by the wire (wire down) — held until its expiry");
    expect(await a.heartbeat(400_000)).toEqual({ ok: false, lost: ["pack:p1"], missed: ["pack:p1"] });
    expect(warn).toHaveBeenLastCalledWith("[admission] renew of pack:p1 refused by the wire (wire down) — the row is past its expiry: LOST");
  });

  it("ends a step that hangs past its watchdog as interrupted", async () => {
    vi.useFakeTimers({ now: 1_000 });
    await openRun("r1", { pageId: "p1" });
    const c = new RunController({ runId: "r1", door: "prompt", admission: null, now: () => Date.now() });
    c.start();
    c.armWatchdog("rs-1", 180_000);
    const signal = c.wire("rs-1", 600_000);
    await vi.advanceTimersByTimeAsync(181_000);
    expect((signal.reason as Error).message).toBe("watchdog: rs-1 did not reach its boundary within 180000 ms");
    expect(await c.boundary()).toEqual({ verdict: "stop", stop: "interrupted", reason: "watchdog: rs-1" });
  });
});

describe("journal client", () => {
  let shell: FakeShell | null = null;
  afterEach(() => {
    shell?.remove();
    shell = null;
  });

  it("answers null outside the shell and sends unserialisable values as null", async () => {
    expect(await journalClient("agent-run").append("r", "round", { index: 1 })).toBeNull();
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    expect(jsonOrNull(cyclic)).toBe("null");
    expect(jsonOrNull(undefined)).toBe("null");
  });

  it("logs a failing call and goes on; reads blobs strictly", async () => {
    shell = installFakeShell({
      journal_append: () => {
        throw "journal db locked";
      },
      journal_list_open: () => {
        throw "journal db locked";
      },
      journal_blob_get: (a) => {
        if (a.hash === "bad") throw "journal_blob_get: hash mismatch for bad — blob corrupt, refusing";
        if (a.hash === "io") throw "journal_blob_get: disk I/O error";
        return a.hash === "none" ? null : { hash: a.hash, bytes: 1, schemaVersion: 1, content: "x", createdMs: 1 };
      },
    });
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const j = journalClient("continuation");
    expect(await j.append("r", "round", {})).toBeNull();
    expect(await j.listOpen()).toEqual([]);
    expect(warn).toHaveBeenCalledWith("[journal] journal_append failed (continuing unjournaled):", "journal db locked");
    expect(shell.calls[0]!.args).toMatchObject({ ns: "continuation", payload: "{}" });
    expect((await j.getBlobStrict("ok", 1)).kind).toBe("ok");
    expect(await j.getBlobStrict("none", 1)).toEqual({ kind: "absent" });
    expect((await j.getBlobStrict("bad", 1)).kind).toBe("corrupt");
    expect((await j.getBlobStrict("io", 1)).kind).toBe("read-error");
  });
});
