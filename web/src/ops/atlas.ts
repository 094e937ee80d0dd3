// The Atlas: the user's work at a glance. Per-workspace digests
// ("halm-atlas-index") keep the overview fast without mounting every
// workspace; the workspace actions (new, import, export, Trash) and the
// clean-up of never-touched empty pages run from here.

import { dialogOpen } from "../commands/plugins";
import { localFsListDir, localFsReadFile } from "../commands/files";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { clipForLog } from "../core/redact";
import { errorText, isShell } from "../core/shell";
import { createPersistedStore } from "../core/storage/persisted";
import { toast } from "../core/toast";
import { queryEvents, record } from "../store/eventJournal";
import { jsonEqual } from "../store/json";
import { decodeBase64 } from "../store/media";
import type { PageStore } from "../store/pageStore";
import { openPageStore } from "../store/sharedPageStore";
import { quiesce, saveDoc } from "../store/saving";
import { defaultContentOf, HOME_ID, isGlobalPackId, isPlaceholderTitle, type Page } from "../store/schema";
import { duplicateStoredWorkspace, exportWorkspaceArchive, importWorkspaceArchive, extensionOf, importDocuments, type ImportFile, type ImportResult } from "../store/workspaceFiles";
import { activeWorkspaceId, touchWorkspace, updateWorkspaceTitle, useWorkspaceIndexStore, workspaceEntry, type WorkspaceEntry } from "../store/workspaceIndex";
import { deletePack, pageCreatedThisSession, useWorkspaceStore } from "../store/workspaceStore";
import { IMPORTABLE_EXTS } from "../store/converters";
import {
  deleteTrashedForGood,
  forgetTrashedPage,
  keepInTrash,
  restoreTrashedWorkspace,
  type TrashedPage,
} from "../store/workspaceTrash";
import { pickFile } from "./pickFile";
import { distinctTitle, newWorkspace, removeWorkspace, renameWorkspace, switchWorkspace, workspaceDeleteBlocked } from "./workspaceOps";
import { restorePack } from "../store/workspaceStore";

const log = areaLogger("atlas");

// ---- the clock (tests move it forward through the test bridge)

let clockOffset = 0;
export const atlasNow = (): number => Date.now() + clockOffset;
export function advanceAtlasClock(ms: number): void {
  clockOffset += ms;
}

// ---- digests

export interface PageDigest {
  id: string;
  title: string;
  kind: string;
}

export interface WorkspaceDigest {
  id: string;
  title: string;
  pages: PageDigest[];
  /** Pages by canvas kind. */
  counts: Record<string, number>;
  /** The workspace's last edit (ms). */
  lastEdit: number;
  /** The index's `updatedAt` this digest was built against: a different one makes it stale. */
  builtFor: number;
}

interface AtlasIndex {
  digests: Record<string, WorkspaceDigest>;
}

export const useAtlasIndexStore = createPersistedStore<AtlasIndex>({
  name: "halm-atlas-index",
  version: 3,
  defaults: { digests: {} },
});

function digestOf(entry: WorkspaceEntry, pages: Page[], lastEdit: number): WorkspaceDigest {
  const shown = pages.filter((p) => p.id !== HOME_ID && !isGlobalPackId(p.id));
  const counts: Record<string, number> = {};
  for (const p of shown) counts[p.canvasType ?? "doc"] = (counts[p.canvasType ?? "doc"] ?? 0) + 1;
  return {
    id: entry.id,
    title: entry.title,
    pages: shown.map((p) => ({ id: p.id, title: p.title, kind: p.canvasType ?? "doc" })),
    counts,
    lastEdit,
    builtFor: entry.updatedAt,
  };
}

/** A digest read from the store's rows (none when the workspace has no readable rows). */
function digestFromStore(store: PageStore, entry: WorkspaceEntry): WorkspaceDigest | null {
  let rows;
  try {
    rows = store.list(entry.id);
  } catch {
    return null;
  }
  const rec = store.workspace(entry.id);
  const byId = new Map(rows.map((r) => [r.packId, r]));
  const order = rec?.itemOrder?.length ? rec.itemOrder.filter((id) => byId.has(id)) : rows.map((r) => r.packId);
  for (const r of rows) if (!order.includes(r.packId)) order.push(r.packId);
  const pages = order.map((id) => {
    const r = byId.get(id)!;
    return { id, title: r.title, canvasType: r.canvasType, content: null } as Page;
  });
  const lastEdit = Math.max(entry.updatedAt, rec?.updatedAt ?? 0, ...rows.map((r) => r.updatedAt));
  return digestOf(entry, pages, lastEdit);
}

