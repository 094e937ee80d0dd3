// The agent runtime's place in the running page: the workspace-load and
// page-delete hooks of the store, the ledger of committed landings for undo,
// the behaviour switch that takes over driving runs, and the test events.

import { isShell } from "../core/shell";
import { registerSnapshotPart, registerTestHandler, registerTestHooks } from "../services/testBridge";
import { openPageStore } from "../store/sharedPageStore";
import { activeWorkspaceId } from "../store/workspaceIndex";
import { addPack, applyPackContent, renamePack, setRunRecordHooks, useWorkspaceStore } from "../store/workspaceStore";
import { newId } from "../store/json";
import type { PageStore } from "../store/pageStore";
import type { DriverPages, SectionWriter } from "./researchDriver";
import { admit } from "./admission";
import type { Admission } from "./admission";
import { useBehaviorSettings, type BehaviorSettings } from "./behavior";
import { mirroredRecord } from "./docRun";
import { documentAdapter } from "./documentAdapter";
import { fileSyntheticLanding } from "./effectLedger";
import type { ContentBuilder } from "./documentAdapter";
import { holdOf, publishHolds, markStopping, useHolds } from "./holds";
import { holdLandingsAfterUpsert, landingsHeldAfterUpsert, onLandingCommitted } from "./landing";
import { reclaimDeadInstance } from "./reclaim";
import { pruneAfterDelete, recoverWorkspace } from "./recovery";
import { takeOverAll, takeOverPage } from "./researchDriver";
import { stampBlocks, type Block } from "./stamping";
import { installAgentTestRun } from "./loop/testRun";
import { researchDoor } from "./loop/research";
import type { ResearchRunDoor } from "./loop/runAgent";

interface DocNode {
  type: string;
  attrs?: Record<string, unknown>;
  content?: DocNode[];
  text?: string;
}

const textNode = (text: string): DocNode[] => (text ? [{ type: "text", text }] : []);

