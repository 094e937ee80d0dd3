// proxy_http_stream through the real core (halm-console) against the loopback fakes.
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from "vitest";

import { anthropicEvents, sseText, startFakes, type Fakes } from "../../test/fakes";
import { Channel } from "../core/shell";
import { installConsoleShell, type ConsoleShell } from "../test/consoleInvoke";
import {
  HTTP_STREAM_END,
  proxyHttpStream,
  proxyHttpStreamCancel,
  type HttpStreamHead,
  type HttpStreamMessage,
  type ProxyHttpStreamArgs,
} from "./http";

const isHttpStreamHead = (m: HttpStreamMessage): m is HttpStreamHead => typeof m === "object" && m !== null && m.kind === "head";

// The real core starts its stores and the tests wait on real time-outs: a loaded machine
// (the whole suite in parallel) needs more than the default limits.
vi.setConfig({ testTimeout: 30_000, hookTimeout: 60_000 });

let shell: ConsoleShell;
let fakes: Fakes;
let remote: Fakes;

beforeAll(async () => {
  shell = await installConsoleShell();
  fakes = await startFakes({ hub: {}, anthropic: {}, openai: {}, gemini: { https: true } });
  remote = await startFakes({ openai: { https: true, remote: true } });
});
afterAll(async () => {
  await shell?.remove();
  await fakes?.stop();
  await remote?.stop();
});
afterEach(() => {
  fakes.reset();
  remote.reset();
});

type Req = Omit<ProxyHttpStreamArgs, "onChunk" | "headers"> & { headers?: Record<string, string> };

interface Run {
  messages: HttpStreamMessage[];
  head?: HttpStreamHead;
  /** The body pieces joined (text, or the decoded bytes as Latin-1 with responseB64). */
  body: string;
  ended: boolean;
  error?: string;
}

/** One proxy_http_stream call, collecting what its channel carried. */
async function run(a: Req, onMessage?: (m: HttpStreamMessage) => void): Promise<Run> {
  const messages: HttpStreamMessage[] = [];
  const chan = new Channel<HttpStreamMessage>((m) => {
    messages.push(m);
    onMessage?.(m);
  });
  let error: string | undefined;
  try {
    const answer = await proxyHttpStream({ headers: {}, ...a, onChunk: chan });
    if (answer !== null) error = `answered ${JSON.stringify(answer)} instead of null`;
  } catch (e) {
    error = typeof e === "string" ? e : String(e);
  } finally {
    chan.close();
  }
  const pieces = messages.filter((m): m is string => typeof m === "string" && m !== HTTP_STREAM_END);
  const body = a.responseB64 ? pieces.map((p) => Buffer.from(p, "base64").toString("latin1")).join("") : pieces.join("");
  return { messages, head: messages.find(isHttpStreamHead), body, ended: messages.at(-1) === HTTP_STREAM_END, error };
}

/** The promise form of run() that rejects with the core's text. */
async function failure(a: Req): Promise<string> {
  const chan = new Channel<HttpStreamMessage>();
  try {
    await proxyHttpStream({ headers: {}, ...a, onChunk: chan });
    return "<resolved>";
  } catch (e) {
    return String(e);
  } finally {
    chan.close();
  }
}

describe("proxy_http_stream head and statuses", () => {
  it.each([
    [200, "fine"],
    [404, "no such thing"],
    [500, "broken"],
    [429, "slow down"],
  ])("delivers status %i with its headers and body, then the end marker", async (status, text) => {
    fakes.openai.script({ path: "/any", status, headers: { "Retry-After": "7", "X-Trace": "t1" }, body: text });
    const r = await run({ method: "GET", url: `${fakes.urls.openai}/any` });
    expect(r.error).toBeUndefined();
    expect(r.head?.status).toBe(status);
    expect(r.head?.headers["retry-after"]).toBe("7");
    expect(r.head?.headers["x-trace"]).toBe("t1");
    expect(r.body).toBe(text);
    expect(r.ended).toBe(true);
  });

  it("hands a redirect back unfollowed: one request, the location in the head", async () => {
    fakes.openai.script({ path: "/old", status: 302, headers: { Location: "/new" } });
    const r = await run({ method: "GET", url: `${fakes.urls.openai}/old` });
    expect(r.head?.status).toBe(302);
    expect(r.head?.headers.location).toBe("/new");
    expect(fakes.openai.log().map((q) => q.path)).toEqual(["/old"]);
  });
});