/** The mounted workspace's digest, from memory (its unsaved edits included). */
function digestOfMounted(entry: WorkspaceEntry): WorkspaceDigest {
  const s = useWorkspaceStore.getState();
  const pages = s.items.map((id) => s.packs[id]).filter((p): p is Page => !!p);
  return digestOf(entry, pages, entry.updatedAt);
}

/**
 * The digests of every workspace in the index. A missing digest, or one built
 * for another `updatedAt`, is rebuilt from the store; the mounted workspace
 * is read from memory. Digests of workspaces no longer listed are dropped.
 */
export async function refreshDigests(): Promise<Record<string, WorkspaceDigest>> {
  const { workspaces } = useWorkspaceIndexStore.getState();
  const mounted = useWorkspaceStore.getState().loadedDocId;
  const before = useAtlasIndexStore.getState().digests;
  const next: Record<string, WorkspaceDigest> = {};
  let store: PageStore | null = null;
  let rebuilt = 0;
  for (const w of workspaces) {
    if (w.id === mounted) {
      next[w.id] = digestOfMounted(w);
      continue;
    }
    const old = before[w.id];
    if (old && old.builtFor === w.updatedAt && old.title === w.title) {
      next[w.id] = old;
      continue;
    }
    store ??= await openPageStore().catch(() => null);
    const d = store ? digestFromStore(store, w) : null;
    next[w.id] = d ?? { id: w.id, title: w.title, pages: [], counts: {}, lastEdit: w.updatedAt, builtFor: -1 };
    rebuilt++;
  }
  if (rebuilt) log.info(`digests: ${rebuilt} rebuilt of ${workspaces.length}`);
  if (!jsonEqual(before, next)) useAtlasIndexStore.setState({ digests: next });
  return next;
}

// ---- grouping and filter

export type RecencyGroup = "Today" | "This week" | "Earlier";
export const RECENCY_GROUPS: readonly RecencyGroup[] = ["Today", "This week", "Earlier"];

/** Today is since local midnight; this week the six days before it. */
export function recencyGroup(t: number, now: number): RecencyGroup {
  const midnight = new Date(now);
  midnight.setHours(0, 0, 0, 0);
  const today = midnight.getTime();
  if (t >= today) return "Today";
  if (t >= today - 6 * 86400000) return "This week";
  return "Earlier";
}

/** Workspaces whose title or a page title holds every word of the filter (any case). */
export function matchesFilter(d: WorkspaceDigest, filter: string): boolean {
  const words = filter.toLowerCase().split(/\s+/).filter(Boolean);
  if (!words.length) return true;
  const hay = [d.title, ...d.pages.map((p) => p.title)].join("\n").toLowerCase();
  return words.every((w) => hay.includes(w));
}

export function groupDigests(digests: readonly WorkspaceDigest[], filter: string, now: number): Array<{ group: RecencyGroup; items: WorkspaceDigest[] }> {
  const shown = digests.filter((d) => matchesFilter(d, filter)).sort((a, b) => b.lastEdit - a.lastEdit);
  return RECENCY_GROUPS.map((group) => ({ group, items: shown.filter((d) => recencyGroup(d.lastEdit, now) === group) })).filter((g) => g.items.length);
}

/** "just now", "5 min ago", "3 h ago", "yesterday", "4 days ago", else the date. */
export function relativeTime(t: number, now: number): string {
  const s = Math.max(0, Math.round((now - t) / 1000));
  if (s < 60) return "just now";
  const m = Math.round(s / 60);
  if (m < 60) return `${m} min ago`;
  const h = Math.round(m / 60);
  if (h < 24) return `${h} h ago`;
  const d = Math.round(h / 24);
  if (d === 1) return "yesterday";
  if (d < 7) return `${d} days ago`;
  return new Date(t).toLocaleDateString();
}

