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
