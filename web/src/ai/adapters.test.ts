import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { useNetworkModeStore } from "../net/posture";
import { installScriptedShell, streamingCommand, type ScriptedShell } from "../test/scriptedShell";
import { getActiveAdapter, joinLabels, noAdapterReason } from "./active";
import { estimateTokens, fitRequest, fitToBudget, totalCost, TRIM_MARKER } from "./budget";
import { localAccepted, parseLocalPicks, resolveActionId, ZanuLlmClient } from "./classifier";
import { createAnthropicAdapter, createGeminiAdapter } from "./direct";
import { parseImageAspect } from "./images";
import { localErrorText } from "./local";
import { providerEndpoints } from "./models";
import { AI_DEFAULTS, useAiSettings, type AiSettings, type AiSession } from "./settings";
import type { AdapterEvent, ChatMessage } from "./types";

function settings(s: Partial<AiSettings & AiSession>) {
  useAiSettings.setState({ ...AI_DEFAULTS, zanuHubUrl: "", apiKeys: {}, zanuToken: "", ...s });
}

describe("choosing the adapter", () => {
  afterEach(() => useNetworkModeStore.setState({ mode: "online" }));

  it.each<[string, Partial<AiSettings & AiSession>, "online" | "llm-local" | "offline", string | null]>([
    ["the pin wins", { activeModels: { ...AI_DEFAULTS.activeModels, intelligent: "openai:gpt-4o-mini" }, apiKeys: { openai: "k", anthropic: "k" } }, "online", "openai"],
    ["an unusable pin falls back to the preferred provider", { provider: "anthropic", activeModels: { ...AI_DEFAULTS.activeModels, intelligent: "gemini:x" }, apiKeys: { anthropic: "k" } }, "online", "anthropic"],
    ["a single buildable provider is used", { provider: "zanu", apiKeys: { gemini: "k" }, providerEnabled: { "zanu-local": false } }, "online", "gemini"],
    ["two buildable providers and no pin: none", { provider: "zanu", apiKeys: { gemini: "k", openai: "k" }, providerEnabled: { "zanu-local": false } }, "online", null],
    ["llm-local with a loopback daemon uses it", { provider: "anthropic", apiKeys: { anthropic: "k" } }, "llm-local", "zanu-local"],
    ["a switched-off pin is passed over", { provider: "openai", apiKeys: { openai: "k", anthropic: "k" }, activeModels: { ...AI_DEFAULTS.activeModels, intelligent: "anthropic:claude-haiku-4-5" }, providerEnabled: { anthropic: false } }, "online", "openai"],
  ])("%s", (_n, s, mode, id) => {
    settings(s);
    useNetworkModeStore.setState({ mode });
    expect(getActiveAdapter("intelligent")?.id ?? null).toBe(id);
  });

  it("builds the hub adapter from a pinned connector/model text", () => {
    settings({ zanuHubUrl: "https://hub.example", activeModels: { ...AI_DEFAULTS.activeModels, intelligent: "zanu:bedrock-claude/claude-haiku-4-5" } });
    expect(getActiveAdapter()?.name).toBe("Zanu Hub — bedrock-claude/claude-haiku-4-5");
  });

  it.each<[string, Partial<AiSettings & AiSession>, "online" | "offline", string]>([
    ["offline", {}, "offline", "Local-models/Offline mode is on but no on-device model is reachable — point zanu-local at a localhost daemon, or click the network mode pill (top-right) to go Online."],
    ["two on", { apiKeys: { openai: "k" }, providerEnabled: {} }, "online", "No model is pinned for this role and OpenAI and Zanu (local) are all switched on — pick one in Settings → AI Models → Active Models."],
    ["one off", { providerEnabled: { "zanu-local": false } }, "online", "Zanu (local) is switched off in Settings → AI Models, and nothing else is configured — switch one back on, or add a provider."],
    ["two off", { providerEnabled: { "zanu-local": false, gemini: false } }, "online", "Gemini and Zanu (local) are switched off in Settings → AI Models, and nothing else is configured — switch one back on, or add a provider."],
  ])("noAdapterReason: %s", (_n, s, mode, text) => {
    settings(s);
    useNetworkModeStore.setState({ mode });
    expect(noAdapterReason()).toBe(text);
  });

  it.each([[[], "Nothing"], [["A"], "A"], [["A", "B"], "A and B"], [["A", "B", "C"], "A, B and C"]])("joins %j as %s", (l, t) => {
    expect(joinLabels(l as string[])).toBe(t);
  });
});

