import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installScriptedShell, streamingCommand, type ScriptedShell } from "../test/scriptedShell";
import { armFault } from "./faults";
import { disarmFaults } from "./faults.test-support";
import { listUnreachableSources, markSourceHealthy, markSourceUnreachable } from "./health";
import {
  applyStoredNetworkMode,
  assertEgress,
  egressAllowed,
  egressBlocked,
  EgressForbidden,
  egressNotice,
  isLoopbackUrl,
  nextMode,
  setMode,
  useNetworkModeStore,
  type EgressKind,
  type NetworkMode,
} from "./posture";
import { MAX_REDIRECTS, proxyFetchFor } from "./proxyFetch";
import { HTTP_STREAM_END } from "../commands/http";
import { CUT_TEXT, NO_EOF_MARKER_TEXT, openChannelStream, UNREACHABLE_TEXT } from "./stream";

const KINDS: EgressKind[] = ["llm-remote", "hub", "registry", "web", "service", "sync", "telemetry-drain", "update"];

describe("the network posture", () => {
  let shell: ScriptedShell;
  beforeEach(() => {
    shell = installScriptedShell({ set_network_mode: () => null });
  });
  afterEach(() => {
    shell.remove();
    useNetworkModeStore.setState({ mode: "online" });
  });

  it.each<[NetworkMode, EgressKind[]]>([
    ["online", KINDS],
    ["llm-local", KINDS.filter((k) => k !== "llm-remote")],
    ["offline", []],
  ])("%s allows exactly %j", (mode, allowed) => {
    expect(KINDS.filter((k) => egressAllowed(k, mode))).toEqual(allowed);
  });

  it.each([
    ["http://localhost:8080/x", true],
    ["https://LOCALHOST", true],
    ["http://127.0.0.1:1", true],
    ["http://[::1]:9/", true],
    ["http://api.localhost/", true],
    ["http://127.0.0.2/", false],
    ["http://localhost.example.com/", false],
    ["https://example.com/?u=localhost", false],
    ["not a url", false],
    ["", false],
  ])("isLoopbackUrl(%s) is %s", (url, loop) => {
    expect(isLoopbackUrl(url)).toBe(loop);
  });

  it("refuses by kind, tells the core each change and again at load, and words the notice by mode", async () => {
    setMode("llm-local");
    expect(() => assertEgress("llm-remote")).toThrow('egress "llm-remote" is blocked in llm-local mode');
    expect(() => assertEgress("web")).not.toThrow();
    expect(egressBlocked("http://localhost:8443/v1", "llm-remote")).toBe(false);
    expect(egressBlocked("https://hub.example/v1", "llm-remote")).toBe(true);
    expect(egressNotice(new EgressForbidden("llm-remote", "llm-local"), "Search")).toBe(
      "Search is paused in Local-models mode — switch to Online (the mode pill, top-right).",
    );
    setMode("offline");
    expect(egressNotice(new EgressForbidden("web", "offline"))).toBe(
      "This action is paused in Offline mode — switch to Online (the mode pill, top-right).",
    );
    expect(egressNotice(new Error("other"))).toBeNull();
    applyStoredNetworkMode();
    await Promise.resolve();
    expect(shell.calls.map((c) => c.args.mode)).toEqual(["llm-local", "offline", "offline"]);
    expect(JSON.parse(localStorage.getItem("halm-network-mode")!).state.mode).toBe("offline");
    expect([nextMode("online"), nextMode("llm-local"), nextMode("offline")]).toEqual(["llm-local", "offline", "online"]);
  });
});

