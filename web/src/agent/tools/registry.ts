// The tool registry: the union, rebuilt on every lookup, of the surfaces'
// tool tables (later tables win on a name clash), then the actions of MCP
// servers as tools, then the tools of mounted canvases.

import { toolsForCanvas } from "../../canvas/tools";
import { activeCanvas } from "../../canvas/active";
import type { McpTrust } from "./acts";
import { familyOf, toolAllowedByGrants, toolAllowedForTier, toolAllowedInContext, WRITE_DOOR, type RunContext } from "./families";
import type { ToolDef, ToolEntry } from "./types";
import { loadTestHooksWith } from "../../services/testBridge";

type Table = () => readonly ToolEntry[];

const tables = new Map<string, Table>();
const canvasTables = new Map<string, Table>();

/** A surface's tool table; registering the same surface again replaces its table. */
export function registerToolTable(surface: string, table: Table): () => void {
  tables.delete(surface);
  tables.set(surface, table);
  return () => {
    if (tables.get(surface) === table) tables.delete(surface);
  };
}

// Tables whose module is still loading, by surface: a feature registers its
// table by name and a loader, so its tools' code stays out of the start-up
// chunk and loads beside it, while the page waits for the core.
const loading = new Map<string, Promise<void>>();

/** A surface's tool table from a module loaded now, off the start-up chunk; `toolTablesLoaded` waits for it. */
export function registerToolTableLoader(surface: string, load: () => Promise<Table>): void {
  const p = load().then(
    (table) => {
      if (loading.get(surface) === p) registerToolTable(surface, table);
    },
    (e) => console.warn(`[tools] the ${surface} tool table failed to load:`, e instanceof Error ? e.message : String(e)),
  );
  loading.set(surface, p);
  void p.finally(() => {
    if (loading.get(surface) === p) loading.delete(surface);
  });
  // The test bridge shows once the table is in, so a driven turn sees every tool.
  loadTestHooksWith(() => p);
}

/** What resolves once every table registered by a loader is in the registry; undefined when none is loading. */
export function toolTablesLoaded(): Promise<void> | undefined {
  if (loading.size === 0) return undefined;
  return (async () => {
    while (loading.size > 0) await Promise.all(loading.values());
  })();
}

/** The tools a mounted canvas offers while it is mounted. */
export function registerCanvasRuntimeTools(canvas: string, table: Table): () => void {
  canvasTables.set(canvas, table);
  return () => {
    if (canvasTables.get(canvas) === table) canvasTables.delete(canvas);
  };
}

// ---- MCP actions as tools

export interface McpAction {
  server: string;
  /** The server's tool id; a dot in it becomes "__" in the tool name. */
  tool: string;
  description?: string;
  inputSchema?: ToolDef["inputSchema"];
  /** The user's per-server trust switch (off by default). */
  trusted: boolean;
  readOnlyHint?: boolean;
  call: (input: Record<string, unknown>) => Promise<string>;
}

let mcpSource: () => readonly McpAction[] = () => [];

/** Where the registry reads the connected servers' actions from. */
export function setMcpActionSource(source: () => readonly McpAction[]): () => void {
  const before = mcpSource;
  mcpSource = source;
  return () => {
    mcpSource = before;
  };
}

/** The connected servers' actions as the registry sees them now. */
export const mcpActions = (): readonly McpAction[] => mcpSource();

export const mcpToolName = (a: Pick<McpAction, "server" | "tool">) => `${a.server}__${a.tool.replace(/\./g, "__")}`;

function mcpEntry(a: McpAction): ToolEntry {
  return {
    def: {
      name: mcpToolName(a),
      description: a.description?.trim() || `MCP tool ${a.server}.${a.tool}`,
      inputSchema: a.inputSchema ?? { type: "object", properties: {} },
      mode: "both",
    },
    dispatch: (input) => a.call(input),
    consent: { kind: "card" },
  };
}

/** What the registry knows of an MCP tool's server, or undefined for other tools. */
export function mcpTrustOf(name: string): McpTrust | undefined {
  for (const a of mcpSource()) {
    if (mcpToolName(a) === name) return { trusted: a.trusted === true, readOnlyHint: a.readOnlyHint };
  }
  return name.indexOf("__") > 0 ? { trusted: false } : undefined;
}

