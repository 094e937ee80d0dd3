import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { MirrorRunStore, type RunStore } from "./runStore";
import { setRunStore } from "./runStore.test-support";
import { openRun, journalToolResult } from "./runJournal";
import { prepareLanding, resolveRelation } from "./relation";
import { verifyToolResults } from "./recovery";
import { sha256Text } from "./identity";
import { installFakeShell, type FakeShell } from "../test/fakeShell";

let store: RunStore;
beforeEach(() => {
  store = new MirrorRunStore();
  setRunStore(store);
});
afterEach(() => {
  setRunStore(null);
  vi.restoreAllMocks();
});

describe("relation of a submit", () => {
  it("resolves each door from the store, and a missing row as new", async () => {
    await openRun("root", { pageId: "p1" });
    await openRun("r2", { pageId: "p1", ownerRunId: "root" });
    await prepareLanding("r2", { nodeId: "n1", packId: "p1", targetKind: "document", targetId: "pack:p1" });
    await store.parkAsk("p1", "r2", "ask-1");
    const cases: Array<[Parameters<typeof resolveRelation>[0], object]> = [
      [{ kind: "retry_row", packId: "p1", runId: "r2", nodeId: "n1" }, { relationKind: "retry", ownerRunId: "root", relationRunId: "r2", relationNodeId: "n1", trigger: "retry_row" }],
      [{ kind: "ask_card", askId: "ask-1" }, { relationKind: "answer", ownerRunId: "root", relationRunId: "r2", relationAskId: "ask-1", trigger: "ask_card" }],
      [{ kind: "a2a", rootRunId: "r2" }, { relationKind: "continue", ownerRunId: "root", relationRunId: "r2", trigger: "a2a" }],
      [{ kind: "retry_row", packId: "p1", runId: "r2", nodeId: "gone" }, { relationKind: "new", ownerRunId: null, trigger: "prompt" }],
      [{ kind: "ask_card", askId: "nope" }, { relationKind: "new", trigger: "prompt" }],
      [{ kind: "prompt" }, { relationKind: "new", trigger: "prompt" }],
    ];
    for (const [door, want] of cases) expect(await resolveRelation(door)).toMatchObject(want);
  });

  it("makes a submit new when the store cannot be read", async () => {
    store.runByAsk = async () => {
      throw new Error("locked");
    };
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    expect(await resolveRelation({ kind: "ask_card", askId: "a" })).toMatchObject({ relationKind: "new" });
    expect(warn).toHaveBeenCalledWith("[runStore] resolveRelation: the store could not be read — the submit is `new`:", "locked");
  });
});

describe("tool-result verification", () => {
  let shell: FakeShell | null = null;
  afterEach(() => {
    shell?.remove();
    shell = null;
  });

  it("matches inputs with results and checks each result's blob", async () => {
    await openRun("r1", {});
    for (const [seq, name, content] of [[1, "a", "alpha"], [2, "b", "beta"], [3, "c", "gamma"], [4, "d", "delta"]] as const) {
      await journalToolResult("r1", { name, toolCallId: null, content, seq });
    }
    const hashes = await Promise.all(["alpha", "beta", "gamma", "delta"].map(sha256Text));
    const blobs: Record<string, unknown> = {
      [hashes[0]!]: { hash: hashes[0], bytes: 5, schemaVersion: 1, content: "alpha", createdMs: 1 },
      [hashes[2]!]: { hash: hashes[2], bytes: 5, schemaVersion: 2, content: "gamma", createdMs: 1 },
      [hashes[3]!]: { hash: hashes[3], bytes: 5, schemaVersion: 1, content: "tampered", createdMs: 1 },
    };
    const events = ["a", "b", "c", "d", "e"].map((name, i) => ({ seq: i + 1, kind: "tool_input", payload: JSON.stringify({ name, bytes: 1 }), tsMs: 1 }));
    shell = installFakeShell({
      journal_get: () => ({ entry: { ns: "agent-run", id: "r1", status: "open", tag: null, meta: "{}", result: null, sessionId: null, createdMs: 1, updatedMs: 1 }, events }),
      journal_blob_get: (a) => blobs[a.hash as string] ?? null,
    });
    const r = await verifyToolResults("r1", store);
    expect(r.inputs).toBe(5);
    expect(r.results.map((x) => [x.seq, x.name, x.status, x.reason ?? null])).toEqual([
      [1, "a", "verified", null],
      [2, "b", "unverifiable", "blob_missing"],
      [3, "c", "schema_mismatch", null],
      [4, "d", "hash_mismatch", null],
      [5, "e", "interrupted", null],
    ]);
    expect(r.results[0]!.content).toBe("alpha");
  });
});
