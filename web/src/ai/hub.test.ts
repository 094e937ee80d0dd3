import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useToast } from "../core/toast";
import { setMode, useNetworkModeStore } from "../net/posture";
import { installScriptedShell, type ScriptedShell } from "../test/scriptedShell";
import { zanuErrorFromFailure, ZanuError } from "./errors";
import { createZanuAdapter, hubDeclaredModel, hubDeclaresVision, hubModelRow, listZanuConnectors, useHubCatalog, zanuInferClaude } from "./hub";
import { useAiSettings } from "./settings";
import { RecentEvents } from "./sse";
import { parseAnthropicSse } from "./sse.test-support";
import type { AdapterEvent } from "./types";
import { buildClaudePayload, checkEgressSize, EGRESS_LIMIT, toWireMessages } from "./wire";
import { resetEgressNotice } from "./wire.test-support";

const MARKER = "\n: halm-eof\n";
const sse = (events: object[]) => events.map((e) => `event: x\ndata: ${JSON.stringify(e)}\n\n`).join("");

const REPLY = sse([
  { type: "message_start", message: { usage: { input_tokens: 11, cache_read_input_tokens: 2 } } },
  { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "Grüße, " } },
  { type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "😀 world" } },
  { type: "content_block_start", index: 1, content_block: { type: "tool_use", id: "t1", name: "lookup" } },
  { type: "content_block_delta", index: 1, delta: { type: "input_json_delta", partial_json: '{"q":' } },
  { type: "content_block_delta", index: 1, delta: { type: "input_json_delta", partial_json: '"x"}' } },
  { type: "content_block_stop", index: 1 },
  { type: "message_delta", delta: { stop_reason: "tool_use" }, usage: { output_tokens: 7, input_tokens: 12 } },
  { type: "message_stop" },
]);

function hubShell(stream: (args: Record<string, unknown>, call: number) => { pieces: string[]; fail?: string; marker?: boolean }): ScriptedShell {
  let n = 0;
  return installScriptedShell({
    zanu_proxy_stream: async (args, push) => {
      const { pieces, fail, marker = true } = stream(args, n++);
      for (const p of pieces) {
        await Promise.resolve();
        push(args.onChunk as number, p);
      }
      if (fail) throw fail;
      if (marker) push(args.onChunk as number, MARKER);
      return null;
    },
    zanu_proxy_stream_cancel: () => true,
    read_secret_file: () => null,
  });
}

async function collect(gen: AsyncGenerator<AdapterEvent>): Promise<AdapterEvent[]> {
  const out: AdapterEvent[] = [];
  for await (const e of gen) out.push(e);
  return out;
}