// ---- pristine pages and the clean-up

export const SWEEP_MIN_AGE_MS = 3600000;

/** The titles new pages get: a page still called this was never named. */
const NEW_PAGE_TITLES = new Set(["Spreadsheet", "Presentation"]);
const isUnnamed = (t: string | undefined) => isPlaceholderTitle(t) || NEW_PAGE_TITLES.has((t ?? "").trim());

const PAGE_FIELDS = new Set(["id", "title", "content", "canvasType", "mediaRefs", "trail"]);

function isEmptyField(v: unknown): boolean {
  if (v === undefined || v === null || v === "" || v === false) return true;
  if (Array.isArray(v)) return v.length === 0;
  if (typeof v === "object") return Object.keys(v as object).length === 0;
  return false;
}

/** A document with only empty paragraphs and blank text. */
function blankDoc(node: unknown): boolean {
  if (node === null || node === undefined) return true;
  if (typeof node !== "object") return false;
  const n = node as { type?: unknown; text?: unknown; content?: unknown; marks?: unknown };
  if (n.type === "text") return typeof n.text !== "string" || n.text.trim() === "";
  if (n.type !== "doc" && n.type !== "paragraph") return false;
  if (n.content === undefined) return true;
  return Array.isArray(n.content) && n.content.every(blankDoc);
}

/** A workbook of one untouched sheet named "Sheet1" or unnamed. */
function blankSheet(content: unknown): boolean {
  if (isEmptyField(content)) return true;
  if (typeof content !== "object") return false;
  const { sheets, ...rest } = content as { sheets?: unknown };
  if (sheets === undefined) return Object.entries(rest).every(([k, v]) => k === "version" || k === "activeSheet" || isEmptyField(v));
  if (!Array.isArray(sheets) || sheets.length > 1) return false;
  if (!Object.entries(rest).every(([k, v]) => k === "version" || k === "activeSheet" || isEmptyField(v))) return false;
  const sheet = sheets[0];
  if (sheet === undefined) return true;
  if (typeof sheet !== "object" || sheet === null) return false;
  return Object.entries(sheet as Record<string, unknown>).every(([k, v]) => {
    if (k === "name") return v === undefined || v === "" || v === "Sheet1";
    if (k === "id") return true;
    return isEmptyField(v);
  });
}

function blankSlides(content: unknown): boolean {
  if (isEmptyField(content) || jsonEqual(content, defaultContentOf("slides"))) return true;
  const slides = (content as { slides?: unknown }).slides;
  return Array.isArray(slides) && slides.every((s) => isEmptyField((s as { blocks?: unknown })?.blocks));
}

/**
 * A page nobody ever touched: a document, sheet or deck with a placeholder
 * title, no attached files, nothing set beyond its id, title, content, kind,
 * media references and trail, and blank content.
 */
export function pristinePack(page: Page): boolean {
  if (page.id === HOME_ID || isGlobalPackId(page.id)) return false;
  const kind = page.canvasType ?? "doc";
  if (kind !== "doc" && kind !== "sheet" && kind !== "slides") return false;
  if (!isUnnamed(page.title)) return false;
  for (const [k, v] of Object.entries(page)) if (!PAGE_FIELDS.has(k) && !isEmptyField(v)) return false;
  if (kind === "doc") return blankDoc(page.content);
  if (kind === "sheet") return blankSheet(page.content);
  return blankSlides(page.content);
}

// Agents write pages; the clean-up never runs beside one. The runtime tells
// us whether one is at work.
let agentProbe: () => boolean = () => false;
export function setAgentWorkProbe(probe: () => boolean): void {
  agentProbe = probe;
}
export const agentWorkPending = (): boolean => agentProbe();

export interface CleanupCandidate {
  wsId: string;
  wsTitle: string;
  pageId: string;
  title: string;
  kind: string;
}

