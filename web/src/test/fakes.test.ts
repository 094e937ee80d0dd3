// The fakes themselves, over plain node HTTP: their control endpoints and
// the answers later tests rely on.
import { request } from "node:http";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";

import { anthropicEvents, sseText, startFakes, type Fakes, type LoggedRequest } from "../../test/fakes";

let fakes: Fakes;
beforeAll(async () => {
  fakes = await startFakes({ hub: {}, daemon: { dimension: 3 }, anthropic: {}, openai: {} });
});
afterAll(async () => fakes?.stop());
afterEach(() => fakes.reset());

interface Reply {
  status: number;
  headers: Record<string, string | string[] | undefined>;
  text: string;
  json(): unknown;
}

function call(url: string, method = "GET", body?: unknown, headers: Record<string, string> = {}): Promise<Reply> {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : typeof body === "string" ? body : JSON.stringify(body);
    const req = request(url, { method, headers: { ...(data ? { "content-type": "application/json" } : {}), ...headers } }, (res) => {
      const parts: Buffer[] = [];
      res.on("data", (c: Buffer) => parts.push(c));
      res.on("end", () => {
        const text = Buffer.concat(parts).toString("utf8");
        resolve({ status: res.statusCode ?? 0, headers: res.headers, text, json: () => JSON.parse(text) });
      });
      res.on("error", reject);
    });
    req.on("error", reject);
    req.end(data);
  });
}

const hubAuth = { authorization: "Bearer hub-token" };

describe("control endpoints", () => {
  it("queue scripts, log only real requests and reset both", async () => {
    const hub = fakes.urls.hub!;
    await call(`${hub}/__fake/script`, "POST", [
      { path: "/v1/search", status: 503, body: "busy", times: 2 },
      { path: "/v1/*", method: "GET", status: 418, body: { error: "teapot" } },
    ]);
    expect((await call(`${hub}/v1/search`, "POST", {}, hubAuth)).status).toBe(503);
    expect((await call(`${hub}/v1/search`, "POST", {}, hubAuth)).status).toBe(503);
    expect((await call(`${hub}/v1/search`, "POST", { query: "q" }, hubAuth)).status).toBe(200);
    expect((await call(`${hub}/v1/models?x=1`, "GET", undefined, hubAuth)).status).toBe(418);
    const log = (await call(`${hub}/__fake/log`)).json() as LoggedRequest[];
    expect(log.map((r) => `${r.method} ${r.path} ${r.query}`)).toEqual([
      "POST /v1/search ",
      "POST /v1/search ",
      "POST /v1/search ",
      "GET /v1/models x=1",
    ]);
    expect(log[2].body).toBe('{"query":"q"}');
    expect(log[0].headers.authorization).toBe("Bearer hub-token");
    await call(`${hub}/__fake/reset`, "POST");
    expect((await call(`${hub}/__fake/log`)).json()).toEqual([]);
    expect((await call(`${hub}/v1/models`, "GET", undefined, hubAuth)).status).toBe(200);
  });

  it("cuts a body where the script says, inside a line or a character", async () => {
    const text = "data: é😀\n\n";
    fakes.openai.script({ path: "/split", body: text, splitAt: [3, 7, 9] });
    const r = await call(`${fakes.urls.openai}/split`);
    expect(r.text).toBe(text);
    expect(r.headers["transfer-encoding"]).toBe("chunked");
  });
});

