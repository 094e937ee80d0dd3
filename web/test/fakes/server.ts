/// <reference types="node" />
// One fake service: a node http(s) server on a loopback address and an
// ephemeral port, its request log, and scripted answers that stand in front of
// its built-in routes.
//
// Control endpoints (never logged):
//   POST /__fake/script   a Script or a list of them, queued in order
//   GET  /__fake/log      every request so far, as LoggedRequest[]
//   POST /__fake/reset    clears the log, the scripts and the fake's own state
//   POST /__fake/config   merges settings into the fake (each fake says which)

import { randomUUID } from "node:crypto";
import { createServer as createHttpServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import { createServer as createHttpsServer } from "node:https";
import type { AddressInfo, Socket } from "node:net";

/** A scripted answer. The first script whose method and path match, with uses left, answers the request. */
export interface Script {
  /** Any method when absent. */
  method?: string;
  /** The path without its query: exact, or a prefix when it ends with "*". Any path when absent. */
  path?: string;
  /** How many requests it answers (default 1; -1 for ever). */
  times?: number;
  status?: number;
  headers?: Record<string, string>;
  /** The body: text as UTF-8, an object or list as JSON (content type JSON unless given). */
  body?: string | object;
  /** The body's bytes in Base64, instead of `body`. */
  bodyB64?: string;
  /** A server-sent-events body (content type text/event-stream unless given), instead of `body`. */
  sse?: SseEvent[];
  /**
   * How the body is cut into pieces, each written and flushed on its own:
   * `splitAt` byte offsets (mid-line and mid-character cuts are the point), or
   * `chunkSizes` (the last size repeats). Without either the body is one piece.
   */
  splitAt?: number[];
  chunkSizes?: number[];
  /** A pause before the head, and before each piece after the first. */
  delayMs?: number;
  chunkDelayMs?: number;
  /** Drops the connection after this many pieces (no end of the body). */
  cutAfterChunk?: number;
  /** Drops the connection once the request is in, before any byte of the answer. */
  closeBeforeHeaders?: boolean;
  /** Never answers; the connection stays open until the fake resets or stops. */
  hang?: boolean;
}

/** One server-sent event: `data` as given when text, else as JSON. */
export interface SseEvent {
  event?: string;
  data: string | object;
  id?: string;
}

export interface LoggedRequest {
  method: string;
  /** Path without the query. */
  path: string;
  /** The query text without "?" ("" when none). */
  query: string;
  /** Names lower-case. */
  headers: Record<string, string>;
  /** The body as UTF-8 text, and its exact bytes. */
  body: string;
  bodyB64: string;
  at: number;
}

/** What a built-in route answers: a Script's answer fields. */
export type Answer = Omit<Script, "method" | "path" | "times">;

export interface RouteContext {
  req: LoggedRequest;
  /** The body parsed as JSON, or undefined. */
  json: unknown;
  /** Path segments after the route's prefix. */
  rest: string;
}

export interface Route {
  method: string;
  /** Exact path, or a prefix ending in "*" (the rest goes to ctx.rest). */
  path: string;
  handle(ctx: RouteContext): Answer;
}

export interface FakeOptions {
  name: string;
  /** 127.0.0.1 unless given; 127.0.0.2 where the page must see a host that is not this machine. */
  host?: string;
  /** A fixed port (a daemon's well-known address); an ephemeral one when absent. */
  port?: number;
  /** PEM certificate and key: serve https. */
  tls?: { cert: string; key: string };
  routes: Route[];
  /** Called by POST /__fake/config with the parsed body. */
  configure?(settings: Record<string, unknown>): void;
  /** Called by /__fake/reset: back to the fake's start state. */
  resetState?(): void;
  /**
   * Answers what no script or route does (a whole server mounted behind the
   * fake). The request's body was read already: it is on `req.body`.
   */
  fallback?(req: IncomingMessage & { body?: Buffer }, res: ServerResponse): void;
}

export function sseText(events: SseEvent[]): string {
  let out = "";
  for (const e of events) {
    if (e.event !== undefined) out += `event: ${e.event}\n`;
    if (e.id !== undefined) out += `id: ${e.id}\n`;
    const data = typeof e.data === "string" ? e.data : JSON.stringify(e.data);
    for (const line of data.split("\n")) out += `data: ${line}\n`;
    out += "\n";
  }
  return out;
}

function pieces(bytes: Buffer, a: Answer): Buffer[] {
  if (a.splitAt && a.splitAt.length > 0) {
    const out: Buffer[] = [];
    let from = 0;
    for (const at of [...a.splitAt].sort((x, y) => x - y)) {
      if (at <= from || at >= bytes.length) continue;
      out.push(bytes.subarray(from, at));
      from = at;
    }
    out.push(bytes.subarray(from));
    return out;
  }
  if (a.chunkSizes && a.chunkSizes.length > 0) {
    const out: Buffer[] = [];
    let from = 0;
    let i = 0;
    while (from < bytes.length) {
      const size = Math.max(1, a.chunkSizes[Math.min(i, a.chunkSizes.length - 1)]);
      out.push(bytes.subarray(from, from + size));
      from += size;
      i++;
    }
    return out;
  }
  return bytes.length > 0 ? [bytes] : [];
}

function matches(pattern: string | undefined, path: string): boolean {
  if (pattern === undefined) return true;
  return pattern.endsWith("*") ? path.startsWith(pattern.slice(0, -1)) : path === pattern;
}

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

export class FakeServer {
  readonly name: string;
  url = "";
  private server: Server;
  private readonly opts: FakeOptions;
  private scripts: Array<Script & { left: number }> = [];
  private logged: LoggedRequest[] = [];
  private sockets = new Set<Socket>();
  private hanging = new Set<ServerResponse>();
  /** Bumped by reset: answers still running from before stop writing. */
  private generation = randomUUID();

  constructor(opts: FakeOptions) {
    this.opts = opts;
    this.name = opts.name;
    const handler = (req: IncomingMessage, res: ServerResponse) => void this.serve(req, res);
    this.server = opts.tls ? createHttpsServer({ cert: opts.tls.cert, key: opts.tls.key }, handler) : createHttpServer(handler);
    this.server.on("connection", (s: Socket) => {
      this.sockets.add(s);
      s.on("close", () => this.sockets.delete(s));
    });
    // Connections a test cut or dropped are ordinary here.
    this.server.on("clientError", (_e, s) => s.destroy());
    this.server.on("tlsClientError", () => {});
  }

  async start(): Promise<this> {
    const host = this.opts.host ?? "127.0.0.1";
    await new Promise<void>((resolve, reject) => {
      this.server.once("error", reject);
      this.server.listen(this.opts.port ?? 0, host, () => resolve());
    });
    const port = (this.server.address() as AddressInfo).port;
    const name = this.opts.tls && host === "127.0.0.1" ? "localhost" : host;
    this.url = `${this.opts.tls ? "https" : "http"}://${name}:${port}`;
    return this;
  }

  async stop(): Promise<void> {
    for (const r of this.hanging) r.destroy();
    for (const s of this.sockets) s.destroy();
    await new Promise<void>((resolve) => this.server.close(() => resolve()));
  }

  script(s: Script | Script[]): void {
    for (const one of Array.isArray(s) ? s : [s]) this.scripts.push({ ...one, left: one.times ?? 1 });
  }

  log(): LoggedRequest[] {
    return this.logged.map((r) => ({ ...r, headers: { ...r.headers } }));
  }

  reset(): void {
    this.scripts = [];
    this.logged = [];
    this.generation = randomUUID();
    for (const r of this.hanging) r.destroy();
    this.hanging.clear();
    this.opts.resetState?.();
  }

  private async serve(req: IncomingMessage, res: ServerResponse): Promise<void> {
    const chunks: Buffer[] = [];
    for await (const c of req) chunks.push(c as Buffer);
    const raw = Buffer.concat(chunks);
    const full = req.url ?? "/";
    const q = full.indexOf("?");
    const path = q < 0 ? full : full.slice(0, q);
    const query = q < 0 ? "" : full.slice(q + 1);
    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries(req.headers)) headers[k.toLowerCase()] = Array.isArray(v) ? v.join(", ") : (v ?? "");
    const method = (req.method ?? "GET").toUpperCase();
    let json: unknown;
    try {
      json = raw.length ? JSON.parse(raw.toString("utf8")) : undefined;
    } catch {
      json = undefined;
    }

    if (path.startsWith("/__fake/")) return this.control(method, path, json, res);

    const logged: LoggedRequest = {
      method,
      path,
      query,
      headers,
      body: raw.toString("utf8"),
      bodyB64: raw.toString("base64"),
      at: Date.now(),
    };
    this.logged.push(logged);

    const script = this.scripts.find((s) => s.left !== 0 && (!s.method || s.method.toUpperCase() === method) && matches(s.path, path));
    if (script) {
      if (script.left > 0) script.left--;
      return this.answer(script, res);
    }
    for (const r of this.opts.routes) {
      if (r.method !== method || !matches(r.path, path)) continue;
      const rest = r.path.endsWith("*") ? path.slice(r.path.length - 1) : "";
      let a: Answer;
      try {
        a = r.handle({ req: logged, json, rest });
      } catch (e) {
        a = { status: 500, body: { error: { message: `fake ${this.name} failed: ${String(e)}` } } };
      }
      return this.answer(a, res);
    }
    if (this.opts.fallback) {
      (req as IncomingMessage & { body?: Buffer }).body = raw;
      return this.opts.fallback(req, res);
    }
    return this.answer({ status: 404, body: { error: { message: `fake ${this.name}: no route for ${method} ${path}` } } }, res);
  }

  private control(method: string, path: string, json: unknown, res: ServerResponse): void {
    const reply = (status: number, body: unknown) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (method === "POST" && path === "/__fake/script") {
      if (json === undefined || json === null || typeof json !== "object") return reply(400, { error: "a script object or list" });
      this.script(json as Script | Script[]);
      return reply(200, { queued: this.scripts.length });
    }
    if (method === "GET" && path === "/__fake/log") return reply(200, this.log());
    if (method === "POST" && path === "/__fake/reset") {
      this.reset();
      return reply(200, { ok: true });
    }
    if (method === "POST" && path === "/__fake/config") {
      this.opts.configure?.((json ?? {}) as Record<string, unknown>);
      return reply(200, { ok: true });
    }
    reply(404, { error: `no control endpoint ${method} ${path}` });
  }

  private async answer(a: Answer, res: ServerResponse): Promise<void> {
    const generation = this.generation;
    if (a.closeBeforeHeaders) {
      res.socket?.destroy();
      return;
    }
    if (a.hang) {
      this.hanging.add(res);
      res.on("close", () => this.hanging.delete(res));
      return;
    }
    if (a.delayMs) await sleep(a.delayMs);
    if (generation !== this.generation || res.destroyed) return;

    const headers: Record<string, string> = {};
    for (const [k, v] of Object.entries(a.headers ?? {})) headers[k.toLowerCase()] = v;
    let bytes: Buffer;
    if (a.bodyB64 !== undefined) {
      bytes = Buffer.from(a.bodyB64, "base64");
    } else if (a.sse !== undefined) {
      headers["content-type"] ??= "text/event-stream";
      headers["cache-control"] ??= "no-cache";
      bytes = Buffer.from(sseText(a.sse), "utf8");
    } else if (typeof a.body === "string") {
      bytes = Buffer.from(a.body, "utf8");
    } else if (a.body !== undefined) {
      headers["content-type"] ??= "application/json";
      bytes = Buffer.from(JSON.stringify(a.body), "utf8");
    } else {
      bytes = Buffer.alloc(0);
    }
    const parts = pieces(bytes, a);
    const streamed = parts.length > 1 || a.cutAfterChunk !== undefined || a.sse !== undefined;
    if (!streamed) headers["content-length"] = String(bytes.length);
    res.writeHead(a.status ?? 200, headers);
    res.flushHeaders();
    for (let i = 0; i < parts.length; i++) {
      if (a.cutAfterChunk !== undefined && i >= a.cutAfterChunk) {
        res.socket?.destroy();
        return;
      }
      if (i > 0 && a.chunkDelayMs) await sleep(a.chunkDelayMs);
      if (generation !== this.generation || res.destroyed) return;
      // Each piece reaches the socket before the next step, so a cut never drops it.
      await new Promise<void>((resolve) => res.write(parts[i], () => resolve()));
    }
    if (a.cutAfterChunk !== undefined && a.cutAfterChunk <= parts.length && parts.length > 0) {
      // Cut right after the last piece: the body never ends.
      await sleep(a.chunkDelayMs ?? 0);
      res.socket?.destroy();
      return;
    }
    res.end();
  }
}

/** The bearer token of a request, or undefined. */
export function bearerOf(req: LoggedRequest): string | undefined {
  const h = req.headers.authorization;
  if (!h) return undefined;
  const m = /^Bearer\s+(.*)$/i.exec(h);
  return m ? m[1] : undefined;
}
