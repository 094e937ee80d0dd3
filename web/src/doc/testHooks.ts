// What documents offer the end-to-end driver (test mode only): store-side
// writes as an agent would send them, and the open editor's JSON. The
// operations load on first use, so the editor's libraries stay out of the
// start-up bundle.

import { registerTestHooks } from "../services/testBridge";
import { commitPack, generationOf, useWorkspaceStore } from "../store/workspaceStore";
import type { DocJson } from "./format";
import { docHandle } from "./handle";
import type { RunContext } from "../agent/runContext";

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
    docInsertMarkdown: async (pageId: string, markdown: string, section?: string) => {
      const { insertMarkdownIntoPage } = await import("./ops");
      return insertMarkdownIntoPage(pageId, markdown, { section, edge: "end" }, undefined, { tool: "test", op: "append", whole: false });
    },
    docWriteInRun: async (pageId: string, content: DocJson, runId = "e2e-run") => {
      const { reflectInEditor, writeDocPage } = await import("./ops");
      const page = useWorkspaceStore.getState().packs[pageId];
      return writeDocPage({ id: pageId, title: page?.title ?? "", content: page?.content }, content, { tool: "test", op: "replace", whole: true, reflect: reflectInEditor }, testRun(runId), {
        isOnScreen: (id) => useWorkspaceStore.getState().currentPackId === id,
      });
    },
    docCommitSeq: () => useWorkspaceStore.getState().commitSeq,
    docEditorJson: (pageId: string) => docHandle(pageId)?.getJson() ?? null,
    // The keystroke benchmark's peers: a bare editor over the page, and pagination switched off or on.
    docBenchBare: async (paragraphs: string[] | null, pos = 1) => {
      const { mountBareEditor, unmountBareEditor } = await import("./editor/bareEditor");
      if (paragraphs) mountBareEditor(paragraphs, pos);
      else unmountBareEditor();
      return true;
    },
    docPagination: async (on: boolean) => {
      const { setPagination } = await import("./editor/Pages");
      setPagination(on);
      return on;
    },
    // Any operation of the open editor's handle, as the agent and the contract call them.
    docHandleCall: async (pageId: string, op: string, ...args: unknown[]) => {
      const f = docHandle(pageId)?.[op];
      return typeof f === "function" ? ((await f(...args)) ?? null) : { error: `no handle operation ${op}` };
    },
  });
}