// ---- the union

function safely(table: Table, where: string): readonly ToolEntry[] {
  try {
    return table();
  } catch (e) {
    console.warn(`[tools] the ${where} tool table failed to build:`, e instanceof Error ? e.message : String(e));
    return [];
  }
}

/** Every entry, by name, in registry order. */
export function registryEntries(): Map<string, ToolEntry> {
  const out = new Map<string, ToolEntry>();
  for (const [surface, table] of tables) for (const e of safely(table, surface)) out.set(e.def.name, e);
  for (const a of mcpSource()) {
    const e = mcpEntry(a);
    out.set(e.def.name, e);
  }
  for (const [canvas, table] of canvasTables) for (const e of safely(table, `${canvas} canvas`)) out.set(e.def.name, e);
  return out;
}

export function lookupTool(name: string): ToolEntry | undefined {
  return registryEntries().get(name);
}

export const registeredToolNames = (): Set<string> => new Set(registryEntries().keys());

// ---- which declarations a turn sees

const CONTEXT_PREFIX = "agent_tools_canvas_context_";

/** The canvas kind a canvas-context tool belongs to ("canvas" for the generic undo/redo/clear). */
export function contextCanvasOf(name: string): string | null {
  if (!name.startsWith(CONTEXT_PREFIX)) return null;
  return name.slice(CONTEXT_PREFIX.length).split("_")[0] ?? null;
}

export interface DefsOptions {
  /** The kind of the canvas on screen (default: the mounted canvas). */
  activeKind?: string | null;
}

const activeKindNow = () => activeCanvas()?.kind ?? null;

/**
 * Every declaration but the write door, the CAD tools off the CAD canvas, and
 * the context tools the canvas on screen is not offered (another kind's, and
 * the clear tool on a document).
 */
export function allToolDefs(opts: DefsOptions = {}): ToolDef[] {
  const kind = opts.activeKind === undefined ? activeKindNow() : opts.activeKind;
  const entries = registryEntries();
  const offered = kind ? new Set(toolsForCanvas(kind, [...entries.keys()])) : null;
  const out: ToolDef[] = [];
  for (const e of entries.values()) {
    const name = e.def.name;
    if (name === WRITE_DOOR) continue;
    if (familyOf(name) === "cad" && kind !== "cad") continue;
    const ctx = contextCanvasOf(name);
    if (ctx && (offered ? !offered.has(name) : ctx !== "canvas")) continue;
    out.push(e.def);
  }
  return out;
}

export interface ContextDefsOptions extends DefsOptions {
  /** Names the active model's provider-side tools stand in for (a provider web search). */
  suppressed?: ReadonlySet<string>;
  toolGrants?: readonly string[] | null;
}

export function toolDefsForContext(context: RunContext, systemAgent: boolean, opts: ContextDefsOptions = {}): ToolDef[] {
  return allToolDefs(opts).filter(
    (d) =>
      toolAllowedInContext(d, context) &&
      toolAllowedForTier(d, systemAgent) &&
      !opts.suppressed?.has(d.name) &&
      toolAllowedByGrants(d.name, opts.toolGrants),
  );
}

/**
 * Refuses a turn on a canvas whose own context tools are registered but
 * none reached the tool set: the agent could only talk about the canvas.
 */
export function assertCanvasToolsMatch(canvas: string, toolNames: readonly string[], provider = "none"): string | null {
  const own = `${CONTEXT_PREFIX}${canvas}_`;
  const registered = [...registryEntries().keys()].some((n) => n.startsWith(own));
  if (!registered || toolNames.some((n) => n.startsWith(own))) return null;
  return `agent/app tool mismatch: the "${canvas}" canvas has _canvas_context_${canvas}_* tools registered, but NONE reached the agent toolset (active-canvas provider = "${provider}"). Refusing to run the agent — it would only talk. This should never happen.`;
}

/** Forgets every table (tests). */
export function resetToolRegistry(): void {
  tables.clear();
  canvasTables.clear();
  loading.clear();
  mcpSource = () => [];
}