function pagesOf(store: PageStore | null, ws: string): { pages: Page[]; current: string } {
  const s = useWorkspaceStore.getState();
  if (ws === s.loadedDocId) return { pages: s.items.map((id) => s.packs[id]).filter((p): p is Page => !!p), current: s.currentPackId };
  if (!store) return { pages: [], current: HOME_ID };
  const rec = store.workspace(ws);
  let rows;
  try {
    rows = store.list(ws);
  } catch {
    return { pages: [], current: HOME_ID };
  }
  const byId = new Map(rows.map((r) => [r.packId, r.content as Page]));
  const order = rec?.itemOrder?.filter((id) => byId.has(id)) ?? [];
  for (const r of rows) if (!order.includes(r.packId)) order.push(r.packId);
  return { pages: order.map((id) => byId.get(id)!).filter((p) => p && typeof p === "object"), current: rec?.currentPackId ?? HOME_ID };
}

/**
 * Pristine pages across all workspaces created at least an hour ago (by their
 * creation event), not the page on screen; a workspace whose every page
 * qualifies keeps one (its current page, else the last).
 */
export async function scanPristinePacks(now = atlasNow()): Promise<CleanupCandidate[]> {
  const store = await openPageStore().catch(() => null);
  const { workspaces, activeWorkspaceId: active } = useWorkspaceIndexStore.getState();
  const onScreen = useWorkspaceStore.getState().currentPackId;
  const out: CleanupCandidate[] = [];
  for (const w of workspaces) {
    const { pages, current } = pagesOf(store, w.id);
    const real = pages.filter((p) => p.id !== HOME_ID && !isGlobalPackId(p.id));
    const created = new Map<string, number>();
    for (const e of queryEvents({ wsId: w.id, kinds: ["pack.create"] })) if (e.packId) created.set(e.packId, Math.min(e.t, created.get(e.packId) ?? Infinity));
    const qualifies = real.filter((p) => {
      if (w.id === active && p.id === onScreen) return false;
      const t = created.get(p.id);
      return t !== undefined && now - t >= SWEEP_MIN_AGE_MS && pristinePack(p);
    });
    let chosen = qualifies;
    if (qualifies.length && qualifies.length === real.length) {
      const keep = qualifies.find((p) => p.id === current) ?? qualifies[qualifies.length - 1];
      chosen = qualifies.filter((p) => p !== keep);
    }
    for (const p of chosen) out.push({ wsId: w.id, wsTitle: w.title, pageId: p.id, title: p.title || "Untitled page", kind: p.canvasType ?? "doc" });
  }
  return out;
}

/**
 * Deletes each candidate that is still pristine now; answers how many went.
 * Pages of the mounted workspace go through its own delete (and a save);
 * pages of the others are removed from their stored rows in one write each.
 */
export async function retirePacks(candidates: readonly CleanupCandidate[]): Promise<number> {
  const store = await openPageStore();
  const mounted = useWorkspaceStore.getState().loadedDocId;
  let removed = 0;
  const byWs = new Map<string, CleanupCandidate[]>();
  for (const c of candidates) byWs.set(c.wsId, [...(byWs.get(c.wsId) ?? []), c]);
  for (const [ws, list] of byWs) {
    const label = (c: CleanupCandidate) => retireLabel(c.kind, c.title);
    if (ws === mounted) {
      for (const c of list) {
        const s = useWorkspaceStore.getState();
        const page = s.packs[c.pageId];
        if (!page || !pristinePack(page) || s.currentPackId === c.pageId) continue;
        if (retireMounted(ws, page)) removed++;
      }
      continue;
    }
    await quiesce(ws);
    const { pages } = pagesOf(store, ws);
    const still = new Set(pages.filter(pristinePack).map((p) => p.id));
    const gone = list.filter((c) => still.has(c.pageId));
    if (!gone.length) continue;
    const rec = store.workspace(ws);
    if (!rec) continue;
    const ids = new Set(gone.map((c) => c.pageId));
    const { wsId: _w, revision: _r, ...value } = rec;
    const itemOrder = rec.itemOrder.filter((id) => !ids.has(id));
    const out = await store.writeChanges(
      ws,
      { ...value, itemOrder, currentPackId: ids.has(rec.currentPackId) ? (itemOrder.find((id) => id !== HOME_ID) ?? HOME_ID) : rec.currentPackId, updatedAt: Date.now() },
      [],
      [...ids],
      rec.saveSeq,
    );
    if (out.status !== "stored") throw new Error("detail" in out ? out.detail : out.status);
    for (const c of gone) record({ kind: "pack.retire", wsId: ws, packId: c.pageId, label: label(c), actor: "system" });
    // Its digest is rebuilt from the rows just written.
    touchWorkspace(ws);
    removed += gone.length;
  }
  const active = activeWorkspaceId();
  if (active && active === mounted && removed) await saveDoc(active);
  return removed;
}

