/// <reference types="node" />
import { execFileSync } from "node:child_process";
import { afterEach, describe, expect, it, vi } from "vitest";
import { listUnreachableSources, markSourceHealthy } from "../net/health";
import { useNetworkModeStore } from "../net/posture";
import { installScriptedShell, type ScriptedShell } from "../test/scriptedShell";
import { HashEmbeddings, tokenVector, VectorDiskCache, ZanuEmbeddings } from "./embeddings";

// An independent reading of the hashing embedder's definition.
const PY = `
import json, sys
def fnv(s):
    h = 2166136261
    for b in s.encode("utf-8"):
        h ^= b
        h = (h * 16777619) & 0xffffffff
    return h
def vec(tok, dim):
    s = fnv(tok); out = []
    for _ in range(dim):
        s ^= (s << 13) & 0xffffffff
        s ^= s >> 17
        s ^= (s << 5) & 0xffffffff
        out.append((s & 65535) / 65535 * 2 - 1)
    return out
print(json.dumps({t: vec(t, 64) for t in json.loads(sys.argv[1])}))
`;

describe("the hashing embedder", () => {
  it("matches an independent FNV-1a/xorshift reading token by token", () => {
    const tokens = ["hello", "world", "grüße", "a", "0", "quorin"];
    const ref = JSON.parse(execFileSync("python3", ["-c", PY, JSON.stringify(tokens)], { encoding: "utf8" })) as Record<string, number[]>;
    for (const t of tokens) {
      const mine = Array.from(tokenVector(t, 64));
      mine.forEach((v, i) => expect(v, `${t}[${i}]`).toBeCloseTo(ref[t][i], 6));
    }
  });

  it("sums token vectors into a unit vector; no tokens give the zero vector", () => {
    const h = new HashEmbeddings();
    expect(Array.from(h.embedSync(""))).toEqual(new Array(64).fill(0));
    expect(Array.from(h.embedSync(" ,;"))).toEqual(new Array(64).fill(0));
    const v = h.embedSync("Hello, WORLD hello");
    expect(Math.hypot(...v)).toBeCloseTo(1, 5);
    const a = tokenVector("hello", 64);
    const b = tokenVector("world", 64);
    const sum = a.map((x, i) => 2 * x + b[i]);
    const n = Math.hypot(...sum);
    v.forEach((x, i) => expect(x).toBeCloseTo(sum[i] / n, 5));
  });
});

