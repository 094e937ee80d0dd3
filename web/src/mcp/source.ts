// One remote MCP server as a source of tools: a client session made on first
// use (concurrent callers share one attempt), its tool list mapped to
// descriptors, list_changed turned into added / updated / removed, and calls.

import type { Client } from "@modelcontextprotocol/sdk/client/index.js";
import type { Transport } from "@modelcontextprotocol/sdk/shared/transport.js";
import type { CallToolResult, Tool } from "@modelcontextprotocol/sdk/types.js";
import { mcpSdk } from "./sdkLoad";
import { inferEffects } from "../router/actions";
import type { Effect } from "../router/types";

export type Flow = "fetch" | "in" | "out";

export interface ToolDescriptor {
  sourceId: string;
  toolId: string;
  description: string;
  inputSchema?: Record<string, unknown>;
  inferredFlow: Flow;
  /** Only for a trusted server: its hints and the verb inference classify the tool. */
  inferredEffects?: Effect[];
  readOnlyHint?: boolean;
}

export type ToolChange = { kind: "added" | "updated"; tool: ToolDescriptor } | { kind: "removed"; sourceId: string; toolId: string };

export const CONNECT_TIMEOUT_MS = 15000;
/** A tool call may run long; progress notifications restart the clock. */
export const CALL_TIMEOUT_MS = 120000;

export const CLIENT_INFO = { name: "halm", version: "0.1.0" } as const;

const word = (list: string) => new RegExp(`\\b(?:${list})\\b`);
const FETCH = word("fetch|http|request|api|call");
const IN = word("list|get|read|search|find|query|view|show|describe");
const OUT = word("create|update|set|patch|put|send|email|notify|publish|post|delete|remove");

/** The flow read from "<name> <description>", lower-cased, by whole words (a name's "_", ".", "-" and "/" part words). */
export function inferFlow(name: string, description = ""): Flow {
  const text = `${name.replace(/[_./-]+/g, " ")} ${description}`.toLowerCase();
  if (FETCH.test(text)) return "fetch";
  if (IN.test(text)) return "in";
  if (OUT.test(text)) return "out";
  return "in";
}

export const READ_EFFECT: Effect = { kind: "read", scope: "mcp:remote", reversibility: "free" };

export function descriptorOf(sourceId: string, tool: Tool, trusted: boolean): ToolDescriptor {
  const description = tool.description?.trim() || `(no description) ${tool.name}`;
  const readOnly = tool.annotations?.readOnlyHint === true;
  return {
    sourceId,
    toolId: tool.name,
    description,
    ...(tool.inputSchema ? { inputSchema: tool.inputSchema as Record<string, unknown> } : {}),
    inferredFlow: inferFlow(tool.name, tool.description ?? ""),
    ...(trusted ? { inferredEffects: readOnly ? [READ_EFFECT] : inferEffects(tool.name, tool.description ?? "") } : {}),
    ...(readOnly ? { readOnlyHint: true } : {}),
  };
}

/** The changes from one list to the next: new names, changed description or schema, vanished names. */
export function diffTools(before: readonly ToolDescriptor[], after: readonly ToolDescriptor[]): ToolChange[] {
  const old = new Map(before.map((t) => [t.toolId, t]));
  const out: ToolChange[] = [];
  for (const t of after) {
    const prev = old.get(t.toolId);
    if (!prev) out.push({ kind: "added", tool: t });
    else if (prev.description !== t.description || JSON.stringify(prev.inputSchema ?? null) !== JSON.stringify(t.inputSchema ?? null))
      out.push({ kind: "updated", tool: t });
    old.delete(t.toolId);
  }
  for (const t of old.values()) out.push({ kind: "removed", sourceId: t.sourceId, toolId: t.toolId });
  return out;
}

export class TimeoutError extends Error {
  constructor(message: string) {
    super(message);
    this.name = "TimeoutError";
  }
}

export interface CallOptions {
  signal?: AbortSignal;
  onProgress?: (p: { progress: number; total?: number; message?: string }) => void;
}

export interface McpToolSourceOptions {
  id: string;
  /** A factory makes a fresh transport for every connect; an instance can be used once. */
  transport: (() => Transport | Promise<Transport>) | Transport;
  trusted?: boolean;
  timeoutMs?: number;
  clientInfo?: { name: string; version: string };
}

export class McpToolSource {
  readonly id: string;
  readonly trusted: boolean;
  private readonly timeoutMs: number;
  private readonly makeTransport: () => Transport | Promise<Transport>;
  private client: Client | null = null;
  private connecting: Promise<Client> | null = null;
  private cached: ToolDescriptor[] | null = null;
  private readonly listeners = new Set<(c: ToolChange) => void>();
  private closed = false;
  private readonly clientInfo: { name: string; version: string };

