// The open workspace: its pages, their order, the current page and the
// workspace-level residents; the rules by which edits and structural changes
// land (commit verdicts). Mounting a stored workspace is ./workspaceMount.

import { create } from "zustand";
import { recordActivity } from "../core/activity";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { clipForLog } from "../core/redact";
import { toast } from "../core/toast";
import { crashJournal, journalBaseOf, type EditMark, type JournalBase } from "./crashJournal";
import { record } from "./eventJournal";
import { jsonEqual, newId } from "./json";
import { currentPageStore, openPageStore } from "./sharedPageStore";
import { currentSession, replaceSession, WorkspaceSession, type PendingChanges, type SessionCollaborators } from "./session";
import {
  HOME_ID,
  READ_ONLY_TEXT,
  defaultContentOf,
  isGlobalApp,
  isGlobalPackId,
  isPlaceholderTitle,
  type Page,
  type ReadOnlyReason,
} from "./schema";
import { activeWorkspaceId, noteCurrentPack } from "./workspaceIndex";
import { describeWrite, type AgentWrite } from "./agentWrites";

export type Verdict = "landed" | "noop" | "missing" | "blocked" | "unhydrated" | "stale-parent" | "unparented" | "frame-violation";

export interface WorkspaceState {
  bookTitle: string;
  items: string[];
  packs: Record<string, Page>;
  currentPackId: string;
  loadedDocId: string | null;
  conflictedPackIds: string[];
  navHistory: string[];
  activeChatAgentId: string | null;
  contextFiles: unknown[];
  packContextFiles: Record<string, unknown[]>;
  packTrails: Record<string, unknown>;
  trail: unknown;
  files: unknown[];
  publishedLinks: Record<string, unknown[]>;
  comments: unknown[];
  /** The workspace has edits that are not durable yet. */
  dirty: boolean;
  commitSeq: number;
  mounting: string | null;
}

export const initial = (): WorkspaceState => ({
  bookTitle: "Untitled",
  items: [HOME_ID, "p-doc"],
  packs: {
    [HOME_ID]: { id: HOME_ID, title: "Home", canvasType: "home", content: {} },
    "p-doc": { id: "p-doc", title: "Document", canvasType: "doc", content: defaultContentOf("doc") },
  },
  currentPackId: HOME_ID,
  loadedDocId: null,
  conflictedPackIds: [],
  navHistory: [],
  activeChatAgentId: null,
  contextFiles: [],
  packContextFiles: {},
  packTrails: {},
  trail: undefined,
  files: [],
  publishedLinks: {},
  comments: [],
  dirty: false,
  commitSeq: 0,
  mounting: null,
});

export const useWorkspaceStore = create<WorkspaceState>()(() => initial());

const log = areaLogger("save");
const get = () => useWorkspaceStore.getState();
const set = (p: Partial<WorkspaceState> | ((s: WorkspaceState) => Partial<WorkspaceState>)) => useWorkspaceStore.setState(p);

// ---- the session

const S = currentSession;

/**
 * Starts a new page session over a fresh open workspace: the collaborators
 * are fixed for its life. Start-up calls this once; tests call it for a clean
 * model.
 */
export function startWorkspaceSession(collaborators: SessionCollaborators = {}): WorkspaceSession {
  const session = replaceSession(new WorkspaceSession(collaborators));
  useWorkspaceStore.setState(initial(), true);
  session.resetChanges();
  return session;
}

useWorkspaceStore.subscribe((s, prev) => S().trackChanges(s, prev));

export type { PendingChanges };
export const pendingChanges = (): PendingChanges => S().pendingChanges();
export function settleChanges(done: { pages?: Iterable<[string, number]>; deleted?: Iterable<string> }): void {
  const deleted = done.deleted ? [...done.deleted] : [];
  S().settleChanges({ ...done, deleted }, (id) => !!get().packs[id]);
  const gone = deleted.filter((id) => !get().packs[id]);
  if (gone.length && runRecordHooks.pagesDeleted) runRecordHooks.pagesDeleted(gone);
}

/**
 * What the agent runtime does as workspaces load and pages go: it sits above
 * this store, so it registers itself here. `load` runs in place of the plain
 * crash-journal replay of a mount and calls `replay` itself, in its order.
 */
