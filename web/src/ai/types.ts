// The model adapter contract every provider implements.

import type { Capability } from "./settings";

export type FinishReason = "stop" | "length" | "tool" | "content_filter" | "pause" | "other";

export interface MediaBlock {
  mediaType: string;
  data: string;
}
export interface ToolCall {
  id: string;
  name: string;
  input: unknown;
}
export interface ChatMessage {
  role: "user" | "assistant" | "tool_result";
  content: string;
  toolCalls?: ToolCall[];
  toolCallId?: string;
  mediaBlocks?: MediaBlock[];
}
export interface ToolDecl {
  name: string;
  description: string;
  inputSchema: unknown;
}
export interface Usage {
  inputTokens?: number;
  inputTokensFinal?: number;
  outputTokens?: number;
  cacheReadInputTokens?: number;
  cacheCreationInputTokens?: number;
}
export interface CompleteOptions {
  system?: string;
  maxTokens?: number;
  model?: string;
  tools?: ToolDecl[];
  providerTools?: unknown[];
  onWireSend?: () => void;
  signal?: AbortSignal;
}
export type AdapterEvent =
  | { type: "text"; delta: string }
  | { type: "tool_arg_progress"; index: number; name: string; bytes: number }
  | { type: "tool_call"; call: ToolCall }
  | { type: "usage"; usage: Usage }
  | { type: "finish"; reason: FinishReason }
  | { type: "server_tool_use"; id: string; name: string; input: unknown }
  | { type: "search_results"; results: Array<{ url: string; title: string; pageAge?: string }>; isError: boolean; errorCode?: string };

export interface ModelRow {
  id: string;
  label: string;
  capabilities: Capability[];
  contextWindow?: number;
  pricing?: { input?: number; output?: number; perImage?: number };
  source: "hub" | "local" | "cloud";
}

export interface ModelAdapter {
  id: string;
  name: string;
  supportsVision: boolean;
  model?: string;
  contextWindow?: number;
  listModels(): Promise<ModelRow[]>;
  /** Text pieces; the iterator's return value is the finish reason. */
  complete(messages: ChatMessage[], options?: CompleteOptions): AsyncGenerator<string, FinishReason | undefined>;
  completeWithTools?(messages: ChatMessage[], options?: CompleteOptions): AsyncGenerator<AdapterEvent>;
}

/** "in:<n> out:<n>" with the estimate, the final count and the cache counts where known. */
export function formatUsage(u: Usage): string {
  const n = (v: number | undefined) => (v === undefined ? "?" : String(v));
  let input = n(u.inputTokens ?? u.inputTokensFinal);
  if (u.inputTokens !== undefined && u.inputTokensFinal !== undefined && u.inputTokens !== u.inputTokensFinal)
    input = `est ${u.inputTokens} → real ${u.inputTokensFinal}`;
  let s = `in:${input} out:${n(u.outputTokens)}`;
  if (u.cacheReadInputTokens !== undefined || u.cacheCreationInputTokens !== undefined)
    s += ` cache_read:${n(u.cacheReadInputTokens)} cache_write:${n(u.cacheCreationInputTokens)}`;
  return s;
}
