/// <reference types="node" />
// The AI layer through the real core (halm-console) against the loopback fakes.
import { request } from "node:http";
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { anthropicEvents, startFakes, type Fakes } from "../../test/fakes";
import { useNetworkModeStore } from "../net/posture";
import { proxyFetchFor } from "../net/proxyFetch";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import { createAnthropicAdapter, createGeminiAdapter } from "./direct";
import { createOpenAiImageAdapter } from "./images";
import { createZanuLocalAdapter } from "./local";
import { ZanuEmbeddings } from "./embeddings";
import { createZanuAdapter, listZanuConnectors, setOAuthTokenSource } from "./hub";
import { replaceProviderEndpoints } from "./models";
import { searchHub } from "./search";
import { AI_DEFAULTS, useAiSettings } from "./settings";
import type { AdapterEvent } from "./types";

let shell: ConsoleShell;
let fakes: Fakes;
let remote: Fakes;

beforeAll(async () => {
  fakes = await startFakes({ hub: { remote: true }, daemon: { dimension: 4 }, anthropic: {}, gemini: { https: true } });
  remote = await startFakes({ openai: { remote: true } });
  shell = await installConsoleShell({ env: { ZANU_LOCAL_URL: fakes.urls.daemon! } });
  replaceProviderEndpoints({ anthropic: `${fakes.urls.anthropic}/v1/messages`, gemini: `${fakes.urls.gemini}/v1beta/models` });
}, 30000);
afterAll(async () => {
  await shell?.remove();
  await fakes?.stop();
  await remote?.stop();
});
beforeEach(() => {
  vi.spyOn(console, "info").mockImplementation(() => {});
  vi.spyOn(console, "warn").mockImplementation(() => {});
  useAiSettings.setState({ ...AI_DEFAULTS, zanuHubUrl: fakes.urls.hub!, zanuToken: "hub-token", apiKeys: {} });
});
afterEach(() => {
  fakes.reset();
  remote.reset();
  useNetworkModeStore.setState({ mode: "online" });
  setOAuthTokenSource(null);
  vi.restoreAllMocks();
});

async function text(gen: AsyncGenerator<string, unknown>): Promise<string> {
  let s = "";
  for await (const t of gen) s += t;
  return s;
}
async function events(gen: AsyncGenerator<AdapterEvent>): Promise<AdapterEvent[]> {
  const out: AdapterEvent[] = [];
  for await (const e of gen) out.push(e);
  return out;
}
/** POST /__fake/config from outside the page, as another process would. */
function configure(base: string, settings: object): Promise<void> {
  return new Promise((resolve, reject) => {
    const req = request(`${base}/__fake/config`, { method: "POST", headers: { "content-type": "application/json" } }, (res) => {
      res.resume();
      res.on("end", () => resolve());
    });
    req.on("error", reject);
    req.end(JSON.stringify(settings));
  });
}
const hub = () => createZanuAdapter(fakes.urls.hub!, "hub-token", "bedrock-claude");
const infer = (n = 0) => fakes.hub.log().filter((r) => r.path.startsWith("/v1/infer/"))[n];