export interface RunRecordHooks {
  load?: (ws: string, pageIds: string[], replay: () => Promise<void>) => Promise<void>;
  pagesDeleted?: (pageIds: string[]) => void;
  /** The user changed a page (an agent holding it stops). */
  userEdit?: (pageId: string) => void;
  /** An agent's write landed that its run does not record a landing for: the run's ledger gets one in its place. */
  unrecordedWrite?: (write: AgentWrite) => void;
}
export const runRecordHooks: RunRecordHooks = {};
export function setRunRecordHooks(hooks: RunRecordHooks): void {
  runRecordHooks.load = hooks.load;
  runRecordHooks.pagesDeleted = hooks.pagesDeleted;
  runRecordHooks.userEdit = hooks.userEdit;
  runRecordHooks.unrecordedWrite = hooks.unrecordedWrite;
}

// ---- per-session bookkeeping


export const isWorkspaceReadOnly = (ws: string) => S().readOnly.has(ws);
export const workspaceReadOnlyReason = (ws: string): ReadOnlyReason | undefined => S().readOnly.get(ws);
export const activeWorkspaceReadOnlyReason = () => {
  const ws = activeWorkspaceId();
  return ws ? S().readOnly.get(ws) : undefined;
};
export function subscribeWorkspaceReadOnly(f: () => void): () => void {
  S().readOnlyListeners.add(f);
  return () => S().readOnlyListeners.delete(f);
}
export function markReadOnly(ws: string, reason: ReadOnlyReason): void {
  S().readOnly.set(ws, reason);
  S().readOnlyListeners.forEach((f) => f());
}
export function clearReadOnly(ws: string): void {
  if (S().readOnly.delete(ws)) S().readOnlyListeners.forEach((f) => f());
}
export const isPlaceholder = (id: string) => S().placeholders.has(id);
export const generationOf = (id: string) => S().generations.get(id) ?? 0;
export const leaseOf = (id: string) => S().leases.get(id);
export const dirtyArmCount = () => S().dirtyArm;
export function markDirty(): void {
  S().dirtyArm += 1;
  set({ dirty: true });
}
export function clearDirty(): void {
  set({ dirty: false });
}

function blockedNotice(ws: string, reason: ReadOnlyReason): void {
  if (S().blockedNoticeShown.has(ws)) return;
  S().blockedNoticeShown.add(ws);
  toast(`This workspace is read-only — ${READ_ONLY_TEXT[reason]}. Your changes are NOT being saved.`, 6000, { important: true });
}

// ---- global pages

export function ensureGlobalPack(canvasType: string, title?: string, content?: unknown): string {
  const id = `g-${canvasType}`;
  if (!get().packs[id]) {
    set((s) => ({ packs: { ...s.packs, [id]: { id, title: title ?? canvasType, canvasType, content: content ?? defaultContentOf(canvasType) } } }));
  }
  return id;
}

// ---- commit reasons

// "run-verdict": a finished run's verdict kept in the page it checked; saved, but no edit of the user's or the run's work
const DURABLE = new Set(["user-edit", "editor-flush", "checkpoint", "agent-write", "history-restore", "user-create", "import", "run-verdict"]);
const EDITOR = new Set(["user-edit", "editor-flush", "checkpoint"]);
const LEDGER = new Set(["agent-write", "history-restore"]);
const PRE_IMAGE = new Set(["agent-write", "history-restore"]);

export interface CommitOptions {
  parent?: "live" | "none" | number;
  capture?: { pageId: string; workspaceId: string | null; content: unknown; base: number };
  created?: boolean;
  lease?: { run_id: string; fencing_token: number };
  runId?: string;
  frame?: { packIds: string[] };
}


export function isBlank(content: unknown): boolean {
  if (content === null || content === undefined) return true;
  const text = JSON.stringify(content);
  return !/"text":"[^"]*\S/.test(text) && !/"(src|href|value|formula)":"[^"]+"/.test(text);
}