describe("the request budget", () => {
  beforeEach(() => {
    vi.spyOn(console, "info").mockImplementation(() => {});
    vi.spyOn(console, "warn").mockImplementation(() => {});
  });

  it.each([
    ["", 0],
    ["abcd", 2],
    ["é", 2],
    [`data:image/png;base64,${"A".repeat(1128)}`, Math.ceil(1150 / 1.15)],
    // a code point outside the BMP is one character; a lone surrogate is one too
    ["😀", 2],
    ["a\ud800b", 3],
    ["\udc00\ud83d\ude00", 3],
    // a Base64 run is media from 4,096 characters on
    ["A".repeat(4095), Math.ceil(4095 / 3.2)],
    [`${"A".repeat(4096)} tail`, Math.ceil(4096 / 1.15 + 5 / 3.2)],
    [`é${"+/=9".repeat(1024)}`, Math.ceil(4096 / 1.15 + 1.5)],
  ])("estimates %j at %d tokens", (t, n) => {
    expect(estimateTokens(t)).toBe(n);
  });

  const big = "x ".repeat(16000); // 10,000 tokens (spaces keep it from reading as Base64)
  it("trims tool results first, then older turns, and leaves the live user turn alone", () => {
    const msgs: ChatMessage[] = [
      { role: "user", content: big },
      { role: "assistant", content: "", toolCalls: [{ id: "c1", name: "read_file", input: { p: 1 } }] },
      { role: "tool_result", toolCallId: "c1", content: big },
      { role: "assistant", content: big },
      { role: "user", content: "now" },
    ];
    // ceiling = floor(12,000 × 0.9) − 2048 = 8,752: every big item but the live user turn goes
    const out = fitToBudget(msgs, {}, 12000);
    expect(out[2].content.startsWith(`${TRIM_MARKER} the result of read_file (32000 bytes, ≈10000 tokens) was dropped`)).toBe(true);
    expect(out[2].toolCallId).toBe("c1");
    expect(out[0].content.startsWith(`${TRIM_MARKER} an earlier user turn`)).toBe(true);
    expect(out[1].toolCalls).toEqual([{ id: "c1", name: "read_file", input: {} }]);
    expect(out[3].content.startsWith(`${TRIM_MARKER} an earlier assistant turn`)).toBe(true);
    expect(out[4].content).toBe("now");
    expect(fitToBudget(out, {}, 12000)).toBe(out);
    expect(msgs[2].content).toBe(big);
  });

  it("keeps its running total equal to a full recount, pictures included", () => {
    const msgs: ChatMessage[] = [{ role: "user", content: "start" }];
    for (let i = 0; i < 30; i++) {
      msgs.push({ role: "assistant", content: `step ${i} ü`, toolCalls: [{ id: `c${i}`, name: "look", input: { i } }] });
      msgs.push({ role: "tool_result", toolCallId: `c${i}`, content: "r ".repeat(300 + i * 40), ...(i % 7 === 0 ? { mediaBlocks: [{ mediaType: "image/png", data: "AAAA" }] } : {}) });
    }
    msgs.push({ role: "user", content: "now" });
    for (const window of [6000, 9000, 14000, 30000]) {
      const { messages, estimate } = fitRequest(msgs, { system: "sys" }, window);
      expect(estimate).toBe(totalCost(messages, { system: "sys" }));
    }
  });

  it("sends an untrimmable conversation as it is, with the OVER line", () => {
    const warn = vi.spyOn(console, "warn");
    const msgs: ChatMessage[] = [{ role: "user", content: big }];
    expect(fitToBudget(msgs, { system: big }, 20000)).toEqual(msgs);
    expect(String(warn.mock.calls.at(-1)?.[0])).toMatch(/^\[request-budget\] OVER /);
  });
});