const retireLabel = (kind: string, title: string) => `cleaned up empty ${kind} “${clipForLog(title || "Untitled page")}”`;

/** Deletes a page of the open workspace as cleaned up; an empty page is not kept in the page trash. */
function retireMounted(ws: string, page: Page): boolean {
  if (deletePack(page.id, "system") !== "landed") return false;
  record({ kind: "pack.retire", wsId: ws, packId: page.id, label: retireLabel(page.canvasType ?? "doc", page.title), actor: "system" });
  void forgetTrashedPage(ws, page.id);
  return true;
}

/**
 * Leaving a page this session created, still untouched, removes it, so that
 * trying the new-page action leaves nothing behind. Never while an agent works.
 */
export function retireOnLeave(pageId: string): boolean {
  const s = useWorkspaceStore.getState();
  const page = s.packs[pageId];
  const ws = activeWorkspaceId();
  if (!page || !ws || ws !== s.loadedDocId || s.currentPackId === pageId) return false;
  if (!pageCreatedThisSession(pageId) || agentWorkPending() || !pristinePack(page)) return false;
  // Only a page someone made (its creation is recorded): a new workspace's
  // starting page is the workspace's own, not an abandoned new page.
  if (!queryEvents({ wsId: ws, packId: pageId, kinds: ["pack.create"], limit: 1 }).length) return false;
  // A workspace keeps at least one page of its own, as the clean-up does.
  if (!s.items.some((id) => id !== pageId && id !== HOME_ID && !isGlobalPackId(id))) return false;
  return retireMounted(ws, page);
}

let leaveWatch: (() => void) | null = null;
/**
 * Watches the open workspace's current page and retires the page left behind
 * when it qualifies. Only a move to another page of the workspace leaves one:
 * a look at a global surface (settings, mail, the Atlas) and back does not.
 */
export function installRetireOnLeave(): () => void {
  leaveWatch?.();
  const first = useWorkspaceStore.getState();
  let seen = { ws: first.loadedDocId, page: isGlobalPackId(first.currentPackId) ? "" : first.currentPackId };
  const stop = useWorkspaceStore.subscribe((s) => {
    if (s.loadedDocId !== seen.ws) {
      // Switching workspaces is not leaving a page of the open one.
      seen = { ws: s.loadedDocId, page: isGlobalPackId(s.currentPackId) ? "" : s.currentPackId };
      return;
    }
    if (isGlobalPackId(s.currentPackId) || s.currentPackId === seen.page) return;
    const left = seen.page;
    seen = { ws: s.loadedDocId, page: s.currentPackId };
    if (left) queueMicrotask(() => retireOnLeave(left));
  });
  leaveWatch = () => {
    stop();
    leaveWatch = null;
  };
  return leaveWatch;
}

export const cleanupConfirmText = (n: number) => `Remove ${n} empty page${n === 1 ? "" : "s"}?`;
export const cleanupDoneText = (n: number) => `Removed ${n} empty page${n === 1 ? "" : "s"}`;

/** The confirmation's list: up to six as title (workspace), then "+N more". */
export function cleanupListLines(c: readonly CleanupCandidate[]): string[] {
  const lines = c.slice(0, 6).map((x) => `${x.title} (${x.wsTitle})`);
  if (c.length > 6) lines.push(` +${c.length - 6} more`);
  return lines;
}

export const AGENT_RUNNING_TEXT = "An agent is running — try the clean-up when it finishes.";
export const AGENT_STARTED_TEXT = "An agent started running — clean-up cancelled.";

/** The scan step of the clean-up: candidates, or the text to show instead. */
export async function startCleanup(): Promise<{ candidates: CleanupCandidate[] } | { text: string }> {
  if (agentWorkPending()) return { text: AGENT_RUNNING_TEXT };
  try {
    const candidates = await scanPristinePacks();
    return candidates.length ? { candidates } : { text: "No empty pages to clean up." };
  } catch (e) {
    return { text: `Clean-up scan failed: ${errorText(e)}` };
  }
}