function firstHeadingText(content: unknown): string | null {
  const walk = (n: unknown): string | null => {
    if (!n || typeof n !== "object") return null;
    const o = n as { type?: string; content?: unknown[]; text?: string };
    if (o.type === "heading") {
      const t = (o.content ?? []).map((c) => (c as { text?: string }).text ?? "").join("").trim();
      if (t) return t.slice(0, 120);
    }
    for (const c of o.content ?? []) {
      const r = walk(c);
      if (r) return r;
    }
    return null;
  };
  return walk(content);
}

function commitLine(door: "structure" | "commit", ws: string | null, pack: string, reason: string, verdict: Verdict, journal: boolean, dirty: boolean, run?: string): void {
  const idText = (v: string | null | undefined, none: string) =>
    v === null || v === undefined ? none : /^[A-Za-z0-9_.:-]{1,64}$/.test(v) ? v : "invalid";
  const body = `${door} ws=${idText(ws, "null")} pack=${idText(pack, "null")} reason=${reason} verdict=${verdict} journal=${journal} dirty=${dirty}`;
  const tail = ` run=${idText(run, "none")}`;
  const seen = S().commitLog;
  if (body === seen.last) {
    seen.repeated += 1;
    return;
  }
  if (seen.repeated) log.info(`${seen.last} repeated=${seen.repeated}`);
  seen.last = body;
  seen.repeated = 0;
  log.info(`${body} commitSeq=${get().commitSeq}${tail}`);
}

// ---- content commits

export function applyPackContent(pageId: string, content: unknown, reason: string): Verdict {
  const ws = activeWorkspaceId();
  const s = get();
  const ro = ws ? S().readOnly.get(ws) : undefined;
  if (ro && ws) {
    console.warn(`[halm] commitPack BLOCKED — workspace ${ws} is read-only (${ro}: ${READ_ONLY_TEXT[ro]}); the ${reason} write was dropped.`);
    blockedNotice(ws, ro);
    return "blocked";
  }
  const page = s.packs[pageId];
  if (!page) return "missing";
  if (jsonEqual(page.content, content)) return "noop";
  if (PRE_IMAGE.has(reason)) S().collaborators.preImage?.(pageId, page.content);
  let title = page.title;
  if ((page.canvasType ?? "doc") === "doc" && isPlaceholderTitle(title)) title = firstHeadingText(content) ?? title;
  const next: Page = { ...page, content, title };
  const journaled = DURABLE.has(reason) && ws !== null && ws === s.loadedDocId && !isGlobalPackId(pageId);
  set((st) => {
    const packs = { ...st.packs, [pageId]: next };
    S().announcePacks(st.packs, packs, [pageId]);
    return { packs, commitSeq: st.commitSeq + 1 };
  });
  if (journaled) journalPage(ws!, pageId);
  return "landed";
}

/** Whether the page has never reached the store (no row, no tombstone). */
function neverStored(ws: string, pageId: string): boolean {
  const store = currentPageStore();
  return !!store && store.durableOf(ws, pageId) === undefined && store.tombstoneRevisionOf(ws, pageId) === undefined;
}

/**
 * Journals the page as it stands: body, title and the rest of its stored
 * value. A page that was never stored also carries the page before it, so a
 * replay can put it back in its place as itself.
 */
function journalPage(ws: string, pageId: string): void {
  const s = get();
  const page = s.packs[pageId];
  if (!page) return;
  let mark: EditMark | undefined;
  if (neverStored(ws, pageId)) {
    const at = s.items.indexOf(pageId);
    mark = { created: { after: at > 0 ? s.items[at - 1] : null } };
  }
  crashJournal.journalEdit(ws, pageId, storedPageValue(page), journalBaseFor(ws, pageId), mark);
}

function journalBaseFor(ws: string, pageId: string): JournalBase | undefined {
  const b = journalBaseOf(ws, pageId)?.base;
  if (b) return b;
  return S().tombstoneBases.get(pageId);
}

/** How a document's header/footer and page setup compare and read in the history; the document format decides both. */
export interface PageChannelRules {
  same: (a: unknown, b: unknown) => boolean;
  summary: (v: unknown) => string;
}
const channelRules: Partial<Record<"chrome" | "pageSetup", PageChannelRules>> = {};
export function registerPageChannelRules(rules: Record<"chrome" | "pageSetup", PageChannelRules>): void {
  Object.assign(channelRules, rules);
}