describe("the hub through the core", () => {
  it.each([1, 2, 3, 5, 7])("reads a reply cut into pieces of %d bytes", async (size) => {
    fakes.hub.script({ path: "/v1/infer/*", sse: anthropicEvents({ text: ["Grüße ", "😀 from", " the hub"] }), chunkSizes: [size] });
    expect(await text(hub().complete([{ role: "user", content: "hi" }]))).toBe("Grüße 😀 from the hub");
    expect(infer().headers.authorization).toBe("Bearer hub-token");
  });

  it("a cut inside a character fails as a cut, not as an end", async () => {
    const sse = anthropicEvents({ text: ["éé", "never"] });
    fakes.hub.script({ path: "/v1/infer/*", sse, chunkSizes: [150], cutAfterChunk: 2 });
    await expect(text(hub().complete([{ role: "user", content: "hi" }]))).rejects.toMatchObject({ name: "ZanuError", message: expect.stringContaining("last events:") });
  });

  it("an error event, a close before message_stop and a 429 each fail with their status", async () => {
    fakes.hub.script({ path: "/v1/infer/*", sse: [{ data: { type: "error", error: { type: "overloaded_error", message: "busy" } } }] });
    await expect(text(hub().complete([{ role: "user", content: "x" }]))).rejects.toMatchObject({ status: 529, message: "Zanu/Bedrock stream: busy" });
    fakes.hub.script({ path: "/v1/infer/*", sse: anthropicEvents({ text: ["half"] }).filter((e) => (e.data as { type: string }).type !== "message_stop") });
    await expect(text(hub().complete([{ role: "user", content: "x" }]))).rejects.toThrow(/message_delta; last data: /);
    fakes.hub.script({ path: "/v1/infer/*", status: 429, headers: { "retry-after": "7" }, body: { message: "slow down" } });
    const e = await text(hub().complete([{ role: "user", content: "x" }])).catch((x) => x);
    expect(e.status).toBe(429);
    expect(infer(2)).toBeDefined();
    expect(fakes.hub.log().filter((r) => r.path.startsWith("/v1/infer/"))).toHaveLength(3);
  });

  it("a 401 before any event is retried once with a refreshed sign-in token", async () => {
    useAiSettings.setState({ zanuAuthMode: "oauth" });
    const asked: boolean[] = [];
    setOAuthTokenSource(async (force) => (asked.push(force), force ? "hub-token" : "stale-token"));
    const a = createZanuAdapter(fakes.urls.hub!, "", "bedrock-claude");
    expect(await text(a.complete([{ role: "user", content: "x" }]))).toBe("Hello from the fake hub.");
    const bearers = fakes.hub.log().filter((r) => r.path.startsWith("/v1/infer/")).map((r) => r.headers.authorization);
    expect(bearers).toEqual(["Bearer stale-token", "Bearer hub-token"]);
    expect(asked).toEqual([false, true]);
  });

  it("discovers the catalogue through zanu_get", async () => {
    const rows = await listZanuConnectors({ hubUrl: fakes.urls.hub!, token: "hub-token" });
    expect(rows.find((r) => r.id === "bedrock-claude/claude-sonnet-4")?.capabilities).toEqual(["text", "vision"]);
    expect(rows.find((r) => r.id === "whisper-large")?.capabilities).toEqual(["audio"]);
  });

  it("offline refuses before anything reaches the hub", async () => {
    useNetworkModeStore.setState({ mode: "offline" });
    await expect(text(hub().complete([{ role: "user", content: "x" }]))).rejects.toThrow('egress "llm-remote" is blocked in offline mode');
    await expect(searchHub({ query: "q" })).rejects.toThrow('egress "web" is blocked in offline mode');
    expect(fakes.hub.log()).toEqual([]);
  });

  it("a search asking for 200 results sends 50", async () => {
    await searchHub({ query: "cats", maxResults: 200 }).catch(() => null);
    expect(JSON.parse(fakes.hub.log()[0].body).max_results).toBe(50);
  });
});

describe("the hosted providers through the core's streamed proxy", () => {
  it("Anthropic's tool input split across pieces and its web search arrive whole", async () => {
    const sse = anthropicEvents({
      webSearch: { id: "ws1", query: "q", results: [{ url: "https://r.test", title: "R", page_age: "2d" }] },
      tools: [{ id: "tu1", name: "calc", input: { expr: "1+2", note: "ü" }, pieces: 4 }],
      stopReason: "tool_use",
    });
    fakes.anthropic.script({ path: "/v1/messages", sse, chunkSizes: [3, 5, 7] });
    const out = await events(createAnthropicAdapter("sk-ant-fake").completeWithTools!([{ role: "user", content: "q" }]));
    expect(out).toContainEqual({ type: "search_results", results: [{ url: "https://r.test", title: "R", pageAge: "2d" }], isError: false });
    expect(out).toContainEqual({ type: "tool_call", call: { id: "tu1", name: "calc", input: { expr: "1+2", note: "ü" } } });
    expect(out.at(-1)).toEqual({ type: "finish", reason: "tool" });
  });

  it("Gemini's key goes in the header, not the query", async () => {
    const a = createGeminiAdapter("gemini-fake-key");
    const reply = await text(a.complete([{ role: "user", content: "hello" }]));
    expect(reply.length).toBeGreaterThan(0);
    const req = fakes.gemini.log()[0];
    expect(req.query).not.toContain("key=");
    expect(req.headers["x-goog-api-key"]).toBe("gemini-fake-key");
  });

  it("an abort before the head rejects at once and cancels the core's stream", async () => {
    fakes.anthropic.script({ path: "/slow", hang: true });
    const ctl = new AbortController();
    const pending = proxyFetchFor("web")(`${fakes.urls.anthropic}/slow`, { signal: ctl.signal });
    await new Promise((r) => setTimeout(r, 200));
    ctl.abort();
    await expect(pending).rejects.toMatchObject({ name: "AbortError" });
    // the core answers the next request: the cancelled one holds nothing up
    fakes.anthropic.script({ path: "/after", body: "next" });
    expect(await (await proxyFetchFor("web")(`${fakes.urls.anthropic}/after`)).text()).toBe("next");
  });

  it("a body that goes quiet past the idle time-out errors instead of ending", async () => {
    fakes.anthropic.script({ path: "/quiet", body: "first-part|second-part", splitAt: [11], chunkDelayMs: 2500 });
    const res = await proxyFetchFor("web")(`${fakes.urls.anthropic}/quiet`, { idleTimeoutSecs: 1 });
    expect(res.status).toBe(200);
    await expect(res.text()).rejects.toThrow();
  });

  it("a redirect to another origin is followed without the credentials", async () => {
    fakes.anthropic.script({ path: "/hop", status: 302, headers: { location: `${remote.urls.openai}/landing` } });
    remote.openai.script({ path: "/landing", body: "landed" });
    const res = await proxyFetchFor("web")(`${fakes.urls.anthropic}/hop`, { headers: { authorization: "Bearer s", "x-api-key": "k", accept: "text/plain" } });
    expect(await res.text()).toBe("landed");
    const landed = remote.openai.log()[0];
    expect(landed.headers.authorization).toBeUndefined();
    expect(landed.headers["x-api-key"]).toBeUndefined();
    expect(landed.headers.accept).toBe("text/plain");
  });
});