describe("proxy_http_stream body pieces", () => {
  const events = anthropicEvents({ text: ["héllo — ", "wörld 😀", " 中文"] });
  const wire = sseText(events);

  it.each([1, 2, 3, 4, 5, 6, 7])("a stream sent in %i-byte pieces arrives whole, no character broken", async (size) => {
    fakes.hub.script({ path: "/v1/infer/*", sse: events, chunkSizes: [size] });
    const url = `${fakes.urls.hub}/v1/infer/bedrock-claude`;
    const r = await run({ method: "POST", url, headers: { Authorization: "Bearer hub-token" }, body: "{}" });
    expect(r.error).toBeUndefined();
    expect(r.body).toBe(wire);
    for (const m of r.messages) if (typeof m === "string") expect(m).not.toContain("\uFFFD");
    expect(r.ended).toBe(true);
  });

  it("a cut in the middle of a character fails the call; the whole characters before it arrived", async () => {
    const text = "data: ab😀cd\n\n";
    const inside = Buffer.byteLength("data: ab") + 2;
    fakes.openai.script({ path: "/cut", body: text, splitAt: [inside], cutAfterChunk: 1 });
    const r = await run({ method: "GET", url: `${fakes.urls.openai}/cut` });
    expect(r.error).toMatch(/^body: /);
    expect(r.body).toBe("data: ab");
    expect(r.ended).toBe(false);
  });

  it("a connection closed before the head fails as a send failure with nothing on the channel", async () => {
    fakes.openai.script({ path: "/closed", closeBeforeHeaders: true });
    const r = await run({ method: "GET", url: `${fakes.urls.openai}/closed` });
    expect(r.error).toMatch(/^send: /);
    expect(r.messages).toEqual([]);
  });

  it("sends a Base64 request body as bytes and answers Base64 pieces when asked", async () => {
    const bytes = Buffer.from(Array.from({ length: 256 }, (_, i) => i));
    fakes.openai.script({ path: "/bin", bodyB64: bytes.toString("base64"), chunkSizes: [5] });
    const r = await run({
      method: "POST",
      url: `${fakes.urls.openai}/bin`,
      headers: { "Content-Type": "application/octet-stream" },
      body: bytes.toString("base64"),
      bodyB64: true,
      responseB64: true,
    });
    expect(r.error).toBeUndefined();
    expect(Buffer.from(r.body, "latin1").equals(bytes)).toBe(true);
    expect(fakes.openai.log()[0].bodyB64).toBe(bytes.toString("base64"));
    expect(fakes.openai.log()[0].headers["content-type"]).toBe("application/octet-stream");
  });
});

describe("proxy_http_stream time-out and cancel", () => {
  it("gives up after the idle time-out, before and after the head", async () => {
    fakes.openai.script({ path: "/silent", hang: true });
    expect(await failure({ method: "GET", url: `${fakes.urls.openai}/silent`, idleTimeoutSecs: 1 })).toBe(
      "send: no data for 1 s (idle time-out)",
    );
    fakes.openai.script({ path: "/stalls", body: "first|second", splitAt: [6], chunkDelayMs: 4000 });
    const r = await run({ method: "GET", url: `${fakes.urls.openai}/stalls`, idleTimeoutSecs: 1 });
    expect(r.error).toBe("body: no data for 1 s (idle time-out)");
    expect(r.body).toBe("first|");
  });

  it("a cancel call cuts a running stream while it waits", async () => {
    fakes.openai.script({ path: "/trickle", body: "first|never", splitAt: [6], chunkDelayMs: 60_000 });
    let firstPiece!: () => void;
    const arrived = new Promise<void>((r) => (firstPiece = r));
    const running = run({ method: "GET", url: `${fakes.urls.openai}/trickle`, streamId: "page-1" }, (m) => {
      if (m === "first|") firstPiece();
    });
    await arrived;
    await expect(proxyHttpStreamCancel("page-1")).resolves.toBe(true);
    const r = await running;
    expect(r.error).toBe("stream cancelled: the controller cut the wire (no marker — a cut, not an end)");
    expect(r.body).toBe("first|");
    await expect(proxyHttpStreamCancel("page-1")).resolves.toBe(false);
  });
});

