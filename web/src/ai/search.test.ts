import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { useNetworkModeStore } from "../net/posture";
import { installScriptedShell, streamingCommand, type ScriptedShell } from "../test/scriptedShell";
import { enhanceAgentCorpusWithContext } from "./blurbs";
import { listSearchBackends, searchHub, setSearchBackendTool, webSearchTool } from "./search";
import { useAiSettings } from "./settings";

type Route = { status: number; body: string };

describe("hub web search", () => {
  let shell: ScriptedShell;
  let route: Route;
  beforeEach(() => {
    route = { status: 200, body: JSON.stringify({ results: [] }) };
    useAiSettings.setState({ zanuHubUrl: "https://hub.example", zanuToken: "tok", zanuSearchProvider: "", providerEnabled: {} });
    shell = installScriptedShell({
      proxy_http_stream: streamingCommand(() => [{ kind: "head", status: route.status, headers: {} }, route.body]),
      zanu_proxy_stream_cancel: () => true,
      read_secret_file: () => null,
    });
  });
  afterEach(() => {
    shell.remove();
    useNetworkModeStore.setState({ mode: "online" });
  });
  const sent = () => JSON.parse(shell.calls.filter((c) => c.cmd === "proxy_http_stream").at(-1)!.args.body as string);

  it.each([
    [200, 50],
    [0, 1],
    [7.9, 7],
  ])("maxResults %d is sent as max_results %d", async (asked, sentMax) => {
    await searchHub({ query: "q", maxResults: asked });
    expect(sent().max_results).toBe(sentMax);
  });

  it("sends the bearer and the saved backend, and reads snake_case answers", async () => {
    useAiSettings.setState({ zanuSearchProvider: "brave" });
    route.body = JSON.stringify({
      results: [{ title: "T", url: "https://t.example", snippet: "s", published_at: "2026-01-02", source_type: "news" }, { title: "no url" }],
      synthesized_answer: "A",
      backend: "brave",
      cached: true,
      latency_ms: 12,
    });
    const r = await searchHub({ query: "q" });
    expect(r).toEqual({
      query: "q",
      results: [{ title: "T", url: "https://t.example", snippet: "s", publishedAt: "2026-01-02", sourceType: "news" }],
      synthesizedAnswer: "A",
      backend: "brave",
      cached: true,
      latencyMs: 12,
    });
    expect(sent()).toEqual({ query: "q", mode: "integrated", preferred_backend: "brave" });
    const call = shell.calls.find((c) => c.cmd === "proxy_http_stream")!.args;
    expect([call.url, (call.headers as Record<string, string>).authorization]).toEqual(["https://hub.example/v1/search", "Bearer tok"]);
  });

  it.each<[string, () => void, string]>([
    ["offline", () => useNetworkModeStore.setState({ mode: "offline" }), "(web search is unavailable — the app is in OFFLINE mode. Everything on-device still works; switch to Online to search the web.)"],
    ["local models with a remote hub", () => useNetworkModeStore.setState({ mode: "llm-local" }), "(web search is paused — the app is in Local-models mode and the configured Zanu Hub is remote, so your query would leave this machine. Switch to Online, or point Settings → AI Models → Zanu Hub at a local hub.)"],
    ["no hub", () => useAiSettings.setState({ zanuHubUrl: "" }), "(agent_tools_web_search_both: no Zanu Hub URL is configured — set one under Settings → AI Models → Zanu Hub.)"],
    ["signed out", () => useAiSettings.setState({ zanuToken: "" }), "(agent_tools_web_search_both: not signed in to Zanu — web search needs a Zanu account. Sign in via Settings → AI Models.)"],
    ["switched off", () => useAiSettings.setState({ providerEnabled: { zanu: false } }), "(agent_tools_web_search_both: Zanu Hub is switched off in Settings → AI Models — nothing was sent to it.)"],
    ["404", () => (route = { status: 404, body: "" }), "(agent_tools_web_search_both: this Zanu Hub has no search endpoint — it returned 404)"],
    ["429", () => (route = { status: 429, body: "" }), "(agent_tools_web_search_both: rate-limited by Zanu; try again in a minute)"],
    ["500", () => (route = { status: 500, body: "boom" }), "(agent_tools_web_search_both: Zanu returned HTTP 500: boom)"],
    ["malformed", () => (route = { status: 200, body: "{}" }), "(agent_tools_web_search_both: Zanu returned HTTP 200: malformed search response — no results array)"],
    ["no results", () => {}, '(agent_tools_web_search_both: no results for "cats")'],
  ])("the search tool, %s", async (_n, arrange, text) => {
    arrange();
    expect(await webSearchTool({ query: "cats" })).toBe(text);
    if (["offline", "local models with a remote hub", "no hub", "signed out", "switched off"].includes(_n))
      expect(shell.calls.filter((c) => c.cmd === "proxy_http_stream")).toEqual([]);
  });

  it("formats answers and sources", async () => {
    route.body = JSON.stringify({ results: [{ title: "T", url: "https://t", snippet: "x".repeat(300), publishedAt: "2026" }], synthesizedAnswer: "Yes.", backend: "b", latencyMs: 5 });
    expect(await webSearchTool({ query: "q", maxResults: 99 })).toBe(
      ["ANSWER:", "Yes.", "", "SOURCES:", "[1] T (2026)", "https://t", "x".repeat(240), "", "(backend: b; 5ms)"].join("\n"),
    );
    expect(sent().max_results).toBe(50);
    expect(await webSearchTool({ query: "  " })).toBe("(agent_tools_web_search_both: query is required)");
  });

  it("lists backends and sets only one the hub lists", async () => {
    route.body = JSON.stringify({ providers: [{ id: "brave", supports: ["raw"], is_default: true, estimated_cost_per_1k_usd: 3 }, { supports: [] }] });
    expect(await listSearchBackends()).toEqual([{ id: "brave", supports: ["raw"], estimatedCostPer1kUsd: 3, isDefault: true }]);
    expect(await setSearchBackendTool({ provider: "exa" })).toContain('the hub does not list "exa"');
    expect(await setSearchBackendTool({ provider: "brave" })).toBe(
      "Search backend set to brave (the hub default) — agent_tools_web_search_both will forward it to the hub as preferred_backend.",
    );
    expect(useAiSettings.getState().zanuSearchProvider).toBe("brave");
    expect(await setSearchBackendTool({ provider: "default" })).toBe("Search backend cleared — agent_tools_web_search_both now uses the hub's default backend.");
    expect(useAiSettings.getState().zanuSearchProvider).toBe("");
  });
});

