// Data servers of the morphview engine: named sources of rows that a query
// draws as a table, list, markdown, chart or gallery.

import type { ComponentType } from "react";
import { testSeams } from "../core/testSeams";

export type MorphRender = "table" | "list" | "markdown" | "chart" | "gallery";

export interface MorphQuery {
  tool?: string;
  /** "morphserver://<id>" names the data server that answers `tool`. */
  uri?: string;
  render: MorphRender;
  prompt?: string;
  label?: string;
  inlineRows?: Array<Record<string, unknown>>;
  columns?: Array<{ key: string; label: string }>;
  markdown?: string;
  customRendererServerId?: string;
  toolArgs?: Record<string, unknown>;
}

export interface DataServerTool {
  id: string;
  description: string;
  defaultRender: MorphRender;
  argsSchema?: unknown;
  run(args: Record<string, unknown>): Promise<MorphResult> | MorphResult;
}

export interface MorphResult {
  rows: Array<Record<string, unknown>>;
  columns?: Array<{ key: string; label: string }>;
  markdown?: string;
  /** Table and list rows that can be dragged: the drag carries each row's `key` field as data of `type`. */
  drag?: { type: string; key: string };
  /** Table and list rows that take a drop of `type`: `onDrop` gets the dragged data and the row; what it throws is shown. */
  drop?: { type: string; onDrop(data: string, row: Record<string, unknown>): Promise<unknown> | unknown };
}

export interface DataServer {
  id: string;
  label: string;
  tools: DataServerTool[];
  hasForm?: boolean;
  interactiveOnly?: boolean;
}

const servers = new Map<string, DataServer>();
const renderers = new Map<string, ComponentType<{ query: MorphQuery; result: MorphResult }>>();

export const registerDataServer = (s: DataServer) => void servers.set(s.id, s);
export const listDataServers = (): DataServer[] => [...servers.values()];
export const registerCustomRenderer = (serverId: string, c: ComponentType<{ query: MorphQuery; result: MorphResult }>) =>
  void renderers.set(serverId, c);
export const customRenderer = (serverId: string | undefined) => (serverId ? renderers.get(serverId) : undefined);

/** The rows a query shows: its own inline rows, or what its server's tool answers. */
export async function runQuery(q: MorphQuery): Promise<MorphResult> {
  if (q.inlineRows) return { rows: q.inlineRows, columns: q.columns, markdown: q.markdown };
  if (q.render === "markdown" && q.markdown !== undefined && !q.tool) return { rows: [], markdown: q.markdown };
  const id = q.uri?.startsWith("morphserver://") ? q.uri.slice("morphserver://".length) : undefined;
  const server = id ? servers.get(id) : [...servers.values()].find((s) => s.tools.some((t) => t.id === q.tool));
  if (!server) throw new Error(`No data server answers ${q.uri ?? q.tool ?? "this query"}.`);
  const tool = server.tools.find((t) => t.id === q.tool) ?? (q.tool ? undefined : server.tools[0]);
  if (!tool) throw new Error(`${server.label} has no tool ${q.tool}.`);
  const r = await tool.run(q.toolArgs ?? {});
  return { ...r, columns: r.columns ?? q.columns };
}

const _resetMorphviewForTests = () => {
  servers.clear();
  renderers.clear();
};

// What tests may reset or replace here; they take it from ./registry.test-support.
declare global {
  interface HalmTestSeams {
    "morphview/registry": { _resetMorphviewForTests: typeof _resetMorphviewForTests };
  }
}
testSeams("morphview/registry", { _resetMorphviewForTests });