describe("the hub stream", () => {
  let shell: ScriptedShell;
  beforeEach(() => {
    useAiSettings.setState({ zanuHubUrl: "https://hub.example", zanuToken: "tok", zanuAuthMode: "key", providerEnabled: {} });
  });
  afterEach(() => {
    shell?.remove();
    useNetworkModeStore.setState({ mode: "online" });
  });

  it("gives the same events however the reply is split in two", async () => {
    const expected = parseAnthropicSse(REPLY).concat();
    const bytes = new TextEncoder().encode(REPLY);
    const dec = (b: Uint8Array) => new TextDecoder().decode(b);
    let reference: AdapterEvent[] | null = null;
    for (let cut = 0; cut <= bytes.length; cut++) {
      // The core holds an incomplete UTF-8 tail back, so pieces split at characters.
      let c = cut;
      while (c < bytes.length && (bytes[c] & 0xc0) === 0x80) c++;
      shell = hubShell(() => ({ pieces: [dec(bytes.subarray(0, c)), dec(bytes.subarray(c))] }));
      const a = createZanuAdapter("https://hub.example", "tok", "bedrock-claude");
      const events = await collect(a.completeWithTools!([{ role: "user", content: "hi" }]));
      shell.remove();
      reference ??= events;
      expect(events, `cut at ${cut}`).toEqual(reference);
    }
    expect(reference!.filter((e) => e.type !== "usage")).toEqual(expected);
    expect(reference).toContainEqual({ type: "tool_call", call: { id: "t1", name: "lookup", input: { q: "x" } } });
    expect(reference).toContainEqual({ type: "finish", reason: "tool" });
    expect(reference!.filter((e) => e.type === "usage").pop()).toEqual({
      type: "usage",
      usage: { inputTokens: 11, cacheReadInputTokens: 2, outputTokens: 7, inputTokensFinal: 12 },
    });
  });

  it("logs the stream's end with its usage as in/out counts, the estimate beside the final count", async () => {
    const info = vi.spyOn(console, "info").mockImplementation(() => {});
    shell = hubShell(() => ({ pieces: [REPLY] }));
    await collect(createZanuAdapter("https://hub.example", "tok", "bedrock-claude").completeWithTools!([{ role: "user", content: "hi" }]));
    const end = info.mock.calls.map((c) => String(c[0])).find((l) => l.startsWith("[zanu-stream] end:"));
    expect(end).toMatch(/ done=true eof=\w+ usage=in:est 11 → real 12 out:7 cache_read:2 cache_write:\?$/);
    info.mockRestore();
  });

  it("a stream that closes before message_stop fails with the recent events, never as a finished reply", async () => {
    const partial = sse([{ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "half" } }]);
    shell = hubShell(() => ({ pieces: [partial] }));
    const a = createZanuAdapter("https://hub.example", "tok", "bedrock-claude");
    const got: string[] = [];
    const run = async () => {
      for await (const t of a.complete([{ role: "user", content: "hi" }])) got.push(t);
    };
    await expect(run()).rejects.toThrow(/no message_stop\) — last events: content_block_delta; last data: /);
    expect(got).toEqual(["half"]);
  });

  it("an error event fails with its status; a 401 before any event is retried once with a fresh token", async () => {
    shell = hubShell(() => ({ pieces: [sse([{ type: "error", error: { type: "overloaded_error", message: "busy" } }])] }));
    const a = createZanuAdapter("https://hub.example", "tok", "c");
    await expect(collect(a.completeWithTools!([{ role: "user", content: "x" }]))).rejects.toMatchObject({ status: 529, message: "Zanu/Bedrock stream: busy" });
    shell.remove();

    shell = hubShell((_args, call) => (call === 0 ? { pieces: [], fail: "hub answered (HTTP 401) unauthorized" } : { pieces: [REPLY] }));
    useAiSettings.setState({ zanuToken: "" });
    // key mode: the refresh finds no token anywhere → the key-mode 401 text
    await expect(collect(createZanuAdapter("https://hub.example", "old", "c").completeWithTools!([{ role: "user", content: "x" }]))).rejects.toMatchObject({
      status: 401,
      message: "Unauthorized — check your Zanu token in Settings.",
    });
    shell.remove();

    // with a bearer on disk the one retry goes out with it and succeeds
    shell = hubShell((_args, call) => (call === 0 ? { pieces: [], fail: "hub answered (HTTP 401) unauthorized" } : { pieces: [REPLY] }));
    const { clearHalmBearer } = await import("./hub");
    clearHalmBearer();
    (window.__halmIpc as unknown as { invoke: unknown }).invoke = ((orig) => async (cmd: string, args: Record<string, unknown>) =>
      cmd === "read_secret_file" ? JSON.stringify("fresh-bearer-0123456789") : (orig as (c: string, a: unknown) => Promise<string>)(cmd, args))(
      window.__halmIpc!.invoke.bind(window.__halmIpc),
    );
    const events = await collect(createZanuAdapter("https://hub.example", "old", "c").completeWithTools!([{ role: "user", content: "x" }]));
    expect(events).toContainEqual({ type: "finish", reason: "tool" });
    expect(shell.calls.filter((c) => c.cmd === "zanu_proxy_stream").map((c) => c.args.token)).toEqual(["old", "fresh-bearer-0123456789"]);
    expect(useAiSettings.getState().zanuToken).toBe("fresh-bearer-0123456789");
  });

  it("a 401 after text was yielded is not retried", async () => {
    const text = sse([{ type: "content_block_delta", index: 0, delta: { type: "text_delta", text: "a" } }]);
    shell = hubShell(() => ({ pieces: [text], fail: "stream (HTTP 401)", marker: false }));
    const a = createZanuAdapter("https://hub.example", "tok", "c");
    await expect(collect(a.completeWithTools!([{ role: "user", content: "x" }]))).rejects.toMatchObject({ status: 401 });
    expect(shell.calls.filter((c) => c.cmd === "zanu_proxy_stream")).toHaveLength(1);
  });

  it("refuses before sending when the hub is switched off or the posture forbids a remote hub", async () => {
    shell = hubShell(() => ({ pieces: [REPLY] }));
    useAiSettings.setState({ providerEnabled: { zanu: false } });
    await expect(collect(createZanuAdapter("https://hub.example", "t", "c").completeWithTools!([]))).rejects.toThrow(
      "Zanu Hub is switched off in Settings → AI Models — nothing was sent to it.",
    );
    useAiSettings.setState({ providerEnabled: {} });
    setMode("llm-local");
    await expect(collect(createZanuAdapter("https://hub.example", "t", "c").completeWithTools!([]))).rejects.toThrow('egress "llm-remote"');
    expect(shell.calls.filter((c) => c.cmd === "zanu_proxy_stream")).toEqual([]);
    // a loopback hub is allowed in llm-local mode
    expect((await collect(createZanuAdapter("http://localhost:7000", "t", "c").completeWithTools!([{ role: "user", content: "x" }]))).length).toBeGreaterThan(0);
  });

  it("refuses provider-native tools rather than dropping them", async () => {
    const a = createZanuAdapter("https://hub.example", "t", "c");
    await expect(collect(a.completeWithTools!([], { providerTools: [{ type: "web_search" }] }))).rejects.toThrow(
      "zanu: 1 provider-native tool declaration(s) were supplied, but this adapter does not send them.",
    );
  });
});