const contentShapers = new Map<string, (old: unknown, next: unknown) => unknown>();
/** Shapes every committed content of pages of one kind from the content it replaces (an artifact keeps its prior versions). */
export function registerContentShaper(canvasType: string, shape: (old: unknown, next: unknown) => unknown): () => void {
  contentShapers.set(canvasType, shape);
  return () => {
    if (contentShapers.get(canvasType) === shape) contentShapers.delete(canvasType);
  };
}

export function commitPack(pageId: string, content: unknown, reason: string, opts: CommitOptions = {}): Verdict {
  const s = get();
  const ws = activeWorkspaceId();
  if (opts.lease) S().leases.set(pageId, opts.lease);
  const gen = generationOf(pageId);
  const page = s.packs[pageId];
  let verdict: Verdict | null = null;
  if (LEDGER.has(reason) && opts.parent !== undefined) {
    if (opts.parent === "live") verdict = "unparented";
    else if (opts.parent === "none") verdict = opts.created || S().createdPages.has(pageId) ? null : "unparented";
    else if (opts.parent !== gen && !(page && jsonEqual(page.content, content))) verdict = "stale-parent";
  }
  if (!verdict && EDITOR.has(reason) && opts.capture) {
    const c = opts.capture;
    if (c.pageId !== pageId || c.workspaceId !== ws || !jsonEqual(c.content, content)) verdict = "stale-parent";
    else if (c.base < gen && !(page && jsonEqual(page.content, content))) verdict = "stale-parent";
  }
  if (!verdict && S().placeholders.has(pageId)) verdict = isBlank(page?.content) && isBlank(content) ? "noop" : "unhydrated";
  if (!verdict && reason === "agent-write" && opts.frame && !opts.frame.packIds.includes(pageId)) verdict = "frame-violation";
  if (verdict && verdict !== "noop" && EDITOR.has(reason)) {
    log.error(`ECHO-CONFLICT docId=${ws ?? "null"} pack=${pageId} reason=${reason} verdict=${verdict}`);
    if (S().placeholders.has(pageId) && ws && ws === s.loadedDocId) {
      crashJournal.journalEdit(ws, pageId, storedPageValue({ ...(page ?? { id: pageId, title: "Untitled" }), content } as Page), S().tombstoneBases.get(pageId));
      if (!S().placeholderNoticeShown.has(pageId)) {
        S().placeholderNoticeShown.add(pageId);
        toast(
          `“${clipForLog(page?.title ?? "Untitled")}” was deleted and cannot be saved. What you type here is kept in the crash journal and comes back as “Deleted page (recovered)” on the next launch.`,
          8000,
          { important: true },
        );
      }
    }
  }
  // A restore puts back a stored state exactly; every other write may be shaped by the page's kind.
  if (!verdict && page && reason !== "history-restore") content = contentShapers.get(page.canvasType ?? "doc")?.(page.content, content) ?? content;
  const before = page?.content;
  if (!verdict) verdict = applyPackContent(pageId, content, reason);
  if (verdict === "landed" && EDITOR.has(reason)) runRecordHooks.userEdit?.(pageId);
  if (verdict === "landed" && reason === "agent-write" && opts.runId) keepAgentWrite(opts.runId, ws, pageId, before);
  const durable = DURABLE.has(reason) && verdict === "landed";
  if (verdict === "landed") {
    S().generations.set(pageId, gen + 1);
    if (durable) markDirty();
    if (ws && !isGlobalPackId(pageId) && reason !== "run-verdict") record({ kind: "pack.edit", wsId: ws, packId: pageId, label: `edited “${clipForLog(get().packs[pageId]?.title ?? "")}”`, actor: reason === "agent-write" ? (opts.runId ?? "agent") : "user" });
  }
  commitLine("commit", ws, pageId, reason, verdict, durable, durable, opts.runId);
  return verdict;
}

/** The writes a run's commits landed, oldest first, with what each changed. */
export const agentWritesOf = (runId: string): AgentWrite[] => S().agentWrites.of(runId);

/** The run recorded the landing of its newest write to the page on its ledger. */
export const agentWriteRecorded = (runId: string, pageId: string): void => S().agentWrites.recorded(runId, pageId);