describe("parseImageAspect", () => {
  it.each([
    ["--ar 16:9 a banner of mountains", undefined, { aspect: "16:9", prompt: "a banner of mountains" }],
    ["a banner of mountains", undefined, { aspect: "21:9", prompt: "a banner of mountains" }],
    ["a cat 4:5 photo", undefined, { aspect: "4:5", prompt: "a cat photo" }],
    ["a portrait of a dog", "1:1", { aspect: "9:16", prompt: "a portrait of a dog" }],
    ["widescreen city", undefined, { aspect: "16:9", prompt: "widescreen city" }],
    ["a square tile", undefined, { aspect: "1:1", prompt: "a square tile" }],
    ["a cat", "3:2", { aspect: "3:2", prompt: "a cat" }],
    ["a cat", undefined, { prompt: "a cat" }],
    ["7:3 is not a listed ratio", undefined, { prompt: "7:3 is not a listed ratio" }],
  ])("%j (default %s)", (p, d, r) => {
    expect(parseImageAspect(p, d)).toEqual(r);
  });
});

describe("the routing classifiers", () => {
  const cands = [
    { id: "doc.open", description: "open" },
    { id: "sheet.new_row", description: "row" },
    { id: "mail.open", description: "mail" },
  ];
  it.each([
    ['{"picks":[{"actionId":"Doc.Open","confidence":0.9}]}', [{ id: "doc.open", confidence: 0.9 }]],
    ['<think>hmm {"picks":[]}</think>{"actionId":"sheet.newrow","confidence":2}', [{ id: "sheet.new_row", confidence: 1 }]],
    ['Sure! {"picks":[{"actionId":"x.new_row"},{"actionId":"nope"},{"actionId":"doc.open","confidence":0.3},{"actionId":"mail.open"}]} done', [
      { id: "sheet.new_row", confidence: 0.6 },
      { id: "doc.open", confidence: 0.3 },
    ]],
    ['[{"actionId":"open","confidence":0.5}]', []],
    ["not json", []],
  ])("local picks of %j", (text, picks) => {
    expect(parseLocalPicks(text, cands)).toEqual(picks);
  });

  it("resolves ids exactly, loosely, or by their last part only when one matches", () => {
    expect(resolveActionId("doc.open", cands)).toBe("doc.open");
    expect(resolveActionId("DOC_OPEN", cands)).toBe("doc.open");
    expect(resolveActionId("open", cands)).toBeNull();
  });

  it.each([
    [{ a: 0.65 }, true],
    [{ a: 0.649 }, false],
    [{ a: 0.7, b: 0.35 }, true],
    [{ a: 0.7, b: 0.36 }, false],
    [{}, false],
  ])("accepts the local answer %j: %s", (p, ok) => {
    expect(localAccepted(p)).toBe(ok);
  });

  it("the remote client keeps the best confidence per known id", async () => {
    expect(() => new ZanuLlmClient({ hubUrl: "", token: "t" })).toThrow("ZanuLlmClient: hubUrl is required");
    expect(() => new ZanuLlmClient({ hubUrl: "h", token: "" })).toThrow("ZanuLlmClient: token is required");
    const reply = {
      content: [{ type: "tool_use", name: "pick_action", input: { picks: [{ actionId: "doc.open", confidence: 0.4 }, { actionId: "doc.open", confidence: 0.8 }, { actionId: "zzz", confidence: 1 }], rationale: "r" } }],
    };
    const shell = installScriptedShell({
      proxy_http_stream: streamingCommand(() => [{ kind: "head", status: 200, headers: {} }, JSON.stringify(reply)]),
      zanu_proxy_stream_cancel: () => true,
    });
    try {
      const c = new ZanuLlmClient({ hubUrl: "https://hub.example/", token: "t" });
      expect(await c.classify({ prompt: "p", candidates: [] })).toEqual({ posterior: {}, rationale: "no candidates supplied" });
      expect(await c.classify({ prompt: "open my doc", candidates: cands })).toEqual({ posterior: { "doc.open": 0.8 }, rationale: "r" });
      const sent = shell.calls.find((x) => x.cmd === "proxy_http_stream")!.args;
      expect(sent.url).toBe("https://hub.example/v1/infer/bedrock-claude");
      expect(JSON.parse(sent.body as string)).toMatchObject({ model: "claude-haiku-4-5", max_tokens: 96, tool_choice: { type: "tool", name: "pick_action" } });
    } finally {
      shell.remove();
    }
  });
});

