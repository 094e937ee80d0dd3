// What documents offer the end-to-end driver (test mode only): store-side
// writes as an agent would send them, and the open editor's JSON.

import { registerTestHooks } from "../services/testBridge";
import { commitPack, generationOf, useWorkspaceStore } from "../store/workspaceStore";
import type { DocJson } from "./format";
import { docHandle } from "./handle";
import { insertMarkdownIntoPage, reflectInEditor, writeDocPage, type RunContext } from "./ops";

function testRun(runId: string): RunContext {
  return {
    runId,
    stagedChange: () => null,
    lastRead: (id) => generationOf(id),
    land: (id, content, o) => commitPack(id, content, "agent-write", { parent: o.parent, created: o.created, runId }),
    record: () => {},
    acts: () => 0,
    replacedWhole: new Set(),
  };
}

export function installDocTestHooks(): void {
  registerTestHooks({
    docInsertMarkdown: (pageId: string, markdown: string, section?: string) =>
      insertMarkdownIntoPage(pageId, markdown, { section, edge: "end" }, undefined, { tool: "test", op: "append", whole: false }),
    docWriteInRun: (pageId: string, content: DocJson, runId = "e2e-run") => {
      const page = useWorkspaceStore.getState().packs[pageId];
      return writeDocPage({ id: pageId, title: page?.title ?? "", content: page?.content }, content, { tool: "test", op: "replace", whole: true, reflect: reflectInEditor }, testRun(runId), {
        isOnScreen: (id) => useWorkspaceStore.getState().currentPackId === id,
      });
    },
    docCommitSeq: () => useWorkspaceStore.getState().commitSeq,
    docEditorJson: (pageId: string) => docHandle(pageId)?.getJson() ?? null,
  });
}
