// Conversation files of pages and the agents' context caches.

import { invoke } from "../core/shell";

export const conversationAppend = (pageId: string, line: string) => invoke<null>("conversation_append", { pageId, line });
export const conversationTail = (pageId: string, maxLines?: number) => invoke<string[]>("conversation_tail", maxLines === undefined ? { pageId } : { pageId, maxLines });
export const conversationTruncate = (pageId: string, keep: number) => invoke<null>("conversation_truncate", { pageId, keep });
export const agentContextAppend = (name: string, text: string) => invoke<null>("agent_context_append", { name, text });
export const agentContextTail = (name: string, maxBytes: number) => invoke<string>("agent_context_tail", { name, maxBytes });
export const agentContextClear = (name: string) => invoke<null>("agent_context_clear", { name });
export const agentContextClearAll = () => invoke<null>("agent_context_clear_all", {});