function keepAgentWrite(runId: string, ws: string | null, pageId: string, before: unknown): void {
  const page = get().packs[pageId];
  if (!page) return;
  const w: AgentWrite = { runId, wsId: ws, pageId, title: page.title ?? "", canvasType: page.canvasType ?? "doc", ...describeWrite(before, page.content), recorded: false, at: Date.now() };
  S().agentWrites.keep(w);
  // A run that records its landings does so right after the commit that took the write, in the same task.
  queueMicrotask(() => {
    if (!w.recorded) runRecordHooks.unrecordedWrite?.(w);
  });
}

// ---- structural commits

export type Structure =
  | { kind: "create"; page: Page; atIndex?: number; runId?: string; seed?: boolean }
  | { kind: "delete"; id: string; runId?: string }
  | { kind: "rename"; id: string; title: string; runId?: string }
  | { kind: "chrome"; id: string; value: unknown; runId?: string }
  | { kind: "pageSetup"; id: string; value: unknown; runId?: string }
  | { kind: "reorder"; id: string; toIndex: number; runId?: string }
  | { kind: "restore"; entry: TrashEntry; runId?: string };

export interface TrashEntry {
  wsId: string;
  page: Page;
  index: number;
  wasCurrent: boolean;
  at: number;
  placeholder: boolean;
}

export const trashEntries = (): TrashEntry[] => S().trash.slice();
/** Whether this session created the page (the new-page action, an import, a copy). */
export const pageCreatedThisSession = (id: string): boolean => S().createdPages.has(id);

const trashListeners = new Set<(entry: TrashEntry) => void>();
/** Called with every page deleted from the mounted workspace (the durable page trash listens). */
export function onPageTrashed(f: (entry: TrashEntry) => void): () => void {
  trashListeners.add(f);
  return () => trashListeners.delete(f);
}

const SKIP_ON_DELETE = new Set(["home", "projects", "project", "settings", "playground"]);

function pickAfterDelete(items: string[], index: number, packs: Record<string, Page>): string {
  const ok = (id: string | undefined) => !!id && id !== HOME_ID && !SKIP_ON_DELETE.has(packs[id]?.canvasType ?? "doc");
  const order = [...items.slice(index), ...items.slice(0, index).reverse()];
  // next, then previous, then the rest in order
  const next = items.slice(index).find(ok);
  if (next) return next;
  const prev = items.slice(0, index).reverse().find(ok);
  if (prev) return prev;
  return order.find(ok) ?? HOME_ID;
}

function isEmptyValue(v: unknown): boolean {
  return v === undefined || v === null || (typeof v === "object" && Object.keys(v as object).length === 0);
}