/** Markdown as document blocks: "#" headings and paragraphs (the richer reader comes with the document format). */
export function markdownBlocks(markdown: string): DocNode[] {
  const out: DocNode[] = [];
  for (const line of markdown.split("\n")) {
    const t = line.trimEnd();
    if (t.trim() === "") continue;
    const h = /^(#{1,6})\s+(.*)$/.exec(t);
    if (h) out.push({ type: "heading", attrs: { level: h[1]!.length }, content: textNode(h[2]!) });
    else out.push({ type: "paragraph", content: textNode(t) });
  }
  return out;
}

const blocksOf = (body: unknown): DocNode[] => {
  const c = (body as { content?: unknown } | null)?.content;
  return Array.isArray(c) ? (c as DocNode[]) : [];
};

/** Appends a section's stored Markdown to the document body, stamped. */
export const appendSection: ContentBuilder = (write, body, stamp) => {
  const old = blocksOf(body);
  const markdown = String((write as { markdown?: unknown } | null)?.markdown ?? "");
  const next = stampBlocks(old as Block[], [...old, ...markdownBlocks(markdown)] as Block[], stamp);
  return { ...((body as object | null) ?? {}), type: "doc", content: next };
};

/** A new page's body: a level-1 heading of its title, stamped. */
export const createBody: ContentBuilder = (write, body, stamp) => {
  const title = String((write as { title?: unknown } | null)?.title ?? "Untitled");
  return { type: "doc", content: stampBlocks(blocksOf(body) as Block[], [{ type: "heading", attrs: { level: 1 }, content: textNode(title) }] as Block[], stamp) };
};

// ---- the ledger of committed landings (undo reads it)

export interface LedgerLanding {
  wsId: string;
  pageId: string;
  kind: "edit" | "delete" | "create";
  label: string;
  at: number;
}
const landings: LedgerLanding[] = [];
export const committedLandings = (): LedgerLanding[] => [...landings];

// ---- pages held outside a driver (the test bridge)

const manualHolds = new Map<string, Admission>();

async function holdPage(pageId: string, runId: string): Promise<void> {
  const ws = activeWorkspaceId();
  if (!ws) return;
  const a = await admit({ runId, door: "background", targets: [{ wsId: ws, packId: pageId }] });
  if (a.status !== "admitted") {
    console.warn(`[agent] hold of ${pageId} refused: ${a.reason}`);
    return;
  }
  manualHolds.set(runId, a.admission);
  publishHolds(runId, [pageId]);
}

/** The human takes over a held page: the run that holds it stops and lets go. */
export async function takeOver(pageId: string): Promise<void> {
  for (const [runId, a] of manualHolds) {
    if (!a.holds(`pack:${pageId}`)) continue;
    markStopping(runId);
    await a.releaseAll();
    manualHolds.delete(runId);
    publishHolds(runId, []);
  }
  await takeOverPage(pageId);
}

const BEHAVIOR_KEYS: ReadonlyArray<keyof BehaviorSettings> = ["researchRunLoop", "analytical", "visual", "visualScope", "autoInsertAiResponse"];

export function pickBehavior(p: Record<string, unknown>, keys: ReadonlyArray<keyof BehaviorSettings>): Partial<BehaviorSettings> {
  const out: Record<string, unknown> = {};
  for (const k of keys) {
    const v = p[k];
    if (k === "visualScope" ? v === "both" || v === "fg" || v === "bg" : typeof v === "boolean") out[k] = v;
  }
  return out as Partial<BehaviorSettings>;
}

let installed = false;

export function installAgentRuntime(): void {
  if (installed) return;
  installed = true;
  setRunRecordHooks({
    load: async (ws, pageIds, replay) => {
      const store = await openPageStore().catch(() => null);
      await recoverWorkspace(ws, pageIds, {
        reclaim: isShell() ? async (w, p) => void (await reclaimDeadInstance({ wsId: w, packIds: p })) : undefined,
        replay,
        adapterFor: (packId) => (store ? documentAdapter({ store, wsId: ws, packId, readOnly: true }) : null),
      });
    },
    pagesDeleted: (ids) => {
      for (const id of ids) void pruneAfterDelete(id);
    },
    // A user edit that reached a held page is the human taking over.
    userEdit: (pageId) => {
      if (holdOf(pageId)) void takeOver(pageId);
    },
    unrecordedWrite: (w) => void fileSyntheticLanding(w),
  });
  onLandingCommitted((l) => {
    landings.push({ wsId: l.wsId, pageId: l.pageId, kind: l.kind, label: l.label ?? "an agent's write", at: l.at });
    if (landings.length > 200) landings.shift();
  });
  useBehaviorSettings.subscribe((s, prev) => {
    if (prev.researchRunLoop && !s.researchRunLoop) void takeOverAll();
  });
  registerTestHandler("test:behavior:set", (p) => useBehaviorSettings.setState(pickBehavior(p, BEHAVIOR_KEYS)));
  registerTestHandler("test:verification:set", (p) =>
    useBehaviorSettings.setState(pickBehavior(p, ["analytical", "visual", "visualScope"])),
  );
  registerTestHandler("test:agent:hold", async (p) => {
    if (typeof p.pageId === "string") await holdPage(p.pageId, typeof p.runId === "string" ? p.runId : "test-hold");
  });
  installAgentTestRun();
  // A crash between a landing's commit and its read-back, staged for the end-to-end tests.
  registerTestHandler("test:landing:hold-after-upsert", () => holdLandingsAfterUpsert());
  registerSnapshotPart("agent", () => ({ holds: useHolds.getState().holds, landings: landings.length, heldAfterUpsert: landingsHeldAfterUpsert() }));
  registerTestHooks({
    agentHold: (pageId: string, runId = "test-hold") => holdPage(pageId, runId),
    agentHolds: () => useHolds.getState().holds,
  });
}

/** Shows a landed body in the open workspace as an agent's write. */
export function showLandedBody(pageId: string, body: unknown): void {
  applyPackContent(pageId, body, "agent");
}

/** A title not yet used by another page of the open workspace: "Tea", else "Tea 2", "Tea 3", … */
export function uniqueTitle(title: string, taken: Iterable<string>): string {
  const used = new Set([...taken].map((t) => t.trim().toLowerCase()));
  if (!used.has(title.trim().toLowerCase())) return title;
  for (let n = 2; ; n++) if (!used.has(`${title} ${n}`.toLowerCase())) return `${title} ${n}`;
}

/** The research driver's view of the open workspace. */
export function workspaceDriverPages(wsId: string, store: PageStore): DriverPages {
  const pages = () => useWorkspaceStore.getState().packs;
  const fresh = (packId: string) => () => mirroredRecord(wsId, packId);
  return {
    canvasTypeOf: (packId) => pages()[packId]?.canvasType ?? (pages()[packId] ? "doc" : null),
    async create(packId, title, canvasType) {
      if (!pages()[packId]) {
        addPack(canvasType, undefined, packId);
        const others = Object.values(pages()).filter((p) => p.id !== packId).map((p) => p.title);
        renamePack(packId, uniqueTitle(title, others));
      }
      return pages()[packId]?.title ?? title;
    },
    snapshot: (packId) => ({ title: pages()[packId]?.title ?? null, revision: store.revisionOf(wsId, packId) ?? null }),
    newPageId: newId,
    createAdapter: ({ packId }) =>
      documentAdapter({ store, wsId, packId, build: createBody, afterWrite: showLandedBody, fresh: fresh(packId), kind: "pack-create" }),
    sectionAdapter: (packId) => documentAdapter({ store, wsId, packId, build: appendSection, afterWrite: showLandedBody }),
  };
}

let researchWriter: (() => SectionWriter | null) | null = null;
/** The research feature hands in the writer of one section (search, prompt, one hub call). */
export function setResearchWriterSource(f: (() => SectionWriter | null) | null): void {
  researchWriter = f;
}

/**
 * The research door of a turn over the open workspace: a prompt that declares
 * research writes goes to the research-run driver with the research feature's
 * writer; without a writer, a workspace or a page store the turn runs as usual.
 */
export function workspaceResearchDoor(door: "prompt" | "background" = "prompt"): ResearchRunDoor | undefined {
  if (!researchWriter) return undefined;
  return async (o) => {
    // Switched off, research prompts run as ordinary turns; running drivers were already taken over.
    if (!useBehaviorSettings.getState().researchRunLoop) return null;
    const wsId = activeWorkspaceId();
    const writer = researchWriter?.();
    const store = wsId && writer ? await openPageStore().catch(() => null) : null;
    if (!wsId || !writer || !store) return null;
    const title = useWorkspaceStore.getState().packs[o.binding.pageId]?.title ?? "Research";
    return researchDoor(() => ({ wsId, origin: { wsId, packId: o.binding.pageId }, door, fallbackTitle: title, writer, pages: workspaceDriverPages(wsId, store), ...(o.signal ? { signal: o.signal } : {}) }))(o);
  };
}