describe("the buffered hub request", () => {
  let shell: ScriptedShell;
  afterEach(() => shell?.remove());
  beforeEach(() => useAiSettings.setState({ zanuHubUrl: "https://hub.example", zanuToken: "tok", providerEnabled: {} }));

  it.each([
    ['{"message":"model overloaded"}', { status: 502, message: "Zanu/Bedrock: model overloaded" }],
    ['  \n{ "message" : "x" }', { status: 502, message: "Zanu/Bedrock: x" }],
  ])("a body %j that is only a message is a 502", async (body, err) => {
    shell = installScriptedShell({ zanu_proxy: () => body });
    await expect(zanuInferClaude({ hubUrl: "https://hub.example", token: "tok" }, "c", [{ role: "user", content: "q" }])).rejects.toMatchObject(err);
  });

  it("answers a normal body and sends the Anthropic shape", async () => {
    shell = installScriptedShell({ zanu_proxy: () => '{"content":[]}' });
    expect(await zanuInferClaude({ hubUrl: "https://hub.example/", token: "tok" }, "bedrock-claude", [{ role: "user", content: "q" }], { system: "S" })).toBe('{"content":[]}');
    const a = shell.calls[0].args;
    expect(a.url).toBe("https://hub.example/v1/infer/bedrock-claude");
    expect(JSON.parse(a.body as string)).toEqual({
      max_tokens: 1024,
      system: [{ type: "text", text: "S", cache_control: { type: "ephemeral" } }],
      messages: [{ role: "user", content: "q" }],
    });
  });
});

describe("hub errors", () => {
  it.each([
    ["proxy failed (HTTP 401)", 401, "Unauthorized — check your Zanu Hub token in Settings."],
    ["x (HTTP 403) y", 403, "This feature needs an upgraded Zanu token — paste your Zanu token in Settings. (403: principal not authorized for this connector.)"],
    ["blocked (HTTP 422)", 422, "Content blocked by Zanu vault: blocked (HTTP 422)"],
    ["slow down (HTTP 429) [retry-after=3]", 429, "Rate limited by Zanu Hub — try again shortly."],
    ["(HTTP 502)", 502, "Zanu Hub upstream is unreachable — the connector backend may be down."],
    ["teapot (HTTP 418)", 418, "teapot (HTTP 418)"],
    ["connection refused", 0, "connection refused"],
    ["(HTTP 50)", 0, "(HTTP 50)"],
  ])("%j → %d", (text, status, message) => {
    const e = zanuErrorFromFailure(text);
    expect(e).toBeInstanceOf(ZanuError);
    expect([e.name, e.status, e.message]).toEqual(["ZanuError", status, message]);
  });

  it("keeps the server's retry-after when the status text replaces the message", () => {
    expect(zanuErrorFromFailure("slow down (HTTP 429) [retry-after=3]").retryAfterSec).toBe(3);
    expect(zanuErrorFromFailure("slow down (HTTP 429)").retryAfterSec).toBeUndefined();
  });

  it("the recent-events description cannot be mistaken for a status", () => {
    const r = new RecentEvents();
    expect(r.describe()).toBe("last events: none (no data: line arrived)");
    r.note("a", "{}");
    r.note("b", "{}");
    r.note("error", 'upstream (HTTP 429) [retry-after=5] ' + "z".repeat(300));
    const d = r.describe();
    expect(d.startsWith("last events: b, error; last data: upstream (HTTP_429) [retry_after=5] ")).toBe(true);
    expect(zanuErrorFromFailure(`closed — ${d}`).status).toBe(0);
  });
});

