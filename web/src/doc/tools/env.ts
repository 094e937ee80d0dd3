// What the document tools need of the world around them: the workspace and its
// pages, the other workspaces' stored pages, attached files, context files,
// the image model, templates, page events and the run that calls them. The
// defaults reach the real stores; tests replace parts with `setDocToolEnv`.

import { dispatchDomAction, type Outcome } from "../../core/actionBus";
import { activeCanvas, type ActiveCanvas } from "../../canvas/active";
import type { ToolRuntime } from "../../canvas/tools";
import { projectFileRead } from "../../commands/projects";
import { localGetJson, localSet } from "../../core/storage/local";
import { getActiveImageAdapter, type ImageAdapter } from "../../ai/images";
import type { PageStore } from "../../store/pageStore";
import { currentPageStore } from "../../store/sharedPageStore";
import { activeWorkspaceId, useWorkspaceIndexStore } from "../../store/workspaceIndex";
import { generationOf, markDirty, navigateTo, useWorkspaceStore } from "../../store/workspaceStore";
import { HOME_ID, type Page } from "../../store/schema";
import type { RunContext } from "../../agent/runContext";
import type { DocJson } from "../format";

/** A file attached to a workspace (or to the current request). */
export interface FileRecord {
  id: string;
  name: string;
  mime?: string;
  size?: number;
  ext?: string;
  /** The workspace whose file store holds the bytes. */
  docId?: string;
}

/** A context file as the tiers keep it. */
export interface ContextFile {
  name: string;
  content: string;
  label?: string;
}

export type ContextTier = "pack" | "workspace" | "global";

/** A page as the search reads it from a workspace (stored form, media left as references). */
export interface SearchPage {
  id: string;
  title: string;
  canvasType?: string;
  content: unknown;
}
export interface SearchWorkspace {
  id: string;
  title: string;
  pages: SearchPage[];
}

/** How a durable effect commit of the run ended. */
export type EffectOutcome =
  | { kind: "committed"; revision: number }
  | { kind: "earlier"; revision: number }
  | { kind: "conflict"; revision: number }
  | { kind: "superseded" }
  | { kind: "refused"; reason: string };

/** The document side of the agent run a tool is called in. */
export interface DocRunHost {
  runId: string;
  /** The page the run is bound to, with its kind and a label for messages. */
  binding?(): { pageId: string; kind: string; label: string } | undefined;
  /** The run read the page at this generation. */
  noteRead(pageId: string, generation: number): void;
  /** The run's context for one write to the page, or why it cannot write. */
  forWrite(pageId: string, args?: unknown): Promise<RunContext | { refused: string }>;
  /** Binds the run to another page (after a create). */
  rebind?(pageId: string): void;
  /** When the run prepares its writes as recorded effects: a durable commit of the page at the expected revision. */
  effects?: {
    commit(pageId: string, content: DocJson, op: string): Promise<EffectOutcome>;
    /** A create this task already made under its effect key. */
    createdEarlier?(title: string): { id: string; title: string } | undefined;
  };
}

export interface ConsentCard {
  tool: string;
  /** What the card says will happen, with the text that would be saved. */
  description: string;
  args: Record<string, unknown>;
  /** The description again for arguments the user edited on the card. */
  describe?(args: Record<string, unknown>): string;
}

export interface DocToolRuntime extends ToolRuntime {
  doc?: DocRunHost;
  /** Files attached to the current request. */
  attachments?: FileRecord[];
  /** "autonomous" runs cannot ask the user. */
  context?: "interactive" | "autonomous";
  /**
   * The approval gate of a background run. A call reaches its tool past the
   * gate only when a standing grant covered it.
   */
  gate?: unknown;
  /**
   * Shows a consent card; `act` runs only when the user confirms (with the
   * arguments as the card finally holds them). Answers the act's result, or
   * the card's answer when the user declines or the card cannot be shown.
   */
  consent?(card: ConsentCard, act: (args: Record<string, unknown>) => Promise<string>): Promise<string>;
}

export interface TemplateSource {
  /** The built-in templates' ids with their YAML texts. */
  builtins(): Promise<Array<{ id: string; yaml: string }>>;
  /** A template by its full id ("builtin/<id>", …). */
  load(id: string): Promise<Template>;
}

export interface TemplateSection {
  id: string;
  title: string;
  order: number;
  required: boolean;
  mustCover: string[];
  description?: string;
  rubric?: { minWords?: number };
  auto?: boolean;
}
export interface Template {
  id: string;
  name: string;
  description: string;
  sections: TemplateSection[];
}

export interface DocToolEnv {
  /** The open workspace: its id, title, pages in order, the page on screen, attached files. */
  workspace(): { id: string | null; title: string; pages: Page[]; currentPageId: string | null; files: FileRecord[] };
  generationOf(pageId: string): number;
  /** Every workspace of the index with its stored pages in workspace order. */
  workspaces(): SearchWorkspace[];
  readFile(docId: string, file: FileRecord): Promise<Uint8Array>;
  /** Other workspaces' file lists, for a file id the open workspace does not hold. */
  otherFileOwners(fileId: string): Array<{ docId: string; file: FileRecord }>;
  contextFiles(tier: ContextTier, pageId?: string): ContextFile[];
  /** Answers false when the files could not be stored. */
  saveContextFiles(tier: ContextTier, files: ContextFile[], pageId?: string): boolean | void;
  imageAdapter(): ImageAdapter | null;
  templates: TemplateSource;
  dispatch(name: string, detail: unknown): Outcome;
  active(): ActiveCanvas | null;
  navigate(pageId: string): void;
  sleep(ms: number): Promise<void>;
}

