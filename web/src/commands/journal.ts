// Intent journals: the per-workspace crash journal files of unsaved edits.

import { invoke } from "../core/shell";

export const intentJournalAppend = (workspaceId: string, entry: string) =>
  invoke<number>("intent_journal_append", { workspaceId, entry });
export const intentJournalRead = (workspaceId: string) => invoke<string>("intent_journal_read", { workspaceId });
export const intentJournalClear = (workspaceId: string) => invoke<null>("intent_journal_clear", { workspaceId });
export const intentJournalRewrite = (workspaceId: string, content: string, expectedSize: number) =>
  invoke<{ conflict: boolean; size: number }>("intent_journal_rewrite", { workspaceId, content, expectedSize });
export const intentJournalClearIfUnchanged = (workspaceId: string, expectedSize: number) =>
  invoke<{ conflict: boolean; size?: number }>("intent_journal_clear_if_unchanged", { workspaceId, expectedSize });
export const intentJournalSweep = (keepWorkspaceIds: string[]) =>
  invoke<null>("intent_journal_sweep", { keepWorkspaceIds });

// The journal's namespaced entries, events and content-addressed blobs.

export interface JournalEntryWire {
  ns: string;
  id: string;
  status: string;
  tag: string | null;
  meta: string;
  result: string | null;
  sessionId: string | null;
  createdMs: number;
  updatedMs: number;
}
export interface JournalEventWire {
  seq: number;
  kind: string;
  payload: string;
  tsMs: number;
}
export interface JournalBlobRefWire {
  hash: string;
  bytes: number;
  schemaVersion: number;
}
export interface JournalBlobWire extends JournalBlobRefWire {
  content: string;
  createdMs: number;
}

export const journalOpen = (ns: string, id: string, tag: string | null, meta: string) =>
  invoke<null>("journal_open", { ns, id, tag, meta });
export const journalAppend = (ns: string, id: string, kind: string, payload: string) =>
  invoke<number>("journal_append", { ns, id, kind, payload });
export const journalClose = (ns: string, id: string, status: string, result: string | null) =>
  invoke<null>("journal_close", { ns, id, status, result });
export const journalRefinish = (ns: string, id: string, status: string, result: string | null) =>
  invoke<null>("journal_refinish", { ns, id, status, result });
export const journalListOpen = (ns: string) => invoke<JournalEntryWire[]>("journal_list_open", { ns });
export const journalGet = (ns: string, id: string) =>
  invoke<{ entry: JournalEntryWire; events: JournalEventWire[] } | null>("journal_get", { ns, id });
export const journalRecent = (ns: string, limit: number) => invoke<JournalEntryWire[]>("journal_recent", { ns, limit });
export const journalBlobPut = (ns: string, schemaVersion: number, content: string) =>
  invoke<JournalBlobRefWire>("journal_blob_put", { ns, schemaVersion, content });
export const journalBlobGet = (ns: string, hash: string, expectedSchemaVersion: number | null) =>
  invoke<JournalBlobWire | null>("journal_blob_get", { ns, hash, expectedSchemaVersion });
export const journalPutRefEvent = (
  ns: string,
  id: string,
  kind: string,
  schemaVersion: number,
  content: string,
  extra: string,
) => invoke<{ seq: number; ref: JournalBlobRefWire }>("journal_put_ref_event", { ns, id, kind, schemaVersion, content, extra });

// Long-term memory files (MEMORY.md and its siblings) and per-agent memory.

export interface MemoryEntryWire {
  name: string;
  size: number;
  mtime: number;
  preview: string;
}
export const memoryList = () => invoke<MemoryEntryWire[]>("memory_list");
export const memoryRead = (name: string) => invoke<string>("memory_read", { name });
export const memoryWrite = (name: string, content: string) => invoke<null>("memory_write", { name, content });
export const memoryAppend = (name: string, line: string) => invoke<null>("memory_append", { name, line });
export const memoryDelete = (name: string) => invoke<null>("memory_delete", { name });

export interface AgentMemoryEntryWire {
  key: string;
  size: number;
  mtime: number;
}
/** Answers the keys the core evicted to stay within its cap. */
export const agentMemoryWrite = (agentId: string, key: string, value: string) =>
  invoke<string[]>("agent_memory_write", { agentId, key, value });
export const agentMemoryRead = (agentId: string, key: string) => invoke<string>("agent_memory_read", { agentId, key });
export const agentMemoryList = (agentId: string) => invoke<AgentMemoryEntryWire[]>("agent_memory_list", { agentId });
export const agentMemoryDelete = (agentId: string, key: string) =>
  invoke<null>("agent_memory_delete", { agentId, key });

/** The memory MCP server script external hosts run: written out, or its path (none outside the shell). */
export const memoryMcpInstallServer = () => invoke<string>("memory_mcp_install_server");
export const memoryMcpServerPath = () => invoke<string | null>("memory_mcp_server_path");