describe("the direct adapters", () => {
  let shell: ScriptedShell;
  afterEach(() => shell?.remove());

  function provider(status: number, pieces: string[]) {
    shell = installScriptedShell({
      proxy_http_stream: streamingCommand(() => [{ kind: "head", status, headers: { "content-type": "text/event-stream" } }, ...pieces]),
      zanu_proxy_stream_cancel: () => true,
    });
  }

  it("Gemini sends its key in a header, never in the query", async () => {
    provider(200, ['data: {"candidates":[{"content":{"parts":[{"text":"hi"}]},"finishReason":"STOP"}]}\n\n']);
    const a = createGeminiAdapter("gm-secret");
    const out: string[] = [];
    const gen = a.complete([{ role: "user", content: "q" }]);
    let r = await gen.next();
    while (!r.done) {
      out.push(r.value);
      r = await gen.next();
    }
    expect([out, r.value]).toEqual([["hi"], "stop"]);
    const sent = shell.calls[0].args;
    expect(sent.url).toBe(`${providerEndpoints.gemini}/gemini-2.0-flash:streamGenerateContent?alt=sse`);
    expect(String(sent.url)).not.toContain("gm-secret");
    expect((sent.headers as Record<string, string>)["x-goog-api-key"]).toBe("gm-secret");
  });

  it("Anthropic reads split tool input, web search results and pause_turn; a failed status throws the provider's message", async () => {
    const ev = (o: object) => `data: ${JSON.stringify(o)}\n`;
    const stream =
      ev({ type: "content_block_start", index: 0, content_block: { type: "server_tool_use", id: "s1", name: "web_search", input: { query: "q" } } }) +
      ev({ type: "content_block_start", index: 1, content_block: { type: "web_search_tool_result", content: [{ url: "https://e.x", title: "E", page_age: "1d" }] } }) +
      ev({ type: "content_block_start", index: 2, content_block: { type: "web_search_tool_result", content: { error_code: "max_uses_exceeded" } } }) +
      ev({ type: "content_block_start", index: 3, content_block: { type: "tool_use", id: "t", name: "calc" } }) +
      ev({ type: "content_block_delta", index: 3, delta: { type: "input_json_delta", partial_json: '{"a":' } }) +
      ev({ type: "content_block_delta", index: 3, delta: { type: "input_json_delta", partial_json: "1" } }) +
      ev({ type: "content_block_stop", index: 3 }) +
      ev({ type: "message_delta", delta: { stop_reason: "pause_turn" } });
    const mid = Math.floor(stream.length / 2);
    provider(200, [stream.slice(0, mid), stream.slice(mid)]);
    const events: AdapterEvent[] = [];
    for await (const e of createAnthropicAdapter("sk-ant").completeWithTools!([{ role: "user", content: "q" }], { providerTools: [{ type: "web_search_20250305", name: "web_search", max_uses: 5 }] }))
      events.push(e);
    expect(events.filter((e) => e.type !== "tool_arg_progress")).toEqual([
      { type: "server_tool_use", id: "s1", name: "web_search", input: { query: "q" } },
      { type: "search_results", results: [{ url: "https://e.x", title: "E", pageAge: "1d" }], isError: false },
      { type: "search_results", results: [], isError: true, errorCode: "max_uses_exceeded" },
      { type: "tool_call", call: { id: "t", name: "calc", input: { _raw: '{"a":1' } } },
      { type: "finish", reason: "pause" },
    ]);
    const body = JSON.parse(shell.calls[0].args.body as string);
    expect(body.tools).toEqual([{ type: "web_search_20250305", name: "web_search", max_uses: 5 }]);
    expect((shell.calls[0].args.headers as Record<string, string>)["anthropic-version"]).toBe("2023-06-01");
    shell.remove();

    provider(401, ['{"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key"}}']);
    await expect(createAnthropicAdapter("bad").complete([{ role: "user", content: "q" }]).next()).rejects.toThrow("invalid x-api-key");
  });
});

describe("the local daemon's error text", () => {
  it.each([
    ['{"type":"error","error":{"type":"not_found_error","message":"model qwen9 not found"}}\n', "Zanu (local) does not have that model — model qwen9 not found. Install it, or pick one it does have in Settings → AI Models → Local Zanu."],
    ['data: {"type":"error","error":{"type":"overloaded","message":"busy"}}\nmore', "Zanu (local) refused the request — busy"],
    ["plain failure", null],
  ])("%j", (raw, text) => {
    expect(localErrorText(raw)).toBe(text);
  });
});