export function commitStructure(op: Structure): Verdict {
  const ws = activeWorkspaceId();
  const s = get();
  const seedGlobal = op.kind === "create" && isGlobalApp(op.page.canvasType);
  const ro = ws ? S().readOnly.get(ws) : undefined;
  let verdict: Verdict;
  const journaled = ws !== null && ws === s.loadedDocId && !seedGlobal;
  const done = (v: Verdict, id: string) => {
    const durable = v === "landed" && !seedGlobal;
    let journal = false;
    if (v === "landed") {
      set((st) => ({ commitSeq: st.commitSeq + 1 }));
      if (durable) markDirty();
      if (journaled && !isGlobalPackId(id)) journal = journalStructure(ws!, id, op.kind);
    }
    commitLine("structure", ws, id, op.kind, v, journal, durable, op.runId);
    return v;
  };
  if (ro && ws && !seedGlobal) {
    console.warn(`[halm] commitStructure BLOCKED — workspace ${ws} is read-only (${ro}: ${READ_ONLY_TEXT[ro]}); the ${op.kind} was dropped.`);
    blockedNotice(ws, ro);
    return done("blocked", "id" in op ? op.id : op.kind === "create" ? op.page.id : op.entry.page.id);
  }
  switch (op.kind) {
    case "create": {
      if (s.packs[op.page.id]) return done("noop", op.page.id);
      const items = [...s.items];
      if (!isGlobalApp(op.page.canvasType)) {
        const at = op.atIndex !== undefined && op.atIndex >= 1 && op.atIndex <= items.length ? op.atIndex : items.length;
        items.splice(at, 0, op.page.id);
      }
      set({ packs: { ...s.packs, [op.page.id]: op.page }, items });
      return done("landed", op.page.id);
    }
    case "delete": {
      const page = s.packs[op.id];
      if (!page) return done("missing", op.id);
      if (op.id === HOME_ID) return done("blocked", op.id);
      const index = s.items.indexOf(op.id);
      const wasCurrent = s.currentPackId === op.id;
      const entry: TrashEntry = { wsId: ws ?? "", page, index, wasCurrent, at: Date.now(), placeholder: S().placeholders.has(op.id) };
      S().trash.push(entry);
      if (S().trash.length > 16) S().trash.shift();
      // A placeholder was never read from disk: there is nothing of it to keep.
      if (!entry.placeholder) trashListeners.forEach((f) => f(entry));
      const items = s.items.filter((i) => i !== op.id);
      const { [op.id]: _gone, ...packs } = s.packs;
      S().placeholders.delete(op.id);
      set({ items, packs, currentPackId: wasCurrent ? pickAfterDelete(items, Math.max(0, index), packs) : s.currentPackId });
      return done("landed", op.id);
    }
    case "rename":
    case "chrome":
    case "pageSetup": {
      const page = s.packs[op.id];
      if (!page) return done("missing", op.id);
      if (S().placeholders.has(op.id)) return done("unhydrated", op.id);
      let next: Page;
      if (op.kind === "rename") {
        const title = op.title.replace(/\r?\n/g, " ");
        if (title === page.title) return done("noop", op.id);
        next = { ...page, title };
      } else {
        const field = op.kind === "chrome" ? "docChrome" : "pageSetup";
        const same = channelRules[op.kind]?.same ?? jsonEqual;
        if (same(page[field], op.value) || (isEmptyValue(op.value) && page[field] === undefined)) return done("noop", op.id);
        next = { ...page };
        if (isEmptyValue(op.value)) delete next[field];
        else next[field] = op.value;
      }
      set({ packs: { ...s.packs, [op.id]: next } });
      return done("landed", op.id);
    }
    case "reorder": {
      if (op.id === HOME_ID) return done("blocked", op.id);
      const from = s.items.indexOf(op.id);
      if (from < 0) return done("missing", op.id);
      const items = s.items.filter((i) => i !== op.id);
      const to = Math.min(Math.max(op.toIndex, 1), items.length);
      items.splice(to, 0, op.id);
      if (jsonEqual(items, s.items)) return done("noop", op.id);
      set({ items });
      return done("landed", op.id);
    }
    case "restore": {
      const { entry } = op;
      if (s.packs[entry.page.id]) return done("noop", entry.page.id);
      if (entry.wsId !== (ws ?? "")) return done("blocked", entry.page.id);
      const items = [...s.items];
      const at = entry.index >= 1 && entry.index <= items.length ? entry.index : items.length;
      items.splice(at, 0, entry.page.id);
      if (entry.placeholder) S().placeholders.add(entry.page.id);
      set({ items, packs: { ...s.packs, [entry.page.id]: entry.page }, ...(entry.wasCurrent ? { currentPackId: entry.page.id } : {}) });
      const i = S().trash.indexOf(entry);
      if (i >= 0) S().trash.splice(i, 1);
      return done("landed", entry.page.id);
    }
  }
  return verdict!;
}

/**
 * A structural change that alters a page's stored value is journaled like an
 * edit, so a kill before the next save keeps a new page, a title or a header.
 * Deleting a page that was never stored leaves a mark, so its earlier lines
 * do not bring it back.
 */
function journalStructure(ws: string, id: string, kind: Structure["kind"]): boolean {
  if (kind === "reorder") return false;
  if (kind === "delete") {
    if (!neverStored(ws, id)) return false;
    crashJournal.journalEdit(ws, id, null, undefined, { deleted: true });
    return true;
  }
  journalPage(ws, id);
  return true;
}

// ---- page operations