export const GLOBAL_CONTEXT_KEY = "halm-context-global";

/** Stored file entries as records: the mime type may be stored as `type`, and a file without a name is named by its id. */
const asFiles = (v: unknown): FileRecord[] =>
  Array.isArray(v)
    ? (v.filter((f) => f && typeof f === "object" && typeof (f as FileRecord).id === "string") as Array<FileRecord & { type?: unknown }>).map((f) => ({
        ...f,
        name: typeof f.name === "string" && f.name ? f.name : f.ext ? `${f.id}.${f.ext}` : f.id,
        ...(typeof f.mime !== "string" && typeof f.type === "string" ? { mime: f.type } : {}),
      }))
    : [];
const asContext = (v: unknown): ContextFile[] =>
  Array.isArray(v)
    ? (v.filter((f) => f && typeof f === "object" && typeof (f as ContextFile).name === "string") as ContextFile[]).map((f) => ({ ...f, content: String(f.content ?? "") }))
    : [];

/**
 * The workspaces as the page store's mirror holds them, pages in workspace
 * order. The stored page objects are handed on as they are: nothing is copied
 * and no media is restored.
 */
export function workspacesFromMirror(store: Pick<PageStore, "list" | "workspace">, index: ReadonlyArray<{ id: string; title: string }>): SearchWorkspace[] {
  const out: SearchWorkspace[] = [];
  for (const w of index) {
    let rows;
    try {
      rows = store.list(w.id);
    } catch {
      continue; // a quarantined workspace cannot be read
    }
    const rec = store.workspace(w.id);
    const rank = new Map((rec?.itemOrder ?? []).map((id, i) => [id, i]));
    const pages = rows
      .map((r) => ({ id: r.packId, title: r.title, canvasType: r.canvasType, content: r.content, at: rank.get(r.packId) ?? Infinity }))
      .sort((a, b) => a.at - b.at);
    out.push({ id: w.id, title: rec?.title || w.title, pages });
  }
  return out;
}

function storedWorkspaces(): SearchWorkspace[] {
  const store = currentPageStore();
  const active = activeWorkspaceId();
  const live = useWorkspaceStore.getState();
  const index = useWorkspaceIndexStore.getState().workspaces;
  const stored = store ? workspacesFromMirror(store, index.filter((w) => w.id !== active)) : [];
  const byId = new Map(stored.map((w) => [w.id, w]));
  return index.flatMap((w) => {
    // The open workspace's newest edits may not be durable yet: read them where they are.
    if (w.id === active) return [{ id: w.id, title: live.bookTitle || w.title, pages: live.items.map((id) => live.packs[id]).filter(Boolean) }];
    const s = byId.get(w.id);
    return s ? [s] : [];
  });
}

const readGlobal = (): ContextFile[] => asContext(localGetJson<unknown>(GLOBAL_CONTEXT_KEY, []));

const defaults: DocToolEnv = {
  workspace: () => {
    const s = useWorkspaceStore.getState();
    return { id: activeWorkspaceId(), title: s.bookTitle, pages: s.items.map((id) => s.packs[id]).filter(Boolean), currentPageId: s.currentPackId, files: asFiles(s.files) };
  },
  generationOf,
  workspaces: storedWorkspaces,
  readFile: async (docId, file) => {
    const bytes = await projectFileRead(docId, file.id, file.ext ?? "");
    return Uint8Array.from(bytes);
  },
  otherFileOwners: (fileId) => {
    const store = currentPageStore();
    if (!store) return [];
    return store.workspaces().flatMap((w) => asFiles(w.files).filter((f) => f.id === fileId).map((file) => ({ docId: w.wsId, file })));
  },
  contextFiles: (tier, pageId) => {
    const s = useWorkspaceStore.getState();
    if (tier === "global") return readGlobal();
    if (tier === "workspace") return asContext(s.contextFiles);
    return pageId ? asContext(s.packContextFiles[pageId]) : [];
  },
  saveContextFiles: (tier, files, pageId) => {
    if (tier === "global") return localSet(GLOBAL_CONTEXT_KEY, JSON.stringify(files));
    if (tier === "workspace") useWorkspaceStore.setState({ contextFiles: files });
    else if (pageId) useWorkspaceStore.setState((s) => ({ packContextFiles: { ...s.packContextFiles, [pageId]: files } }));
    markDirty();
    return true;
  },
  imageAdapter: () => getActiveImageAdapter()?.adapter ?? null,
  templates: {
    builtins: async () => [],
    load: async (id) => {
      throw new Error(`no template source for "${id}"`);
    },
  },
  dispatch: (name, detail) => dispatchDomAction(name, detail),
  active: activeCanvas,
  navigate: navigateTo,
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
};

let env: DocToolEnv = defaults;

export const docToolEnv = (): DocToolEnv => env;

/** Replaces parts of the environment; answers the previous one so a test can put it back. */
export function setDocToolEnv(patch: Partial<DocToolEnv>): DocToolEnv {
  const before = env;
  env = { ...env, ...patch };
  return before;
}
export function resetDocToolEnv(): void {
  env = defaults;
}

export { HOME_ID };