describe("context blurbs", () => {
  it("asks the hub's text connector once per chunk without a blurb; a second pass asks nothing", async () => {
    useAiSettings.setState({ zanuHubUrl: "https://hub.example", zanuToken: "tok", zanuTextConnector: "my-claude", providerEnabled: {} });
    const blurbs = new Map<string, string>();
    const shell = installScriptedShell({
      docs_list_doc_ids_by_prefix: () => ["agent:a1:doc1"],
      docs_list_chunks_for_doc: () => [0, 1].map((i) => ({ chunkIdx: i, text: `chunk ${i}`, contextBlurb: blurbs.get(String(i)) ?? null })),
      docs_set_context_blurb: (a) => (blurbs.set(String(a.chunkIdx), a.blurb as string), null),
      zanu_proxy: () => JSON.stringify({ content: [{ type: "text", text: "It opens the document." }] }),
    });
    try {
      const progress: unknown[] = [];
      const r = await enhanceAgentCorpusWithContext("a1", { hubUrl: "https://hub.example", token: "tok" }, (p) => progress.push(p));
      expect(r).toEqual({ total: 2, processed: 2, skipped: 0, failed: 0, errors: [] });
      expect(progress.at(-1)).toEqual({ total: 2, processed: 2, skipped: 0, failed: 0, currentDoc: "doc1" });
      const asks = shell.calls.filter((c) => c.cmd === "zanu_proxy");
      expect(asks.map((c) => c.args.url)).toEqual(["https://hub.example/v1/infer/my-claude", "https://hub.example/v1/infer/my-claude"]);
      expect(JSON.parse(asks[0].args.body as string).messages[0].content).toContain("<chunk_to_contextualize>\nchunk 0\n</chunk_to_contextualize>");
      expect(blurbs.get("1")).toBe("It opens the document.");
      const again = await enhanceAgentCorpusWithContext("a1", { hubUrl: "https://hub.example", token: "tok" });
      expect(again).toMatchObject({ processed: 2, skipped: 2 });
      expect(shell.calls.filter((c) => c.cmd === "zanu_proxy")).toHaveLength(2);
    } finally {
      shell.remove();
    }
  });
});
