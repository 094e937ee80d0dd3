/// <reference types="node" />
// A scripted remote MCP server for tests, built on the MCP SDK's own server:
// Streamable HTTP on /mcp and the legacy SSE transport on /sse + /messages,
// tools with readOnlyHint, list_changed when a tool is added, a tool that
// reports progress and answers late, a large answer, ui:// resources (HTML and
// a JSON tree), a bearer check, a 401-once mode, and an OAuth authorization
// server (the SDK's auth router: metadata, dynamic registration, PKCE) that
// approves every sign-in at once.
//
//   const f = await startMcpFake({ oauth: true });
//   ... page code against f.url (Streamable HTTP) or f.sseUrl ...
//   await f.addTool("new_tool");   // connected clients get list_changed
//   await f.stop();

import { randomBytes, randomUUID } from "node:crypto";
import type { Server } from "node:http";
import type { AddressInfo } from "node:net";
import express, { type Request, type Response, type NextFunction } from "express";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { SSEServerTransport } from "@modelcontextprotocol/sdk/server/sse.js";
import { mcpAuthRouter, getOAuthProtectedResourceMetadataUrl } from "@modelcontextprotocol/sdk/server/auth/router.js";
import { requireBearerAuth } from "@modelcontextprotocol/sdk/server/auth/middleware/bearerAuth.js";
import type { OAuthServerProvider, AuthorizationParams } from "@modelcontextprotocol/sdk/server/auth/provider.js";
import type { OAuthRegisteredClientsStore } from "@modelcontextprotocol/sdk/server/auth/clients.js";
import type { AuthInfo } from "@modelcontextprotocol/sdk/server/auth/types.js";
import type { OAuthClientInformationFull, OAuthTokens } from "@modelcontextprotocol/sdk/shared/auth.js";
import { z } from "zod";

export interface McpFakeOptions {
  /** Listen on 127.0.0.2 (a host the page must treat as remote). */
  remote?: boolean;
  port?: number;
  /** Every MCP request must carry "Authorization: Bearer <bearer>". */
  bearer?: string;
  /** The first MCP request is answered 401 without a challenge. */
  unauthorizedOnce?: boolean;
  /** An OAuth authorization server in front of the MCP endpoints. */
  oauth?: boolean;
  /** How long slow_report takes (45 s by default) and how often it reports progress. */
  slowMs?: number;
  progressEveryMs?: number;
  /** Further plain tools tool_0001 … to list. */
  extraTools?: number;
  /** An MCP app's interface: an HTML document or a JSON tree as a ui:// resource. */
  ui?: "html" | "native";
  /** Extra tool names (an app's catalogue). */
  toolNames?: string[];
  /** Serve a registry listing on /v0/servers (cursor and limit honoured); "{base:N}" in a text is the N-th fake's base URL. */
  registry?: unknown[];
  /** Registry searches whose text holds `match` answer only after `ms` (an answer overtaken by a newer query). */
  registrySlowSearch?: { match: string; ms: number };
  name?: string;
}

export interface McpFakeLogEntry {
  method: string;
  path: string;
  authorization: string | null;
}

export interface McpFake {
  /** The Streamable HTTP endpoint. */
  url: string;
  /** The legacy SSE endpoint. */
  sseUrl: string;
  base: string;
  addTool(name: string, description?: string): Promise<void>;
  removeTool(name: string): Promise<void>;
  log(): McpFakeLogEntry[];
  /** Tokens the authorization server issued (access and refresh). */
  issued(): { access: string[]; refresh: string[] };
  stop(): Promise<void>;
}

export const APP_HTML = `<!doctype html><html><head><title>Fake app</title></head><body><h1 id="app-title">Fake HTML app</h1><p>Hello from an MCP app.</p></body></html>`;
export const APP_TREE = {
  type: "stack",
  props: {},
  children: [
    { type: "text", props: { text: "Fake native app", variant: "title" } },
    { type: "button", props: { label: "Search", action: "tool:search_issues" } },
    { type: "button", props: { label: "Delete issue", action: "tool:delete_issue" } },
  ],
};

type Registered = ReturnType<McpServer["registerTool"]>;