/** The confirmed step: deletes what is still pristine and answers the text to show. */
export async function finishCleanup(candidates: readonly CleanupCandidate[]): Promise<string> {
  if (agentWorkPending()) return AGENT_STARTED_TEXT;
  try {
    const n = await retirePacks(candidates);
    return n ? cleanupDoneText(n) : "Nothing was removed.";
  } catch (e) {
    return `Clean-up failed: ${errorText(e)}`;
  }
}

// ---- workspace actions

export async function atlasNewWorkspace(): Promise<string> {
  const id = await newWorkspace();
  toast("New workspace created", 2000);
  return id;
}

/** Renames any workspace: the open one through its model, another in its stored record too. */
export async function renameAnyWorkspace(ws: string, title: string): Promise<void> {
  if (ws === useWorkspaceStore.getState().loadedDocId) {
    renameWorkspace(title);
    return;
  }
  updateWorkspaceTitle(ws, title);
  const store = await openPageStore().catch(() => null);
  const rec = store?.workspace(ws);
  if (!store || !rec || rec.title === title) return;
  await quiesce(ws);
  const { wsId: _w, revision: _r, ...value } = rec;
  const out = await store.writeChanges(ws, { ...value, title }, [], [], rec.saveSeq);
  if (out.status !== "stored") log.warn(`rename of ${ws} kept in the index only: ${"detail" in out ? out.detail : out.status}`);
}

/** Asks for a workspace archive and imports it as a new workspace, then opens it. */
export async function atlasImportArchive(): Promise<string | null> {
  try {
    const f = await pickFile([{ name: "Workspace archives", extensions: ["zip"] }]);
    if (!f) return null;
    toast(`Importing ${f.name}…`, 60000);
    const r = await importWorkspaceArchive(f.bytes);
    if (!r.ok) {
      toast(`Import failed: ${r.reason}`, 6000);
      return null;
    }
    toast(`Imported “${r.title}”`, 3000);
    await switchWorkspace(r.id);
    return r.id;
  } catch (e) {
    toast(`Import failed: ${errorText(e)}`, 6000);
    return null;
  }
}

export async function atlasExport(ws: string | null): Promise<void> {
  if (!ws) {
    toast("Select a workspace to export", 3000);
    return;
  }
  toast("Exporting workspace…", 1200);
  const r = await exportWorkspaceArchive(ws);
  if (r.ok) {
    if (!r.path) toast(`Exported “${r.title}”`, 3000);
  } else if (!r.cancelled) toast(`Export failed: ${r.reason}`, 5000);
}

/** Moves a workspace to the Trash: its rows are kept whole first, then it is removed. */
export async function moveToTrash(ws: string): Promise<boolean> {
  const blocked = workspaceDeleteBlocked();
  if (blocked) {
    toast(blocked, 3000);
    return false;
  }
  const title = workspaceEntry(ws)?.title ?? "";
  if (ws === useWorkspaceStore.getState().loadedDocId) {
    // The rows kept must hold what is on screen.
    if (useWorkspaceStore.getState().dirty) await saveDoc(ws);
  }
  await quiesce(ws);
  const kept = await keepInTrash(ws);
  if (!kept.ok) {
    toast(`Couldn't move to Trash: ${kept.reason}`, 5000);
    return false;
  }
  const removed = await removeWorkspace(ws, true);
  if (!removed) {
    // The workspace stays; its copy in the Trash would be a second one.
    await deleteTrashedForGood(ws).catch(() => undefined);
    return false;
  }
  log.info(`moved “${clipForLog(title)}” to Trash`);
  return true;
}

/** Copies a workspace with its pages and files; the copy is titled "<title> (copy)", kept distinct. */
export async function duplicateWorkspace(ws: string): Promise<ImportResult> {
  if (ws === useWorkspaceStore.getState().loadedDocId && useWorkspaceStore.getState().dirty) await saveDoc(ws);
  await quiesce(ws);
  const title = workspaceEntry(ws)?.title || "Untitled Workspace";
  const taken = useWorkspaceIndexStore.getState().workspaces.map((w) => w.title);
  return duplicateStoredWorkspace(ws, distinctTitle(`${title} (copy)`, taken));
}