describe("the wire payload", () => {
  it("carries only the latest media in vision mode and notes the others", () => {
    const media = [{ mediaType: "image/png", data: "AAAA" }];
    const msgs = [
      { role: "tool_result" as const, content: "old", toolCallId: "a", mediaBlocks: media },
      { role: "assistant" as const, content: "", toolCalls: [{ id: "b", name: "shot", input: {} }] },
      { role: "tool_result" as const, content: "new", toolCallId: "b", mediaBlocks: media },
    ];
    const vision = toWireMessages(msgs, true);
    expect(vision.carriedImage).toBe(true);
    expect(vision.messages[0].content).toEqual([
      { type: "tool_result", tool_use_id: "a", content: "old [an earlier screenshot was shown here; it is no longer attached]" },
    ]);
    expect(vision.messages[1].content).toEqual([{ type: "tool_use", id: "b", name: "shot", input: {} }]);
    expect(vision.messages[2].content).toEqual([
      {
        type: "tool_result",
        tool_use_id: "b",
        content: [{ type: "image", source: { type: "base64", media_type: "image/png", data: "AAAA" } }, { type: "text", text: "new" }],
      },
    ]);
    expect(toWireMessages(msgs, false).carriedImage).toBe(false);
  });

  it.each<[string, Parameters<typeof buildClaudePayload>[1], number]>([
    ["no system and no tools: both candidates", {}, 2],
    ["system and tools already carry two: two more", { system: "s", tools: [{ name: "t", description: "", inputSchema: {} }] }, 2],
  ])("adds breakpoints, at most four in all: %s", (_n, options, added) => {
    const msgs = [
      { role: "user", content: "first" },
      { role: "assistant", content: "ok" },
      { role: "user", content: "second" },
    ];
    const p = buildClaudePayload(msgs, options);
    const marked = p.messages.filter((m) => Array.isArray(m.content) && m.content.some((b) => "cache_control" in b));
    expect(marked).toHaveLength(added);
    const all = JSON.stringify(p).split('"cache_control"').length - 1;
    expect(all).toBeLessThanOrEqual(4);
  });

  it("leaves breakpoints alone when the budget is spent or the last turn is not a user's", () => {
    const cached = { type: "text", text: "c", cache_control: { type: "ephemeral" } };
    const full = buildClaudePayload(
      [
        { role: "user", content: [cached, cached] },
        { role: "assistant", content: "a" },
        { role: "user", content: "b" },
      ],
      { system: "s", tools: [{ name: "t", description: "", inputSchema: {} }] },
    );
    expect(full.messages[2].content).toBe("b");
    const noAssistant = buildClaudePayload([{ role: "user", content: "only" }], {});
    expect(noAssistant.messages[0].content).toBe("only");
  });
});