  constructor(o: McpToolSourceOptions) {
    this.id = o.id;
    this.trusted = o.trusted === true;
    this.timeoutMs = o.timeoutMs ?? CONNECT_TIMEOUT_MS;
    this.clientInfo = o.clientInfo ?? CLIENT_INFO;
    if (typeof o.transport === "function") this.makeTransport = o.transport;
    else {
      let instance: Transport | null = o.transport;
      this.makeTransport = () => {
        if (!instance)
          throw new Error(`McpToolSource "${this.id}": transport instance already consumed — pass a factory (() => Transport) to enable connect retries`);
        const t = instance;
        instance = null;
        return t;
      };
    }
  }

  /** Connects once; callers during an attempt share it, a failed attempt lets the next caller try again. */
  connect(): Promise<Client> {
    if (this.client) return Promise.resolve(this.client);
    if (!this.connecting) {
      this.connecting = this.open().finally(() => {
        this.connecting = null;
      });
    }
    return this.connecting;
  }

  private async open(): Promise<Client> {
    const { Client, CfWorkerJsonSchemaValidator, ToolListChangedNotificationSchema } = await mcpSdk();
    const transport = await this.makeTransport();
    const client = new Client(this.clientInfo, { capabilities: {}, jsonSchemaValidator: new CfWorkerJsonSchemaValidator() });
    let timer: ReturnType<typeof setTimeout> | undefined;
    try {
      await Promise.race([
        client.connect(transport),
        new Promise<never>((_, reject) => {
          timer = setTimeout(() => reject(new TimeoutError(`MCP "${this.id}" connect timed out after ${this.timeoutMs}ms`)), this.timeoutMs);
        }),
      ]);
    } catch (e) {
      await transport.close().catch(() => undefined);
      throw e;
    } finally {
      clearTimeout(timer);
    }
    if (this.closed) {
      await client.close().catch(() => undefined);
      throw new Error(`McpToolSource "${this.id}" is closed`);
    }
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => void this.relist());
    client.onclose = () => {
      if (this.client === client) this.client = null;
    };
    this.client = client;
    return client;
  }

  private async relist(): Promise<void> {
    const before = this.cached ?? [];
    try {
      const after = await this.list();
      for (const c of diffTools(before, after)) for (const l of this.listeners) l(c);
    } catch (e) {
      console.warn(`[mcp] "${this.id}" re-list after list_changed failed:`, e instanceof Error ? e.message : String(e));
    }
  }

  async list(): Promise<ToolDescriptor[]> {
    const client = await this.connect();
    const tools: Tool[] = [];
    let cursor: string | undefined;
    do {
      const page = await client.listTools(cursor ? { cursor } : {}, { timeout: this.timeoutMs });
      tools.push(...page.tools);
      cursor = page.nextCursor;
    } while (cursor);
    this.cached = tools.map((t) => descriptorOf(this.id, t, this.trusted));
    return this.cached;
  }

  /** The last list answered, without asking the server. */
  cachedTools(): readonly ToolDescriptor[] {
    return this.cached ?? [];
  }

  async call(name: string, args: Record<string, unknown> = {}, o: CallOptions = {}): Promise<CallToolResult> {
    const client = await this.connect();
    return (await client.callTool({ name, arguments: args ?? {} }, undefined, {
      timeout: CALL_TIMEOUT_MS,
      resetTimeoutOnProgress: true,
      ...(o.signal ? { signal: o.signal } : {}),
      ...(o.onProgress ? { onprogress: o.onProgress } : { onprogress: () => {} }),
    })) as CallToolResult;
  }

  onChange(l: (c: ToolChange) => void): () => void {
    this.listeners.add(l);
    return () => this.listeners.delete(l);
  }

  async close(): Promise<void> {
    this.closed = true;
    this.listeners.clear();
    const c = this.client;
    this.client = null;
    await c?.close().catch(() => undefined);
  }
}

/** A tool result as the agent reads it: the texts joined; other content named by type. */
export function resultText(r: CallToolResult, limit = 0): string {
  const parts: string[] = [];
  for (const c of r.content ?? []) parts.push(c.type === "text" ? c.text : `[${c.type}]`);
  let text = parts.join("\n");
  if (!text && r.structuredContent) text = JSON.stringify(r.structuredContent);
  if (!text) text = "(tool returned no content)";
  if (limit > 0 && text.length > limit) text = `${text.slice(0, limit)}… (+${text.length - limit} chars truncated)`;
  return text;
}