describe("proxy_http_stream refusals", () => {
  it.each([
    ["ftp", "ftp://127.0.0.1/x", {}, /^url: only http and https are allowed/],
    ["file", "file:///etc/passwd", {}, /^url: only http and https are allowed/],
    ["Host", "", { Host: "elsewhere.test" }, /^header: Host is set by the core$/],
    ["Content-Length", "", { "content-length": "1" }, /^header: content-length is set by the core$/],
    ["Transfer-Encoding", "", { "Transfer-Encoding": "chunked" }, /^header: Transfer-Encoding is set by the core$/],
    ["Connection", "", { Connection: "close" }, /^header: Connection is set by the core$/],
    ["CR LF in a value", "", { "X-A": "a\r\nX-Injected: 1" }, /^header: the value of X-A holds CR, LF or NUL$/],
  ] as Array<[string, string, Record<string, string>, RegExp]>)("refuses %s before sending anything", async (_label, url, headers, want) => {
    const text = await failure({ method: "GET", url: url || `${fakes.urls.openai}/x`, headers });
    expect(text).toMatch(want);
    expect(fakes.openai.log()).toEqual([]);
  });

  it("checks certificates except on this machine", async () => {
    const url = `${fakes.urls.gemini}/v1beta/models/g:generateContent`;
    const local = await run({ method: "POST", url, headers: { "x-goog-api-key": "gemini-fake-key" }, body: "{}" });
    expect(local.head?.status).toBe(200);
    const far = await failure({ method: "GET", url: `${remote.urls.openai}/v1/models` });
    expect(far).toMatch(/^send: /);
    expect(remote.openai.log()).toEqual([]);
  });
});

describe("the provider fakes through the core", () => {
  type Name = "hub" | "anthropic" | "openai" | "gemini";
  const version = { "anthropic-version": "2023-06-01" };
  it.each([
    ["hub", "/v1/infer/bedrock-claude", { Authorization: "Bearer hub-token" }, { Authorization: "Bearer wrong" }, 401],
    ["anthropic", "/v1/messages", { "x-api-key": "sk-ant-fake", ...version }, { "x-api-key": "nope", ...version }, 401],
    ["openai", "/v1/chat/completions", { Authorization: "Bearer sk-openai-fake" }, { Authorization: "Bearer nope" }, 401],
    [
      "gemini",
      "/v1beta/models/gemini-fake:streamGenerateContent?alt=sse",
      { "x-goog-api-key": "gemini-fake-key" },
      { "x-goog-api-key": "nope" },
      403,
    ],
  ] as Array<[Name, string, Record<string, string>, Record<string, string>, number]>)(
    "%s streams with its key and refuses another",
    async (name, path, good, bad, refusal) => {
      const url = `${fakes.urls[name]}${path}`;
      const body = JSON.stringify({ model: "m", stream: true, messages: [{ role: "user", content: "hi" }] });
      const json = { "Content-Type": "application/json" };
      const ok = await run({ method: "POST", url, headers: { ...json, ...good }, body });
      expect(ok.head?.status).toBe(200);
      expect(ok.head?.headers["content-type"]).toBe("text/event-stream");
      expect(ok.body).toContain("data: ");
      const no = await run({ method: "POST", url, headers: { ...json, ...bad }, body });
      expect(no.head?.status).toBe(refusal);
    },
  );

  it("gemini refuses a key in the query", async () => {
    const url = `${fakes.urls.gemini}/v1beta/models/g:streamGenerateContent?alt=sse&key=gemini-fake-key`;
    const r = await run({ method: "POST", url, body: "{}" });
    expect(r.head?.status).toBe(400);
  });
});