describe("the unreachable register", () => {
  it("keeps the first failure's time over a run of failures and forgets the source on success", () => {
    vi.useFakeTimers();
    try {
      vi.setSystemTime(1000);
      markSourceUnreachable("mcp-bridge", new Error("x".repeat(250)), "MCP server");
      vi.setSystemTime(2000);
      markSourceUnreachable("mcp-bridge", "refused");
      markSourceUnreachable("mcp-bridge", "refused");
      vi.setSystemTime(1500);
      markSourceUnreachable("zanu-local-embeddings", "down", "Zanu Local");
      const [first, second] = listUnreachableSources();
      expect(first).toMatchObject({ id: "mcp-bridge", label: "MCP server", since: 1000, attempts: 3, error: "refused" });
      expect(second.id).toBe("zanu-local-embeddings");
      markSourceHealthy("mcp-bridge");
      expect(listUnreachableSources().map((s) => s.id)).toEqual(["zanu-local-embeddings"]);
      markSourceUnreachable("long", new Error("é".repeat(250)));
      expect(listUnreachableSources().find((s) => s.id === "long")!.error).toBe("é".repeat(200) + "…");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the channel stream reader", () => {
  let shell: ScriptedShell;
  afterEach(() => {
    shell?.remove();
    disarmFaults();
    vi.useRealTimers();
  });

  async function drain(reader: ReturnType<typeof openChannelStream>): Promise<unknown[]> {
    const out: unknown[] = [];
    for await (const c of reader.chunks) out.push(c);
    return out;
  }

  it("ends by the marker even when the command completes later", async () => {
    let complete!: () => void;
    shell = installScriptedShell({
      go: (args, push) => {
        push(args.ch as number, "a");
        push(args.ch as number, "b");
        push(args.ch as number, HTTP_STREAM_END);
        return new Promise<null>((r) => (complete = () => r(null)));
      },
    });
    const reader = openChannelStream((ch) => window.__halmIpc!.invoke("go", { ch: ch.id }));
    expect(await drain(reader)).toEqual(["a", "b"]);
    expect([reader.endedBy(), reader.endReason(), reader.reachedEof(), reader.failure()]).toEqual(["marker", "marker", true, null]);
    complete();
  });

  it("fails with no_eof_marker when the command completes and nothing follows within the grace time", async () => {
    vi.useFakeTimers();
    shell = installScriptedShell({ go: streamingCommand(() => ["x"], { noMarker: true }) });
    const reader = openChannelStream((ch) => window.__halmIpc!.invoke("go", { onChunk: ch.id }));
    const done = drain(reader);
    await vi.advanceTimersByTimeAsync(1499);
    expect(reader.endedBy()).toBeNull();
    await vi.advanceTimersByTimeAsync(2);
    expect(await done).toEqual(["x"]);
    expect([reader.endedBy(), reader.endReason(), reader.failure()]).toEqual(["failure", "no_eof_marker", NO_EOF_MARKER_TEXT]);
  });

  it("takes a message that arrives late within the grace time, and a failing command ends by transport", async () => {
    vi.useFakeTimers();
    let chId = 0;
    shell = installScriptedShell({
      go: (args) => {
        chId = args.onChunk as number;
        return null;
      },
      bad: () => {
        throw "proxy: HTTP error (HTTP 503)";
      },
    });
    const reader = openChannelStream((ch) => window.__halmIpc!.invoke("go", { onChunk: ch.id }));
    const done = drain(reader);
    await vi.advanceTimersByTimeAsync(1000);
    shell.push(chId, "late");
    shell.push(chId, HTTP_STREAM_END);
    expect(await done).toEqual(["late"]);
    expect(reader.endReason()).toBe("marker");
    const failing = openChannelStream((ch) => window.__halmIpc!.invoke("bad", { onChunk: ch.id }));
    const d2 = drain(failing);
    await vi.advanceTimersByTimeAsync(1600);
    await d2;
    expect([failing.endReason(), failing.failure()]).toEqual(["transport", "proxy: HTTP error (HTTP 503)"]);
  });

  it("stream:cut drops the channel after the first body chunk and reports a cut, once per arming", async () => {
    shell = installScriptedShell({ go: streamingCommand(() => ["one", "two"]), zanu_proxy_stream_cancel: () => true });
    expect(armFault({ point: "stream:cut", mode: "cut" })).toBe(true);
    const cancel = vi.fn(async () => true);
    const reader = openChannelStream((ch) => window.__halmIpc!.invoke("go", { onChunk: ch.id }), { cancel });
    expect(await drain(reader)).toEqual(["one"]);
    expect([reader.endedBy(), reader.endReason(), reader.failure()]).toEqual(["failure", "transport", CUT_TEXT]);
    expect(cancel).toHaveBeenCalledWith(reader.streamId);
    const again = openChannelStream((ch) => window.__halmIpc!.invoke("go", { onChunk: ch.id }));
    expect(await drain(again)).toEqual(["one", "two"]);
  });

  it("dispatch:unreachable refuses before the command is sent, for its duration", async () => {
    vi.useFakeTimers();
    shell = installScriptedShell({ go: streamingCommand(() => ["x"]) });
    expect(armFault({ point: "dispatch:unreachable", mode: "cut", forMs: 5000 })).toBe(true);
    for (let i = 0; i < 2; i++) {
      const reader = openChannelStream((ch) => window.__halmIpc!.invoke("go", { onChunk: ch.id }));
      const d = drain(reader);
      await vi.advanceTimersByTimeAsync(1600);
      expect(await d).toEqual([]);
      expect(reader.failure()).toBe(UNREACHABLE_TEXT);
    }
    expect(shell.calls).toEqual([]);
    await vi.advanceTimersByTimeAsync(5000);
    const reader = openChannelStream((ch) => window.__halmIpc!.invoke("go", { onChunk: ch.id }));
    const d = drain(reader);
    await vi.advanceTimersByTimeAsync(10);
    expect(await d).toEqual(["x"]);
  });

  it.each([
    [{ point: "stream:nope", mode: "cut" }],
    [{ point: "stream:cut", mode: "hang" }],
    [{ point: "stream:cut", mode: "cut", times: 0 }],
    [{ point: "stream:cut", mode: "cut", forMs: Infinity }],
    [{ point: "stream:cut", mode: "cut", times: -1 }],
  ])("refuses to arm %j", (p) => {
    expect(armFault(p)).toBe(false);
  });

  it("an abort cancels the core's stream with its id", async () => {
    shell = installScriptedShell({ go: () => new Promise(() => {}), zanu_proxy_stream_cancel: () => true });
    const ctl = new AbortController();
    const cancel = vi.fn(async () => true);
    const reader = openChannelStream((ch) => window.__halmIpc!.invoke("go", { onChunk: ch.id }), { signal: ctl.signal, cancel, streamId: "s-1" });
    const d = drain(reader);
    ctl.abort();
    expect(await d).toEqual([]);
    expect(cancel).toHaveBeenCalledWith("s-1");
    expect(reader.endReason()).toBe("aborted");

    // an already-aborted signal sends nothing and closes its channel
    const done = new AbortController();
    done.abort();
    const calls = shell.calls.length;
    const early = openChannelStream((ch) => window.__halmIpc!.invoke("go", { onChunk: ch.id }), { signal: done.signal, cancel });
    expect(await drain(early)).toEqual([]);
    expect(shell.calls.length).toBe(calls);
    expect(shell.closed.size).toBeGreaterThan(0);
  });
});

describe("proxyFetchFor", () => {
  let shell: ScriptedShell;
  afterEach(() => {
    shell?.remove();
    useNetworkModeStore.setState({ mode: "online" });
  });

  type Reply = { status: number; headers?: Record<string, string>; body?: string[] };
  function hosts(routes: Record<string, Reply>): ScriptedShell {
    return installScriptedShell({
      proxy_http_stream: streamingCommand((args) => {
        const r = routes[args.url as string] ?? { status: 404, body: ["nope"] };
        return [{ kind: "head", status: r.status, headers: r.headers ?? {} }, ...(r.body ?? [])];
      }),
      zanu_proxy_stream_cancel: () => true,
      set_network_mode: () => null,
    });
  }

  it("answers a streamed Response with status, headers and body", async () => {
    shell = hosts({ "https://a.example/x": { status: 201, headers: { "content-type": "text/plain", "x-n": "1" }, body: ["hé", "llo"] } });
    const res = await proxyFetchFor("web")("https://a.example/x", { method: "POST", headers: { "X-Q": "1" }, body: "ping" });
    expect([res.status, res.headers.get("x-n"), await res.text()]).toEqual([201, "1", "héllo"]);
    expect(shell.calls[0].args).toMatchObject({ method: "POST", url: "https://a.example/x", headers: { "x-q": "1" }, body: "ping" });
    expect(typeof shell.calls[0].args.streamId).toBe("string");
  });

  it("follows redirects by fetch's rules, dropping credentials when the origin changes", async () => {
    shell = hosts({
      "https://a.example/start": { status: 302, headers: { location: "/same" } },
      "https://a.example/same": { status: 307, headers: { location: "https://b.example/other" } },
      "https://b.example/other": { status: 303, headers: { location: "https://b.example/final" } },
      "https://b.example/final": { status: 200, body: ["ok"] },
    });
    const res = await proxyFetchFor("web")("https://a.example/start", {
      method: "POST",
      headers: { Authorization: "Bearer k", "X-Api-Key": "k", "x-goog-api-key": "k", "content-type": "application/json", accept: "*/*" },
      body: "{}",
    });
    expect(await res.text()).toBe("ok");
    expect(res.redirected).toBe(true);
    expect(res.url).toBe("https://b.example/final");
    const hops = shell.calls.filter((c) => c.cmd === "proxy_http_stream").map((c) => c.args);
    expect(hops.map((h) => [h.method, h.url, h.body ?? null])).toEqual([
      ["POST", "https://a.example/start", "{}"],
      ["GET", "https://a.example/same", null],
      ["GET", "https://b.example/other", null],
      ["GET", "https://b.example/final", null],
    ]);
    expect(hops[1].headers).toMatchObject({ authorization: "Bearer k", "x-api-key": "k" });
    expect(hops[2].headers).toEqual({ accept: "*/*" });
  });

  it("keeps the method and body on 307/308 and stops after ten redirects", async () => {
    const routes: Record<string, Reply> = {};
    for (let i = 0; i <= MAX_REDIRECTS + 1; i++) routes[`https://a.example/${i}`] = { status: 308, headers: { location: `/${i + 1}` } };
    shell = hosts(routes);
    await expect(proxyFetchFor("web")("https://a.example/0", { method: "PUT", body: "b" })).rejects.toThrow("more than 10 redirects");
    const hops = shell.calls.filter((c) => c.cmd === "proxy_http_stream");
    expect(hops).toHaveLength(MAX_REDIRECTS + 1);
    expect(hops.every((h) => h.args.method === "PUT" && h.args.body === "b")).toBe(true);
  });

  it("checks the posture before every hop, so a refused request sends nothing", async () => {
    shell = hosts({
      "http://localhost:9/a": { status: 302, headers: { location: "https://remote.example/b" } },
      "https://remote.example/b": { status: 200, body: ["x"] },
    });
    setMode("offline");
    await expect(proxyFetchFor("web")("https://remote.example/b")).rejects.toBeInstanceOf(EgressForbidden);
    expect(shell.calls.filter((c) => c.cmd === "proxy_http_stream")).toEqual([]);
    await expect(proxyFetchFor("web")("http://localhost:9/a")).rejects.toThrow('egress "web" is blocked in offline mode');
    expect(shell.calls.filter((c) => c.cmd === "proxy_http_stream").map((c) => c.args.url)).toEqual(["http://localhost:9/a"]);
  });

  it("a stream that ends without the marker errors the body instead of ending it", async () => {
    vi.useFakeTimers();
    try {
      shell = installScriptedShell({
        proxy_http_stream: streamingCommand(() => [{ kind: "head", status: 200, headers: {} }, "part"], { noMarker: true }),
        zanu_proxy_stream_cancel: () => true,
      });
      const res = await proxyFetchFor("web")("https://a.example/");
      const text = res.text();
      const caught = text.catch((e: Error) => e.message);
      await vi.advanceTimersByTimeAsync(1600);
      expect(await caught).toContain("no_eof_marker");
    } finally {
      vi.useRealTimers();
    }
  });

  it("sends binary bodies as Base64 and reads Base64 replies as bytes", async () => {
    shell = installScriptedShell({
      proxy_http_stream: streamingCommand((args) => [{ kind: "head", status: 200, headers: {} }, args.responseB64 ? btoa("\u0000\u00ff") : "?"]),
      zanu_proxy_stream_cancel: () => true,
    });
    const res = await proxyFetchFor("service")("https://a.example/", { method: "POST", body: new Uint8Array([1, 2, 255]), binary: true });
    expect(Array.from(new Uint8Array(await res.arrayBuffer()))).toEqual([0, 255]);
    expect(shell.calls[0].args).toMatchObject({ body: btoa("\u0001\u0002\u00ff"), bodyB64: true, responseB64: true });
  });
});

describe("proxyFetchFor outside the desktop app", () => {
  it("says it needs the app and sends nothing", async () => {
    await expect(proxyFetchFor("web")("https://a.example/")).rejects.toThrow("This request needs the Halm desktop app — nothing was sent.");
  });
});