class FakeAuth implements OAuthServerProvider {
  readonly clients = new Map<string, OAuthClientInformationFull>();
  readonly codes = new Map<string, { client: string; challenge: string; redirect: string }>();
  readonly access = new Map<string, AuthInfo>();
  readonly refresh = new Map<string, string>();

  get clientsStore(): OAuthRegisteredClientsStore {
    return {
      getClient: (id: string) => this.clients.get(id),
      registerClient: (c: Omit<OAuthClientInformationFull, "client_id" | "client_id_issued_at">) => {
        const full = { ...c, client_id: `client-${randomUUID()}`, client_id_issued_at: Math.floor(Date.now() / 1000) } as OAuthClientInformationFull;
        this.clients.set(full.client_id, full);
        return full;
      },
    };
  }

  async authorize(client: OAuthClientInformationFull, params: AuthorizationParams, res: Response): Promise<void> {
    const code = randomBytes(16).toString("hex");
    this.codes.set(code, { client: client.client_id, challenge: params.codeChallenge, redirect: params.redirectUri });
    const to = new URL(params.redirectUri);
    to.searchParams.set("code", code);
    if (params.state !== undefined) to.searchParams.set("state", params.state);
    res.redirect(to.toString());
  }

  async challengeForAuthorizationCode(_client: OAuthClientInformationFull, code: string): Promise<string> {
    const c = this.codes.get(code);
    if (!c) throw new Error("unknown code");
    return c.challenge;
  }

  private mint(clientId: string): OAuthTokens {
    const access = `at-${randomBytes(12).toString("hex")}`;
    const refresh = `rt-${randomBytes(12).toString("hex")}`;
    this.access.set(access, { token: access, clientId, scopes: [], expiresAt: Math.floor(Date.now() / 1000) + 3600 });
    this.refresh.set(refresh, clientId);
    return { access_token: access, token_type: "Bearer", expires_in: 3600, refresh_token: refresh };
  }

  async exchangeAuthorizationCode(client: OAuthClientInformationFull, code: string): Promise<OAuthTokens> {
    const c = this.codes.get(code);
    if (!c || c.client !== client.client_id) throw new Error("invalid code");
    this.codes.delete(code);
    return this.mint(client.client_id);
  }

  async exchangeRefreshToken(client: OAuthClientInformationFull, refreshToken: string): Promise<OAuthTokens> {
    if (this.refresh.get(refreshToken) !== client.client_id) throw new Error("invalid refresh token");
    this.refresh.delete(refreshToken);
    return this.mint(client.client_id);
  }

  async verifyAccessToken(token: string): Promise<AuthInfo> {
    const info = this.access.get(token);
    if (!info) throw new Error("invalid token");
    return info;
  }
}