export async function restoreFromTrash(id: string): Promise<string | null> {
  const r = await restoreTrashedWorkspace(id);
  if (!r.ok) {
    toast(`Couldn't restore: ${r.reason}`, 5000);
    return null;
  }
  toast(`Restored “${r.title}”`, 3000);
  return r.id;
}

export async function deleteFromTrash(id: string, title: string): Promise<boolean> {
  const r = await deleteTrashedForGood(id);
  if (!r.ok) toast(`Couldn't delete “${title}”: ${r.reason}`, 5000);
  else toast(`Deleted “${title}” for good`, 3000);
  return r.ok;
}

/** Puts a deleted page back into its workspace (switching to it first) and makes it current. */
export async function restoreTrashedPage(entry: TrashedPage): Promise<boolean> {
  if (entry.wsId !== activeWorkspaceId()) {
    if (!workspaceEntry(entry.wsId)) {
      toast("Its workspace is gone — restore the workspace first.", 4000);
      return false;
    }
    await switchWorkspace(entry.wsId);
  }
  const ok = restorePack({ ...entry, wasCurrent: true }) || !!useWorkspaceStore.getState().packs[entry.page.id];
  if (ok) {
    await forgetTrashedPage(entry.wsId, entry.page.id);
    toast(`Restored “${entry.page.title || "Untitled page"}”`, 3000);
  } else toast("Couldn't restore the page", 4000);
  return ok;
}

// ---- folder import

export const NO_IMPORTABLE_TEXT = "No .docx/.xlsx/.pptx/.md/.txt files in that folder";

/** The files of a folder the user chose, read only within that folder, imported as a new workspace. */
export async function importFolderAt(folder: string): Promise<{ offered: number; result: ImportResult }> {
  const scope = { scopeRoots: [folder] };
  const listed = await localFsListDir(scope, `file://${folder}`);
  const files: ImportFile[] = listed
    .filter((e) => e.kind === "file" && !e.name.startsWith(".") && IMPORTABLE_EXTS.includes(extensionOf(e.name)))
    .sort((a, b) => a.name.localeCompare(b.name))
    .map((e) => ({ name: e.name, size: e.size, read: async () => decodeBase64(await localFsReadFile(scope, e.uri, "base64")) }));
  if (!files.length) return { offered: 0, result: { ok: false, reason: NO_IMPORTABLE_TEXT } };
  toast(`Importing ${files.length} document(s)…`, 1500);
  const name = folder.replace(/\/+$/, "").split("/").pop() || undefined;
  return { offered: files.length, result: await importDocuments(files, name) };
}

/** The importing message of a finished folder import. */
export function folderImportText(r: { ok: true; title: string; skipped: string[] }, offered: number): string {
  const k = offered - r.skipped.length;
  let text = `Imported ${k} of ${offered} document(s) → “${r.title}”`;
  if (r.skipped.length) {
    const first = r.skipped[0];
    const cut = first.indexOf(": ");
    text += `. Skipped ${cut > 0 ? first.slice(0, cut) : first}: ${cut > 0 ? first.slice(cut + 2) : ""}`;
    if (r.skipped.length > 1) text += ` (+${r.skipped.length - 1} more)`;
  }
  return text;
}

/** Asks for a folder and imports its documents as a new workspace, then opens it. */
export async function atlasImportFolder(folder?: string): Promise<string | null> {
  try {
    let path = folder;
    if (!path) {
      if (!isShell()) return null;
      const picked = await dialogOpen({ directory: true, title: "Import a folder" });
      if (!picked || Array.isArray(picked)) return null;
      path = picked;
    }
    const { offered, result: r } = await importFolderAt(path);
    if (!r.ok) {
      toast(offered ? `Import failed: ${r.reason}` : r.reason, 6000);
      return null;
    }
    toast(folderImportText(r, offered), r.skipped.length ? 8000 : 3000);
    await switchWorkspace(r.id);
    return r.id;
  } catch (e) {
    toast(`Import failed: ${errorText(e)}`, 6000);
    return null;
  }
}