describe("the egress size guard", () => {
  beforeEach(() => {
    resetEgressNotice();
    useToast.setState({ message: "", visible: false });
  });
  it.each([
    [EGRESS_LIMIT, undefined, ""],
    [EGRESS_LIMIT + 1, undefined, "This request is 0.50 MB, well over the 0.50 MB that sends reliably. It may time out."],
    [EGRESS_LIMIT + 1, "screenshot" as const, ""],
  ])("%d bytes (%s)", (bytes, sanctioned, notice) => {
    vi.spyOn(console, "warn").mockImplementation(() => {});
    vi.spyOn(console, "info").mockImplementation(() => {});
    checkEgressSize("hub-fetch", bytes, "x", sanctioned);
    expect(useToast.getState().visible ? useToast.getState().message : "").toBe(notice);
  });
  it("names image data, and shows the notice at most once in 30 s", () => {
    vi.useFakeTimers();
    try {
      vi.spyOn(console, "warn").mockImplementation(() => {});
      const body = `{"a":"data:image/png;base64,${"A".repeat(600000)}"}`;
      checkEgressSize("hub-fetch", body.length, body);
      expect(useToast.getState().message).toBe("This request is 0.57 MB — 0.57 MB of it is image data that the model cannot read. It will probably time out. Please report it (#834).");
      useToast.setState({ message: "" });
      vi.advanceTimersByTime(29000);
      checkEgressSize("hub-fetch", body.length, body);
      expect(useToast.getState().message).toBe("");
      vi.advanceTimersByTime(1000);
      checkEgressSize("hub-fetch", 600000, "B".repeat(600000));
      expect(useToast.getState().message).toContain("of it is attachment data");
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the hub catalogue", () => {
  it.each<[Record<string, unknown>, string, string[], string]>([
    [{ id: "bedrock-claude", modalities: ["text-to-text", "image-to-text"] }, "bedrock-claude", ["text", "vision"], "bedrock-claude"],
    [{ id: "sd", capabilities: { modalities: ["text-to-image"] } }, "sd", ["image"], "sd"],
    [{ id: "w", capabilities: ["asr"], display_name: "Whisper" }, "w", ["audio"], "Whisper"],
    [{ id: "k", category: "tts" }, "k", ["audio"], "k"],
    [{ id: "v", kind: "vision" }, "v", ["vision"], "v"],
    [{ id: "x", kind: "embedding-ish" }, "x", [], "x"],
    [{ id: "flux-pro" }, "flux-pro", ["image"], "flux-pro"],
    [{ id: "moonshine-base" }, "moonshine-base", ["audio"], "moonshine-base"],
    [{ id: "plain" }, "plain", ["text"], "plain"],
    [{ id: "c", model: "claude-haiku-4-5", display_name: "Claude", modalities: ["chat"] }, "c/claude-haiku-4-5", ["text"], "Claude · claude-haiku-4-5"],
    [{ id: "same", model: "same" }, "same", ["text"], "same"],
  ])("row %j", (raw, id, caps, label) => {
    const r = hubModelRow(raw);
    expect([r.id, r.capabilities, r.label]).toEqual([id, caps, label]);
  });

  it("discovers, remembers and answers vision and the declared model", async () => {
    const shell = installScriptedShell({
      zanu_get: () => JSON.stringify({ data: [{ id: "bedrock-claude", model: "claude-haiku-4-5", modalities: ["text", "vision"] }, { id: "img", kind: "image" }] }),
    });
    try {
      const rows = await listZanuConnectors({ hubUrl: "https://hub.example", token: "t" });
      expect(rows.map((r) => r.id)).toEqual(["bedrock-claude/claude-haiku-4-5", "img"]);
      expect(useHubCatalog.getState().catalogs["https://hub.example"]).toHaveLength(2);
      expect(hubDeclaresVision("https://hub.example/", "bedrock-claude")).toBe(true);
      expect(hubDeclaresVision("https://hub.example", "img")).toBe(false);
      expect(hubDeclaredModel("https://hub.example", "bedrock-claude")).toBe("claude-haiku-4-5");
    } finally {
      shell.remove();
    }
  });
});

describe("the line splitter", () => {
  it("gives the same lines however the text is cut, holding the unfinished line back", async () => {
    const { LineSplitter } = await import("./sse");
    const text = "data: a\n\ndata: {\"x\": 1}\nlong" + "y".repeat(50) + "\n\ntail";
    for (let size = 1; size <= text.length; size++) {
      const s = new LineSplitter();
      const lines: string[] = [];
      for (let i = 0; i < text.length; i += size) lines.push(...s.push(text.slice(i, i + size)));
      expect([...lines, ...s.flush()], `pieces of ${size}`).toEqual(text.split("\n"));
    }
  });
});