export async function startMcpFake(o: McpFakeOptions = {}): Promise<McpFake> {
  const host = o.remote ? "127.0.0.2" : "127.0.0.1";
  const app = express();
  const log: McpFakeLogEntry[] = [];
  const servers = new Set<{ server: McpServer; tools: Map<string, Registered> }>();
  const extra = new Map<string, string>();
  const removed = new Set<string>();
  let base = "";
  let unauthorizedLeft = o.unauthorizedOnce ? 1 : 0;
  const auth = o.oauth ? new FakeAuth() : null;

  const newServer = () => {
    const server = new McpServer({ name: o.name ?? "fake-mcp", version: "1.0.0" }, { capabilities: { tools: { listChanged: true }, resources: { subscribe: true } } });
    const tools = new Map<string, Registered>();
    const ui = o.ui ? { ui: { resourceUri: "ui://fake/app" } } : undefined;
    tools.set(
      "search_issues",
      server.registerTool(
        "search_issues",
        { description: "Search the issues by text", inputSchema: { query: z.string() }, annotations: { readOnlyHint: true }, ...(ui ? { _meta: ui } : {}) },
        async ({ query }) => ({ content: [{ type: "text", text: `3 issues match "${query}"` }] }),
      ),
    );
    tools.set(
      "create_issue",
      server.registerTool("create_issue", { description: "Create an issue", inputSchema: { title: z.string() } }, async ({ title }) => ({
        content: [{ type: "text", text: `created "${title}"` }],
      })),
    );
    tools.set(
      "delete_issue",
      server.registerTool("delete_issue", { description: "Delete an issue for good", inputSchema: { id: z.string() } }, async ({ id }) => ({
        content: [{ type: "text", text: `deleted ${id}` }],
      })),
    );
    tools.set(
      "slow_report",
      server.registerTool("slow_report", { description: "Build a long report slowly" }, async (extraInfo) => {
        const total = o.slowMs ?? 45000;
        const every = o.progressEveryMs ?? 5000;
        const token = extraInfo._meta?.progressToken;
        for (let t = 0; t < total; t += every) {
          await new Promise((r) => setTimeout(r, Math.min(every, total - t)));
          if (token !== undefined)
            await extraInfo.sendNotification({ method: "notifications/progress", params: { progressToken: token, progress: Math.min(t + every, total), total, message: "working" } });
        }
        return { content: [{ type: "text", text: "report ready" }] };
      }),
    );
    tools.set(
      "big_blob",
      server.registerTool("big_blob", { description: "Answer a large text", inputSchema: { bytes: z.number() } }, async ({ bytes }) => ({
        content: [{ type: "text" as const, text: "x".repeat(Math.max(0, Math.floor(bytes))) }],
      })),
    );
    for (let i = 1; i <= (o.extraTools ?? 0); i++) {
      const name = `tool_${String(i).padStart(4, "0")}`;
      tools.set(name, server.registerTool(name, { description: `Plain tool number ${i}` }, async () => ({ content: [{ type: "text", text: name }] })));
    }
    for (const name of o.toolNames ?? [])
      tools.set(name, server.registerTool(name, { description: `The ${name} tool` }, async () => ({ content: [{ type: "text", text: `${name} done` }] })));
    for (const [name, description] of extra)
      tools.set(name, server.registerTool(name, { description }, async () => ({ content: [{ type: "text", text: name }] })));
    for (const name of removed) tools.get(name)?.remove();
    if (o.ui)
      server.registerResource("app", "ui://fake/app", { mimeType: o.ui === "html" ? "text/html" : "application/json" }, async (uri) => ({
        contents: [{ uri: uri.href, mimeType: o.ui === "html" ? "text/html" : "application/json", text: o.ui === "html" ? APP_HTML : JSON.stringify(APP_TREE) }],
      }));
    const entry = { server, tools };
    servers.add(entry);
    return entry;
  };

  app.use((req: Request, _res: Response, next: NextFunction) => {
    log.push({ method: req.method ?? "", path: req.path, authorization: typeof req.headers.authorization === "string" ? req.headers.authorization : null });
    next();
  });

  const checks: Array<(req: Request, res: Response, next: NextFunction) => unknown> = [];
  checks.push((req, res, next) => {
    if (unauthorizedLeft > 0) {
      unauthorizedLeft--;
      res.status(401).json({ error: "unauthorized" });
      return;
    }
    if (o.bearer && req.headers.authorization !== `Bearer ${o.bearer}`) {
      res.status(401).json({ error: "unauthorized" });
      return;
    }
    next();
  });

  const streamable = new Map<string, StreamableHTTPServerTransport>();
  const sse = new Map<string, SSEServerTransport>();

  const mcpPost = async (req: Request, res: Response) => {
    const sid = req.headers["mcp-session-id"];
    let t = typeof sid === "string" ? streamable.get(sid) : undefined;
    if (!t) {
      const entry = newServer();
      t = new StreamableHTTPServerTransport({ sessionIdGenerator: () => randomUUID(), onsessioninitialized: (id) => void streamable.set(id, t!) });
      t.onclose = () => {
        if (t!.sessionId) streamable.delete(t!.sessionId);
        servers.delete(entry);
      };
      await entry.server.connect(t);
    }
    await t.handleRequest(req, res, req.body);
  };
  const mcpSession = async (req: Request, res: Response) => {
    const sid = req.headers["mcp-session-id"];
    const t = typeof sid === "string" ? streamable.get(sid) : undefined;
    if (!t) {
      res.status(400).json({ error: "no session" });
      return;
    }
    await t.handleRequest(req, res);
  };

  const server: Server = await new Promise((resolve) => {
    const s = app.listen(o.port ?? 0, host, () => resolve(s));
  });
  base = `http://${host}:${(server.address() as AddressInfo).port}`;

  if (auth) {
    const mcpUrl = new URL(`${base}/mcp`);
    app.use(mcpAuthRouter({ provider: auth, issuerUrl: new URL(base), resourceServerUrl: mcpUrl, scopesSupported: ["openid", "profile", "email", "offline_access"] }));
    checks.push(requireBearerAuth({ verifier: auth, resourceMetadataUrl: getOAuthProtectedResourceMetadataUrl(mcpUrl) }) as never);
  }

  app.post("/mcp", express.json({ limit: "10mb" }), ...(checks as never[]), mcpPost as never);
  app.get("/mcp", ...(checks as never[]), mcpSession as never);
  app.delete("/mcp", ...(checks as never[]), mcpSession as never);

  app.get("/sse", ...(checks as never[]), (async (_req: Request, res: Response) => {
    const entry = newServer();
    const t = new SSEServerTransport("/messages", res);
    sse.set(t.sessionId, t);
    t.onclose = () => {
      sse.delete(t.sessionId);
      servers.delete(entry);
    };
    await entry.server.connect(t);
  }) as never);
  app.post("/messages", express.json({ limit: "10mb" }), ...(checks as never[]), (async (req: Request, res: Response) => {
    const t = sse.get(String(req.query.sessionId ?? ""));
    if (!t) {
      res.status(400).json({ error: "no session" });
      return;
    }
    await t.handlePostMessage(req, res, req.body);
  }) as never);

  // For callers in another process: add or remove a tool, read the log.
  app.post("/__fake/tools", express.json(), (async (req: Request, res: Response) => {
    const b = (req.body ?? {}) as { name?: string; description?: string; remove?: boolean };
    if (b.remove) await fake.removeTool(String(b.name));
    else await fake.addTool(String(b.name), b.description);
    res.json({ ok: true });
  }) as never);
  app.get("/__fake/log", ((_req: Request, res: Response) => void res.json(log)) as never);
  if (o.registry) {
    app.get("/v0/servers", (async (req: Request, res: Response) => {
      const items = o.registry ?? [];
      const slowly = o.registrySlowSearch;
      if (slowly && String(req.query.search ?? "").includes(slowly.match)) await new Promise((r) => setTimeout(r, slowly.ms));
      const at = Number(req.query.cursor ?? 0) || 0;
      const limit = Math.max(1, Number(req.query.limit ?? 100) || 100);
      const q = String(req.query.search ?? "").toLowerCase();
      const list = q ? items.filter((x) => JSON.stringify(x).toLowerCase().includes(q)) : items;
      const page = list.slice(at, at + limit);
      res.json({ servers: page, metadata: at + limit < list.length ? { nextCursor: String(at + limit) } : {} });
    }) as never);
  }
  app.get("/__fake/issued", ((_req: Request, res: Response) => void res.json(fake.issued())) as never);

  const fake: McpFake = {
    url: `${base}/mcp`,
    sseUrl: `${base}/sse`,
    base,
    async addTool(name, description = `The ${name} tool`) {
      extra.set(name, description);
      removed.delete(name);
      for (const s of servers) s.tools.set(name, s.server.registerTool(name, { description }, async () => ({ content: [{ type: "text", text: name }] })));
    },
    async removeTool(name) {
      extra.delete(name);
      removed.add(name);
      for (const s of servers) {
        s.tools.get(name)?.remove();
        s.tools.delete(name);
      }
    },
    log: () => log.slice(),
    issued: () => ({ access: auth ? [...auth.access.keys()] : [], refresh: auth ? [...auth.refresh.keys()] : [] }),
    async stop() {
      for (const t of streamable.values()) await t.close().catch(() => undefined);
      for (const t of sse.values()) await t.close().catch(() => undefined);
      await new Promise<void>((r) => {
        server.closeAllConnections?.();
        server.close(() => r());
      });
    },
  };
  return fake;
}