export function addPack(canvasType: string, runId?: string, id?: string, title = "Untitled page"): string {
  if (isGlobalApp(canvasType)) return ensureGlobalPack(canvasType);
  const pid = id ?? newId();
  const v = commitStructure({ kind: "create", page: { id: pid, title, canvasType, content: defaultContentOf(canvasType) }, runId });
  if (v === "landed") {
    S().createdPages.add(pid);
    recordActivity({ category: "canvas", label: "canvas.add_page", detail: `Added ${canvasType} (${pid.slice(0, 8)})` });
    const ws = activeWorkspaceId();
    if (ws) record({ kind: "pack.create", wsId: ws, packId: pid, label: `created ${canvasType} page`, actor: runId ?? "user" });
  }
  return pid;
}

export function deletePack(id: string, runId?: string): Verdict {
  const title = get().packs[id]?.title ?? "";
  const v = commitStructure({ kind: "delete", id, runId });
  if (v === "landed") {
    const ws = activeWorkspaceId();
    if (ws) {
      record({ kind: "pack.delete", wsId: ws, packId: id, label: `deleted “${clipForLog(title)}”`, actor: runId ?? "user" });
    }
    recordActivity({ category: "canvas", level: "warn", label: "canvas.delete_page", detail: `Deleted ${id.slice(0, 8)}` });
  }
  return v;
}

/**
 * Takes a page that moved to another workspace out of the open one. Its row
 * already left with the move, so nothing is deleted or trashed here: the page,
 * its residents and any pending change of it simply stop being this
 * workspace's.
 */
export function releaseMovedPack(id: string): boolean {
  const s = get();
  if (!s.packs[id] || id === HOME_ID) return false;
  const index = s.items.indexOf(id);
  const items = s.items.filter((i) => i !== id);
  const { [id]: _page, ...packs } = s.packs;
  const drop = <T,>(m: Record<string, T>) => {
    const { [id]: _gone, ...rest } = m;
    return rest;
  };
  S().placeholders.delete(id);
  set({
    items,
    packs,
    comments: s.comments.filter((c) => (c as { pageId?: string }).pageId !== id),
    publishedLinks: drop(s.publishedLinks),
    packContextFiles: drop(s.packContextFiles),
    packTrails: drop(s.packTrails),
    conflictedPackIds: s.conflictedPackIds.filter((c) => c !== id),
    navHistory: s.navHistory.filter((n) => n !== id),
    currentPackId: s.currentPackId === id ? pickAfterDelete(items, Math.max(0, index), packs) : s.currentPackId,
  });
  S().settleChanges({ deleted: [id] }, (x) => !!get().packs[x]);
  return true;
}

export function renamePack(id: string, title: string, runId?: string): Verdict {
  const v = commitStructure({ kind: "rename", id, title, runId });
  const ws = activeWorkspaceId();
  if (v === "landed" && ws) record({ kind: "pack.rename", wsId: ws, packId: id, label: `renamed a page to “${clipForLog(title)}”`, actor: runId ?? "user" });
  return v;
}

export const movePack = (id: string, toIndex: number, runId?: string) => commitStructure({ kind: "reorder", id, toIndex, runId });
export const restorePack = (entry: TrashEntry, runId?: string) => commitStructure({ kind: "restore", entry, runId }) === "landed";
export const setDocChrome = (id: string, value: unknown, runId?: string) => setChannel("chrome", id, value, runId);
export const setPageSetup = (id: string, value: unknown, runId?: string) => setChannel("pageSetup", id, value, runId);

function setChannel(kind: "chrome" | "pageSetup", id: string, value: unknown, runId?: string): Verdict {
  const v = commitStructure({ kind, id, value, runId });
  const ws = activeWorkspaceId();
  if (v === "landed" && ws) {
    const what = kind === "chrome" ? "header and footer" : "page setup";
    const summary = isEmptyValue(value) ? "" : (channelRules[kind]?.summary(value) ?? "");
    const title = clipForLog(get().packs[id]?.title ?? "");
    const label = isEmptyValue(value) ? `removed the ${what} of “${title}”` : `set the ${what} of “${title}”${summary ? `: ${summary}` : ""}`;
    record({ kind: kind === "chrome" ? "pack.chrome" : "pack.pageSetup", wsId: ws, packId: id, label, actor: runId ?? "user" });
  }
  return v;
}