describe("the local daemon's adapter through the core", () => {
  const local = (model = "qwen3:8b") => createZanuLocalAdapter(fakes.urls.daemon!, model);

  it("streams a chat completion with the local sampling settings", async () => {
    expect(await text(local().complete([{ role: "user", content: "hi" }, { role: "tool_result", content: "r" }], { system: "S" }))).toBe(
      "Hello from the fake daemon.",
    );
    const sent = JSON.parse(fakes.daemon.log().find((r) => r.path === "/v1/chat/completions")!.body);
    expect(sent).toMatchObject({ model: "qwen3:8b", stream: true, reasoning_effort: "none", temperature: 0.7, top_p: 0.8 });
    expect(sent.messages.map((m: { role: string }) => m.role)).toEqual(["system", "user", "user"]);
  });

  it("lists chat and embedding models by name, and the installed speech models", async () => {
    const rows = await local().listModels();
    const caps = Object.fromEntries(rows.map((r) => [r.label, r.capabilities[0]]));
    expect(caps).toMatchObject({ "qwen3:8b": "text", "llama3-r1": "text", "nomic-embed-text": "embedding", "bge-small": "embedding", e5_large: "embedding", minilm: "embedding" });
    expect(caps["whisper-small (active)"]).toBe("audio");
    expect(caps["whisper-large"]).toBe("audio");
    expect(caps["moonshine-base"]).toBeUndefined();
  });

  it("a reply that only thinks answers with its thinking; one with nothing says why it was not retried", async () => {
    fakes.daemon.script({ path: "/v1/messages", sse: anthropicEvents({ thinking: ["deep ", "thought"] }) });
    const thought = await events(local().completeWithTools!([{ role: "user", content: "x" }]));
    expect(thought.filter((e) => e.type === "text")).toEqual([{ type: "text", delta: "deep thought" }]);
    fakes.daemon.script({ path: "/v1/messages", headers: { "content-type": "text/event-stream" }, body: "" });
    await expect(events(local("tiny:1b").completeWithTools!([{ role: "user", content: "x" }]))).rejects.toThrow(
      /^Zanu \(local\) accepted a 0 KB request .* exceeds "tiny:1b"'s context window\. It was NOT retried/,
    );
  });

  it("a missing model reads as the daemon's own refusal", async () => {
    fakes.daemon.script({ path: "/v1/chat/completions", status: 404, body: { type: "error", error: { type: "not_found_error", message: "model nope not found" } } });
    await expect(text(local("nope").complete([{ role: "user", content: "x" }]))).rejects.toThrow(
      "Zanu (local) does not have that model — model nope not found. Install it, or pick one it does have in Settings → AI Models → Local Zanu.",
    );
  });
});

describe("image generation through the core", () => {
  it("OpenAI images come back as Base64, never fetched from a URL the reply names", async () => {
    replaceProviderEndpoints({ openaiImages: `${remote.urls.openai}/v1/images/generations` });
    const url = await createOpenAiImageAdapter("sk-openai-fake").generate("a cat", { aspectRatio: "16:9" });
    expect(url.startsWith("data:image/png;base64,")).toBe(true);
    expect(JSON.parse(remote.openai.log()[0].body)).toMatchObject({ model: "dall-e-3", size: "1792x1024", n: 1, response_format: "b64_json" });
  });
});

describe("the daemon's embeddings through the core", () => {
  it("probes, embeds, and turns a dimension switch into zero vectors", async () => {
    const e = new ZanuEmbeddings(fakes.urls.daemon!, "nomic-embed");
    expect(await e.probe(5000)).toEqual({ ok: true });
    expect(e.dimension).toBe(4);
    const [a, b] = await e.embedBatch(["alpha", "beta"]);
    expect([a.length, b.length]).toEqual([4, 4]);
    expect(Math.hypot(...a)).toBeCloseTo(1, 5);
    const sent = fakes.daemon.log().filter((r) => r.path === "/v1/embeddings");
    expect(JSON.parse(sent[0].body).keep_alive).toBe("30m");
    await configure(fakes.urls.daemon!, { dimension: 6 });
    expect(Array.from(await e.embed("gamma"))).toEqual([0, 0, 0, 0]);
  });

  it("adopts a slow first answer during the warm-up", async () => {
    fakes.daemon.script({ path: "/v1/embeddings", delayMs: 700, body: { data: [{ index: 0, embedding: [3, 4] }] } });
    const e = new ZanuEmbeddings(fakes.urls.daemon!, "slow-embed");
    const r = await e.probeWithWarmup(300, 5000);
    expect(r).toMatchObject({ ok: false, reason: "loading" });
    expect(await (r as { pending: Promise<boolean> }).pending).toBe(true);
    expect(e.dimension).toBe(2);
  });
});