describe("the hub", () => {
  it("checks the bearer and refuses once with 401 when told", async () => {
    const url = `${fakes.urls.hub}/v1/infer/bedrock-claude`;
    const payload = { messages: [{ role: "user", content: "hi" }] };
    expect((await call(url, "POST", payload)).status).toBe(401);
    await call(`${fakes.urls.hub}/__fake/config`, "POST", { unauthorizedOnce: true });
    expect((await call(url, "POST", payload, hubAuth)).status).toBe(401);
    const buffered = await call(url, "POST", payload, hubAuth);
    expect(buffered.json()).toMatchObject({ type: "message", content: [{ type: "text", text: "Hello from the fake hub." }] });
    const streamed = await call(url, "POST", { ...payload, stream: true }, hubAuth);
    expect(streamed.headers["content-type"]).toBe("text/event-stream");
    expect(streamed.text).toBe(sseText(anthropicEvents({ text: ["Hello", " from the fake hub."] })));
  });

  it("lists models, searches up to what was asked and names its backends", async () => {
    const models = (await call(`${fakes.urls.hub}/v1/models`, "GET", undefined, hubAuth)).json() as { data: Array<{ id: string }> };
    expect(models.data.map((m) => m.id)).toContain("flux-schnell");
    const found = (await call(`${fakes.urls.hub}/v1/search`, "POST", { query: "cats", max_results: 50 }, hubAuth)).json() as {
      results: unknown[];
    };
    expect(found.results).toHaveLength(50);
    const providers = (await call(`${fakes.urls.hub}/v1/search/providers`, "GET", undefined, hubAuth)).json() as {
      providers: Array<{ id?: string }>;
    };
    expect(providers.providers[0].id).toBe("fake-search");
  });
});

describe("the daemon", () => {
  it("answers embeddings of its current dimension, rows listed out of index order", async () => {
    const url = `${fakes.urls.daemon}/v1/embeddings`;
    const a = (await call(url, "POST", { model: "m", input: ["one", "two"] })).json() as {
      data: Array<{ index: number; embedding: number[] }>;
    };
    expect(a.data.map((d) => d.index)).toEqual([1, 0]);
    expect(a.data[0].embedding).toHaveLength(3);
    await call(`${fakes.urls.daemon}/__fake/config`, "POST", { dimension: 5 });
    const b = (await call(url, "POST", { input: "one" })).json() as { data: Array<{ embedding: number[] }> };
    expect(b.data[0].embedding).toHaveLength(5);
    expect(b.data[0].embedding.slice(0, 3)).toEqual(a.data[1].embedding);
    fakes.reset();
    const c = (await call(url, "POST", { input: "one" })).json() as { data: Array<{ embedding: number[] }> };
    expect(c.data[0].embedding).toHaveLength(3);
  });

  it("reports health as configured", async () => {
    expect((await call(`${fakes.urls.daemon}/healthz`)).status).toBe(200);
    await call(`${fakes.urls.daemon}/__fake/config`, "POST", { healthy: false });
    expect((await call(`${fakes.urls.daemon}/healthz`)).status).toBe(503);
  });
});

describe("hosted providers", () => {
  it("Anthropic streams a tool call in pieces and a web search when its tool is offered", async () => {
    const events = anthropicEvents({ tools: [{ id: "t1", name: "lookup", input: { q: "ä", n: 2 }, pieces: 4 }] });
    const joined = events
      .map((e) => e.data as { delta?: { type?: string; partial_json?: string } })
      .filter((d) => d.delta?.type === "input_json_delta")
      .map((d) => d.delta!.partial_json)
      .join("");
    expect(JSON.parse(joined)).toEqual({ q: "ä", n: 2 });
    const r = await call(
      `${fakes.urls.anthropic}/v1/messages`,
      "POST",
      { stream: true, messages: [], tools: [{ type: "web_search_20250305", name: "web_search" }] },
      { "x-api-key": "sk-ant-fake", "anthropic-version": "2023-06-01" },
    );
    expect(r.text).toContain('"type":"server_tool_use"');
    expect(r.text).toContain('"type":"web_search_tool_result"');
  });

  it("OpenAI answers images only as b64_json", async () => {
    const auth = { authorization: "Bearer sk-openai-fake" };
    const url = `${fakes.urls.openai}/v1/images/generations`;
    expect((await call(url, "POST", { prompt: "p", response_format: "url" }, auth)).status).toBe(400);
    const ok = (await call(url, "POST", { prompt: "p", response_format: "b64_json" }, auth)).json() as { data: Array<{ b64_json: string }> };
    expect(Buffer.from(ok.data[0].b64_json, "base64").subarray(1, 4).toString()).toBe("PNG");
  });
});
