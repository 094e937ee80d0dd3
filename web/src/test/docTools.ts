// A workspace and an agent run for the document tools' tests: pages made
// from Markdown, and a run whose commits go through the real store with the
// reads the run recorded.

import { commitPack, addPack, generationOf, useWorkspaceStore, type Verdict } from "../store/workspaceStore";
import { markdownToTiptap } from "../doc/markdown";
import type { DocJson } from "../doc/format";
import type { LandingRecord, RunContext } from "../doc/ops";
import type { DocRunHost, EffectOutcome } from "../doc/tools/env";
import { serializeDoc } from "../doc/markdown";

export const mdDoc = (md: string): DocJson => markdownToTiptap(md);

/** A document page holding the Markdown; answers its id. */
export function docPage(title: string, md: string): string {
  const id = addPack("doc", undefined, undefined, title);
  commitPack(id, mdDoc(md), "user-edit");
  return id;
}

export const pageMd = (id: string) => serializeDoc(useWorkspaceStore.getState().packs[id].content).markdown;
export const stored = (id: string) => useWorkspaceStore.getState().packs[id]?.content as DocJson | undefined;

export interface FakeRun {
  host: DocRunHost;
  landings: LandingRecord[];
  reads: Map<string, number>;
  bound?: { pageId: string; kind: string; label: string };
}

/**
 * A run over the real store. `land` may be replaced to play a store that
 * keeps something else than what was sent.
 */
export function fakeRun(o: { bound?: FakeRun["bound"]; land?: RunContext["land"]; effects?: DocRunHost["effects"]; refuse?: string } = {}): FakeRun {
  const fr: FakeRun = { landings: [], reads: new Map(), bound: o.bound, host: undefined as unknown as DocRunHost };
  const replaced = new Set<string>();
  fr.host = {
    runId: "run-1",
    binding: () => fr.bound,
    noteRead: (id, gen) => fr.reads.set(id, gen),
    rebind: (id) => {
      fr.bound = { pageId: id, kind: "doc", label: id };
    },
    forWrite: async () =>
      o.refuse
        ? { refused: o.refuse }
        : {
            runId: "run-1",
            stagedChange: () => null,
            lastRead: (id) => fr.reads.get(id),
            land: o.land ?? ((id, content, opts): Verdict => commitPack(id, content, "agent-write", { parent: opts.parent, created: opts.created, runId: "run-1" })),
            record: (l) => fr.landings.push(l),
            acts: () => 0,
            replacedWhole: replaced,
          },
    ...(o.effects ? { effects: o.effects } : {}),
  };
  return fr;
}

/** The run read the page as it stands now. */
export const readNow = (fr: FakeRun, id: string) => fr.reads.set(id, generationOf(id));

export type { EffectOutcome };