describe("provider-native web search", () => {
  it.each([
    ["claude-opus-4-6", false, "web_search_20260209"],
    ["claude-sonnet-4-7", false, "web_search_20260209"],
    ["claude-opus-5", false, "web_search_20260209"],
    ["claude-sonnet-4-5", false, "web_search_20250305"],
    ["claude-haiku-4-5", false, "web_search_20250305"],
    ["claude-opus-4-6", true, null],
  ])("%s (hub ready %s) → %s", async (model, hubReady, type) => {
    const { nativeWebSearch } = await import("./direct");
    const r = nativeWebSearch({ id: "anthropic", model }, hubReady);
    expect(r?.tool.type ?? null).toBe(type);
    if (r) expect(r).toMatchObject({ tool: { name: "web_search", max_uses: 5 }, withhold: "agent_tools_web_search_both" });
  });
  it("is only the Anthropic adapter's", async () => {
    const { nativeWebSearch } = await import("./direct");
    expect(nativeWebSearch({ id: "openai", model: "gpt-4o" }, false)).toBeNull();
  });
});

describe("usage text", () => {
  it.each([
    [{ inputTokens: 10, outputTokens: 5 }, "in:10 out:5"],
    [{ inputTokens: 10, inputTokensFinal: 12, outputTokens: 5 }, "in:est 10 → real 12 out:5"],
    [{ inputTokens: 10, inputTokensFinal: 10 }, "in:10 out:?"],
    [{ outputTokens: 1, cacheReadInputTokens: 3 }, "in:? out:1 cache_read:3 cache_write:?"],
  ])("%j → %s", async (u, t) => {
    const { formatUsage } = await import("./types");
    expect(formatUsage(u)).toBe(t);
  });
});

describe("choosing the image adapter", () => {
  afterEach(() => useNetworkModeStore.setState({ mode: "online" }));
  it.each<[string, Partial<AiSettings & AiSession>, "online" | "llm-local", [string, string] | null]>([
    ["a pinned OpenAI model", { activeModels: { ...AI_DEFAULTS.activeModels, image: "openai:gpt-image-1" }, apiKeys: { openai: "k", gemini: "g" } }, "online", ["openai", "gpt-image-1"]],
    ["a pinned hub model", { zanuHubUrl: "https://hub.example", activeModels: { ...AI_DEFAULTS.activeModels, image: "zanu:image-gen/sdxl" } }, "online", ["zanu", "image-gen/sdxl"]],
    ["a pinned hub model on a remote hub in llm-local", { zanuHubUrl: "https://hub.example", activeModels: { ...AI_DEFAULTS.activeModels, image: "zanu:image-gen" } }, "llm-local", null],
    ["a loopback hub in llm-local", { zanuHubUrl: "http://localhost:7000", activeModels: { ...AI_DEFAULTS.activeModels, image: "zanu:image-gen" } }, "llm-local", ["zanu", "image-gen"]],
    ["no pin: OpenAI first", { apiKeys: { openai: "k", gemini: "g" } }, "online", ["openai", "dall-e-3"]],
    ["no pin, OpenAI off: Imagen", { apiKeys: { openai: "k", gemini: "g" }, providerEnabled: { openai: false } }, "online", ["gemini", "imagen-3"]],
    ["keys but llm-local", { apiKeys: { openai: "k" } }, "llm-local", null],
  ])("%s", async (_n, s, mode, want) => {
    const { getActiveImageAdapter } = await import("./images");
    settings(s);
    useNetworkModeStore.setState({ mode });
    const got = getActiveImageAdapter();
    expect(got ? [got.adapter.id, got.modelId] : null).toEqual(want);
  });

  it("the hub image adapter reads the image from each reply shape", async () => {
    const { createHubImageAdapter } = await import("./images");
    settings({ zanuHubUrl: "https://hub.example" });
    for (const [reply, ok] of [
      ['{"image":"AAAA"}', true],
      ['{"images":["AAAA"]}', true],
      ['{"data":[{"b64_json":"AAAA"}]}', true],
      ["AAAA", true],
      ['{"other":1}', false],
    ] as const) {
      const shell = installScriptedShell({ zanu_proxy: () => reply });
      try {
        const run = createHubImageAdapter("https://hub.example", "t", "image-gen").generate("a cat", { aspectRatio: "16:9" });
        if (ok) expect(await run).toBe("data:image/png;base64,AAAA");
        else await expect(run).rejects.toThrow('Zanu image: unrecognized response shape — {"other":1}');
        expect(JSON.parse(shell.calls[0].args.body as string)).toEqual({ prompt: "a cat", aspect_ratio: "16:9" });
      } finally {
        shell.remove();
      }
    }
  });
});