describe("the daemon's embeddings", () => {
  let shell: ScriptedShell;
  afterEach(() => {
    shell?.remove();
    useNetworkModeStore.setState({ mode: "online" });
    markSourceHealthy("zanu-local-embeddings");
    vi.restoreAllMocks();
  });

  function daemon(dimOf: () => number, fail?: () => string | null) {
    shell = installScriptedShell({
      zanu_proxy: (a) => {
        const f = fail?.();
        if (f) throw f;
        const body = JSON.parse(a.body as string) as { input: string | string[] };
        const inputs = Array.isArray(body.input) ? body.input : [body.input];
        return JSON.stringify({ data: inputs.map((_t, i) => ({ index: i, embedding: Array.from({ length: dimOf() }, (_, j) => (j === i % dimOf() ? 3 : 0)) })) });
      },
    });
  }

  it("probes, caches in memory, and turns a dimension switch into zero vectors with one warning", async () => {
    let dim = 4;
    daemon(() => dim);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const e = new ZanuEmbeddings("https://localhost:8443", "embed-a");
    expect(await e.probe(2000)).toEqual({ ok: true });
    expect(e.dimension).toBe(4);
    const v = await e.embed("one");
    expect(Array.from(v)).toEqual([1, 0, 0, 0]);
    const calls = shell.calls.length;
    await e.embed("one");
    expect(shell.calls.length).toBe(calls);
    dim = 8;
    expect(Array.from(await e.embed("two"))).toEqual([0, 0, 0, 0]);
    expect(Array.from(await e.embed("three"))).toEqual([0, 0, 0, 0]);
    expect(warn.mock.calls.filter((c) => String(c[0]).includes("dim drift"))).toEqual([["embeddings: dim drift 8 != 4; returning neutral"]]);
  });

  it("a vector cached on disk is not requested again by a later instance (as after a restart)", async () => {
    daemon(() => 4);
    const first = new ZanuEmbeddings("https://localhost:8443", "persist-embed");
    expect(await first.probe(2000)).toEqual({ ok: true });
    const v = await first.embed("kept across restarts");
    const later = new ZanuEmbeddings("https://localhost:8443", "persist-embed");
    expect(await later.probe(2000)).toEqual({ ok: true });
    const asked = shell.calls.length;
    expect(Array.from(await later.embed("kept across restarts"))).toEqual(Array.from(v));
    expect(Array.from((await later.embedBatch(["kept across restarts"]))[0])).toEqual(Array.from(v));
    expect(shell.calls.length).toBe(asked);
  });

  it("is gated off a remote daemon in llm-local mode and marks the source on failure", async () => {
    daemon(() => 4, () => "connection refused");
    useNetworkModeStore.setState({ mode: "llm-local" });
    expect(await new ZanuEmbeddings("https://gpu.example", "m").probe(1000)).toEqual({ ok: false, reason: "gated" });
    useNetworkModeStore.setState({ mode: "online" });
    vi.spyOn(console, "warn").mockImplementation(() => {});
    const e = new ZanuEmbeddings("https://localhost:8443", "m");
    e.dimension = 4;
    expect(Array.from(await e.embed("x"))).toEqual([0, 0, 0, 0]);
    expect(listUnreachableSources().find((s) => s.id === "zanu-local-embeddings")?.label).toBe("Local embeddings (Zanu daemon)");
  });

  it("answers loading when the budget ends, and adopts the warm-up answer", async () => {
    vi.useFakeTimers();
    try {
      let release!: () => void;
      shell = installScriptedShell({
        zanu_proxy: () => new Promise((r) => (release = () => r(JSON.stringify({ data: [{ index: 0, embedding: [0, 2] }] })))),
      });
      const e = new ZanuEmbeddings("https://localhost:8443", "m");
      const probe = e.probeWithWarmup(1000, 5000);
      await vi.advanceTimersByTimeAsync(1001);
      const r = await probe;
      expect(r).toMatchObject({ ok: false, reason: "loading" });
      release();
      await vi.advanceTimersByTimeAsync(1);
      expect(await (r as { pending: Promise<boolean> }).pending).toBe(true);
      expect(e.dimension).toBe(2);
    } finally {
      vi.useRealTimers();
    }
  });

  it("retries a network failure within the budget", async () => {
    let n = 0;
    daemon(() => 3, () => (n++ < 2 ? "error sending request: connection refused" : null));
    const e = new ZanuEmbeddings("https://localhost:8443", "m");
    expect(await e.probe(5000)).toEqual({ ok: true });
    expect(n).toBe(3);
    let m = 0;
    daemon(() => 3, () => (m++ < 5 ? "bad model (HTTP 400)" : null));
    expect(await new ZanuEmbeddings("https://localhost:8443", "m").probe(5000)).toEqual({ ok: false, reason: "unreachable" });
    expect(m).toBe(1);
  });
});

describe("the vector disk cache", () => {
  it("reads back only vectors of the asked dimension, and prunes past 25,500 to 25,000 oldest first", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    const c = new VectorDiskCache("m@2");
    await c.put([["a", Float32Array.from([1, 2])]]);
    expect(Array.from((await c.get("a", 2))!)).toEqual([1, 2]);
    expect(await c.get("a", 3)).toBeNull();
    // Other tests of this file wrote to the same database.
    const count = await new Promise<number>((resolve) => {
      const r = indexedDB.open("halm-embedding-cache", 1);
      r.onsuccess = () => {
        const q = r.result.transaction("vectors").objectStore("vectors").count();
        q.onsuccess = () => resolve(q.result);
      };
    });
    const batch: Array<[string, Float32Array]> = [];
    for (let i = 0; i < 25500 - count; i++) batch.push([`t${i}`, Float32Array.from([i, 0])]);
    await c.put(batch);
    expect(info).not.toHaveBeenCalled();
    await c.put([["last", Float32Array.from([9, 9])]]);
    expect(info).toHaveBeenCalledWith("pruned 501 oldest vectors (cap 25000)");
    expect(await c.get("last", 2)).not.toBeNull();
    expect(await c.get("a", 2)).toBeNull();
  }, 60000);
});