export function navigateTo(id: string): void {
  const s = get();
  if (!s.packs[id] || s.currentPackId === id) return;
  const page = s.packs[id];
  set({
    navHistory: [...s.navHistory, s.currentPackId].slice(-20),
    currentPackId: id,
    ...(id !== "g-agent" ? { activeChatAgentId: null } : {}),
  });
  recordActivity({ category: "navigation", label: "canvas.navigate", source: "user", detail: `→ ${clipForLog(page.title || id.slice(0, 8))} (${page.canvasType ?? "doc"})` });
  const ws = activeWorkspaceId();
  if (ws && !isGlobalPackId(id)) noteCurrentPack(ws, id);
}

export function goBack(): boolean {
  const s = get();
  const hist = [...s.navHistory];
  while (hist.length) {
    const id = hist.pop()!;
    if (s.packs[id]) {
      set({ navHistory: hist, currentPackId: id });
      const ws = activeWorkspaceId();
      if (ws && !isGlobalPackId(id)) noteCurrentPack(ws, id);
      return true;
    }
  }
  set({ navHistory: [] });
  return false;
}

export function openAgentChat(agentId: string): void {
  ensureGlobalPack("agent", "Agents");
  navigateTo("g-agent");
  set({ activeChatAgentId: agentId });
}
export const closeAgentChat = () => set({ activeChatAgentId: null });

/** A fresh state with Home and one new page as current. */
export function resetToNew(title = "Untitled Document", canvasType = "doc"): void {
  const id = newId();
  S().placeholders.clear();
  S().generations.clear();
  S().createdPages.add(id);
  useWorkspaceStore.setState({
    ...initial(),
    bookTitle: title,
    items: [HOME_ID, id],
    packs: {
      [HOME_ID]: { id: HOME_ID, title: "Home", canvasType: "home", content: {} },
      [id]: { id, title: "Untitled page", canvasType, content: defaultContentOf(canvasType) },
    },
    currentPackId: id,
    loadedDocId: activeWorkspaceId(),
  });
}

// ---- foreign conflicts

/**
 * Keeps both versions of a page that changed on disk outside this window: the
 * page takes the stored version, and what was typed here becomes a copy right after it.
 */
export async function resolveForeignConflict(pageId: string): Promise<{ ok: boolean; why: string }> {
  const ws = activeWorkspaceId();
  const s = get();
  const store = await openPageStore().catch(() => null);
  const page = s.packs[pageId];
  if (!ws || !store || !page || s.loadedDocId !== ws) return { ok: false, why: "no open workspace, store or page to resolve" };
  const winner = store.conflictWinner(ws, pageId);
  if (!winner) return { ok: false, why: "the page has no parked conflict" };
  const stored = winner.content as Page;
  const copyId = newId();
  const copy: Page = { ...page, id: copyId, title: `${page.title || "Untitled"} (your version)` };
  const items = [...s.items];
  items.splice(items.indexOf(pageId) + 1, 0, copyId);
  store.reflectDurable(ws, pageId, {
    ws_id: ws,
    pack_id: pageId,
    canvas_type: winner.canvasType,
    title: winner.title,
    updated_at: winner.updatedAt,
    save_seq: winner.saveSeq,
    content: JSON.stringify(winner.content),
    revision: winner.revision,
    deleted: 0,
  });
  store.acknowledgeConflict(ws, pageId);
  set({
    items,
    packs: { ...s.packs, [pageId]: { ...(stored && typeof stored === "object" ? stored : page), id: pageId }, [copyId]: copy },
    conflictedPackIds: s.conflictedPackIds.filter((id) => id !== pageId),
  });
  S().createdPages.add(copyId);
  markDirty();
  return { ok: true, why: "kept both versions" };
}

// ---- residents

/** The stored value of a page: the page with its residents put back. */
export function storedPageValue(page: Page, s: WorkspaceState = get()): Page {
  const out: Page = { ...page };
  const comments = s.comments.filter((c) => (c as { pageId?: string }).pageId === page.id);
  if (comments.length) out.comments = comments;
  if (s.publishedLinks[page.id]) out.publishedLinks = s.publishedLinks[page.id];
  if (s.packContextFiles[page.id]) out.contextFiles = s.packContextFiles[page.id];
  if (s.packTrails[page.id] !== undefined) out.trail = s.packTrails[page.id];
  return out;
}
