// Bringing a stored workspace into the page: its mount (read-only when it
// cannot be trusted, media blobs restored, placeholders for unreadable pages)
// and the replay of what the crash journal kept from an interrupted session.
// Apart from the open workspace's rules so those read without the boot path.

import { readMediaBlob } from "../commands/files";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { clipForLog } from "../core/redact";
import { isShell } from "../core/shell";
import { testSeams } from "../core/testSeams";
import { toast } from "../core/toast";
import { crashJournal, baseRelation } from "./crashJournal";
import { record } from "./eventJournal";
import { jsonEqual, newId } from "./json";
import { mediaRefsIn, restoreMedia } from "./media";
import { currentPageStore, openPageStore } from "./sharedPageStore";
import { currentSession } from "./session";
import {
  CURRENT_SCHEMA,
  HOME_ID,
  READ_ONLY_TEXT,
  defaultContentOf,
  isGlobalApp,
  isGlobalPackId,
  readOnlyAdvice,
  upgradeStoredWorkspace,
  type Page,
  type ReadOnlyReason,
  type StoredWorkspace,
} from "./schema";
import { activeWorkspaceId, wasCreatedThisSession, workspaceEntry } from "./workspaceIndex";
import { clearReadOnly, initial, isBlank, markDirty, markReadOnly, resetToNew, runRecordHooks, useWorkspaceStore, type WorkspaceState } from "./workspaceStore";

const log = areaLogger("save");
const get = () => useWorkspaceStore.getState();
const set = (p: Partial<WorkspaceState> | ((s: WorkspaceState) => Partial<WorkspaceState>)) => useWorkspaceStore.setState(p);
const S = currentSession;

// ---- mount

export interface MountResult {
  ok: boolean;
  readOnly?: ReadOnlyReason;
}


/** Reads the workspace from the store and mounts it. */
export async function loadDoc(ws: string, opts: { landOnHome?: boolean } = {}): Promise<MountResult> {
  const token = ++S().mountToken;
  set({ mounting: ws });
  try {
    let store;
    try {
      store = await openPageStore();
    } catch {
      return finishReadOnly(ws, "disk-read-failure");
    }
    if (token !== S().mountToken || activeWorkspaceId() !== ws) return { ok: false };
    let pages;
    try {
      pages = store.list(ws);
    } catch {
      return finishReadOnly(ws, "parse-failure");
    }
    const rec = store.workspace(ws);
    if (!rec && !pages.length) {
      if (wasCreatedThisSession(ws)) {
        resetToNew(workspaceEntry(ws)?.title ?? "Untitled Document", workspaceEntry(ws)?.canvasType ?? "doc");
        return { ok: true };
      }
      return finishReadOnly(ws, "missing-bundle");
    }
    const stored: StoredWorkspace = {
      schemaVersion: rec?.schemaVersion ?? CURRENT_SCHEMA,
      bookTitle: rec?.title ?? "Untitled",
      items: rec?.itemOrder ?? [],
      packs: {},
      currentPackId: rec?.currentPackId ?? HOME_ID,
      files: (rec?.files as unknown[]) ?? [],
      contextFiles: (rec?.contextFiles as unknown[]) ?? [],
      trail: rec?.trail,
      saveSeq: rec?.saveSeq ?? 0,
      savedAt: rec?.savedAt ?? 0,
      packSaveSeqs: {},
    };
    for (const p of pages) {
      stored.packs[p.packId] = p.content as Page;
      if (p.saveSeq > stored.saveSeq) stored.packSaveSeqs![p.packId] = p.saveSeq;
    }
    return await mountWorkspace(ws, stored, opts, token);
  } catch (e) {
    console.error("[halm] mount failed:", e);
    toast(`Couldn't open that workspace — ${READ_ONLY_TEXT["parse-failure"]}.`, 5000, { important: true });
    return finishReadOnly(ws, "parse-failure");
  } finally {
    if (token === S().mountToken) set({ mounting: null });
  }
}

function finishReadOnly(ws: string, reason: ReadOnlyReason): MountResult {
  markReadOnly(ws, reason);
  console.warn(`[halm] workspace ${ws} loaded READ-ONLY — ${reason}`);
  toast(`This workspace opened read-only — ${READ_ONLY_TEXT[reason]}. ${readOnlyAdvice(reason)}`, 5000, { important: true });
  return { ok: false, readOnly: reason };
}

async function resolveMediaBlobs(page: Page): Promise<Page> {
  if (!page.mediaRefs || !isShell()) return page;
  const media = { ...(page.media ?? {}) };
  const refs = Object.entries(page.mediaRefs);
  let missing = 0;
  for (const [hash, ref] of refs) {
    if (media[hash]) continue;
    try {
      media[hash] = `data:${ref.mime};base64,${await readMediaBlob(hash)}`;
    } catch {
      missing += 1;
    }
  }
  if (missing) log.warn(`media blobs: ${missing} of ${refs.length} missing — refs left unresolved (not dropped)`);
  return { ...page, media };
}

function hydratePage(id: string, raw: unknown): { page: Page; placeholder: boolean } {
  const v = raw as Page | null;
  if (v && typeof v === "object" && typeof v.title === "string" && v.content && typeof v.content === "object") {
    return { page: { ...v, id }, placeholder: false };
  }
  const title = v && typeof v === "object" && typeof v.title === "string" ? v.title : "Untitled page";
  const canvasType = v && typeof v === "object" && typeof v.canvasType === "string" ? v.canvasType : "doc";
  return { page: { id, title, canvasType, content: defaultContentOf(canvasType) }, placeholder: true };
}

async function mountWorkspace(ws: string, storedRaw: StoredWorkspace, opts: { landOnHome?: boolean }, token = S().mountToken): Promise<MountResult> {
  // Profilers and the opening benchmark read the mount's steps from these marks.
  performance.mark("halm:workspace-mount", { detail: { ws } });
  const up = upgradeStoredWorkspace(storedRaw);
  const stored = up.value;
  crashJournal.seedFences(ws, stored.saveSeq ?? 0, stored.packSaveSeqs ?? {});
  const packs: Record<string, Page> = {};
  const comments: unknown[] = [];
  const publishedLinks: Record<string, unknown[]> = {};
  const packContextFiles: Record<string, unknown[]> = {};
  const packTrails: Record<string, unknown> = {};
  S().placeholders.clear();
  S().generations.clear();
  const unreadable = new Set(Object.entries(stored.packShapes ?? {}).filter(([, s]) => s === "unreadable").map(([k]) => k));
  for (const [id, raw] of Object.entries(stored.packs ?? {})) {
    const h = unreadable.has(id) ? hydratePage(id, null) : hydratePage(id, raw);
    let page = h.page;
    if (h.placeholder) {
      S().placeholders.add(id);
      console.warn(`[halm] pack ${id} in workspace ${ws} did NOT hydrate — its stored record is not readable as a page; a placeholder is shown and nothing will be written over the stored bytes.`);
    } else {
      if (page.mediaRefs) page = await resolveMediaBlobs(page);
      if (page.media) {
        page = { ...page, content: restoreMedia(page.content, page.media) };
        const left = mediaRefsIn(page.content);
        const { media: _m, ...rest } = page;
        page = left.size ? { ...rest, media: page.media } : (rest as Page);
      }
      const { comments: cs, publishedLinks: pl, contextFiles: cf, trail, ...rest } = page;
      if (Array.isArray(cs)) for (const c of cs) comments.push(Object.freeze({ ...(c as object), pageId: id }));
      if (Array.isArray(pl)) publishedLinks[id] = pl;
      if (Array.isArray(cf)) packContextFiles[id] = cf;
      if (trail !== undefined) packTrails[id] = trail;
      page = rest as Page;
    }
    packs[id] = page;
  }
  if (!packs[HOME_ID]) packs[HOME_ID] = { id: HOME_ID, title: "Home", canvasType: "home", content: {} };
  const stripped = Object.values(packs).filter((p) => isGlobalApp(p.canvasType) || p.canvasType === "bot-chat");
  for (const p of stripped) delete packs[p.id];
  if (stripped.length) console.warn(`[workspaceStore] load — stripped ${stripped.length} non-workspace pack(s) (global-app viewports + agent-owned chats).`);
  let order: string[];
  if (Array.isArray(stored.items) && stored.items.length) order = [HOME_ID, ...stored.items.filter((i) => i !== HOME_ID)];
  else {
    const groups = (stored.groups as Array<{ id?: string; packIds?: string[] }> | undefined) ?? [];
    const home = groups.find((g) => g.id === "ch-home");
    order = [HOME_ID, ...(home?.packIds ?? []), ...groups.filter((g) => g !== home).flatMap((g) => g.packIds ?? [])];
  }
  const listed = new Set(order);
  for (const id of Object.keys(packs)) if (!listed.has(id)) order.push(id);
  order = [...new Set(order)].filter((id) => packs[id]);
  const remembered = workspaceEntry(ws)?.currentPackId;
  const good = (id?: string) => !!id && !!packs[id] && ["doc", "home", "artifact"].includes(packs[id].canvasType ?? "doc");
  const firstDoc = order.find((id) => id !== HOME_ID && (packs[id].canvasType ?? "doc") === "doc");
  const current = opts.landOnHome
    ? HOME_ID
    : good(remembered)
      ? remembered!
      : good(stored.currentPackId)
        ? stored.currentPackId
        : (firstDoc ?? (remembered && packs[remembered] ? remembered : HOME_ID));
  if (token !== S().mountToken || activeWorkspaceId() !== ws) return { ok: false };
  const store = currentPageStore();
  useWorkspaceStore.setState({
    ...initial(),
    bookTitle: stored.bookTitle ?? "Untitled",
    items: order,
    packs,
    currentPackId: current,
    loadedDocId: ws,
    contextFiles: stored.contextFiles ?? [],
    files: stored.files ?? [],
    trail: stored.trail,
    comments,
    publishedLinks,
    packContextFiles,
    packTrails,
  });
  performance.mark("halm:workspace-mounted", { detail: { ws } });
  S().resetChanges(Object.keys(packs).filter((id) => !isGlobalPackId(id) && !S().placeholders.has(id) && !store?.get(ws, id)));
  clearReadOnly(ws);
  if (!up.ok) {
    finishReadOnly(ws, up.reason);
    return { ok: true, readOnly: up.reason };
  }
  record({ kind: "ws.open", wsId: ws, label: `opened “${clipForLog(stored.bookTitle ?? "")}”`, actor: "user" });
  const replay = () => replayCrashJournal(ws);
  if (runRecordHooks.load) await runRecordHooks.load(ws, Object.keys(packs).filter((id) => !isGlobalPackId(id)), replay);
  else await replay();
  performance.mark("halm:workspace-open", { detail: { ws } });
  return { ok: true };
}

// ---- replay of the crash journal


async function replayCrashJournal(ws: string): Promise<void> {
  if (!isShell()) return;
  try {
    const r = await crashJournal.replayJournal(ws);
    if (!r || r.entries.size === 0) {
      // Nothing to bring back: the workspace is open now. Its pending edits
      // are dropped at once and the file's removal is queued before any later
      // append, so the opening need not wait for the removal.
      if (r) void crashJournal.clearJournal(ws, "workspace");
      return;
    }
    const store = await openPageStore();
    const s = get();
    const packs = { ...s.packs };
    const items = [...s.items];
    let applied = 0;
    let copies = 0;
    let missing = 0;
    let suppressed = 0;
    const suppressedIds = new Set<string>();
    let currentReplaced = false;
    for (const [id, line] of r.entries) {
      if (line.deleted) {
        if (!packs[id]) missing++;
        continue;
      }
      const body = line.content as Page;
      const content = body && typeof body === "object" && "content" in body ? body.content : body;
      const title = body && typeof body === "object" && typeof body.title === "string" ? body.title : undefined;
      const durable = store.durableOf(ws, id);
      const row = store.get(ws, id);
      const rowRel = row && durable ? { revision: durable.rev, hash: durable.hash, saveSeq: row.saveSeq } : undefined;
      if (!packs[id]) {
        if (row) {
          missing++;
          continue;
        }
        if (line.created && store.tombstoneRevisionOf(ws, id) === undefined) {
          // Created and never stored: it comes back as itself, where it was.
          const { comments: _c, publishedLinks: _l, contextFiles: _f, trail: _t, ...value } = body;
          packs[id] = { ...value, id, title: title ?? "Untitled page", canvasType: body.canvasType ?? "doc", content };
          const after = line.created.after;
          const at = after !== null && items.includes(after) ? items.indexOf(after) + 1 : items.length;
          items.splice(at, 0, id);
          log.info(`intent journal RESTORED-CREATED docId=${ws} pack=${id}`);
          applied++;
          continue;
        }
        if (isBlankContent(content)) {
          missing++;
          continue;
        }
        const tomb = store.tombstoneRevisionOf(ws, id);
        if (tomb !== undefined && !(line.base?.hash === "tombstone" && line.base.rev === tomb)) {
          console.warn(`intent journal DELETED-SUPPRESSED docId=${ws} pack=${id} — the journal body predates the page's deletion; a deleted page stays deleted`);
          suppressed++;
          suppressedIds.add(id);
          continue;
        }
        const nid = newId();
        packs[nid] = { id: nid, title: "Deleted page (recovered)", canvasType: "doc", content };
        items.push(nid);
        console.warn(`intent journal RECOVERED-AS-COPY docId=${ws} pack=${id} as=${nid}`);
        copies++;
        continue;
      }
      const rel = baseRelation(line, rowRel);
      if (rel === "equal" || (rel === "lineage" && !S().placeholders.has(id))) {
        packs[id] = { ...packs[id], content, ...(title !== undefined && !S().placeholders.has(id) ? { title } : {}) };
        S().placeholders.delete(id);
        applied++;
        if (id === s.currentPackId) currentReplaced = true;
      } else if (!jsonEqual(packs[id].content, content)) {
        const nid = newId();
        packs[nid] = { id: nid, title: `${title || packs[id].title || "Untitled"} (recovered)`, canvasType: packs[id].canvasType ?? "doc", content };
        items.splice(items.indexOf(id) + 1, 0, nid);
        console.warn(`intent journal RECOVERED-AS-COPY docId=${ws} pack=${id} as=${nid} — the journal body does not derive from the row as it stands; the page stays, its row untouched`);
        copies++;
      }
    }
    set({ packs, items });
    log.info(
      `intent journal REPLAYED docId=${ws} records=${r.records} packsApplied=${applied} packsRecoveredAsCopy=${copies} packsMissing=${missing} packsDeletedSuppressed=${suppressed} bytes=${r.bytes}`,
    );
    if (suppressedIds.size) await crashJournal.clearJournal(ws, { packs: suppressedIds, throughSeq: Infinity });
    if (currentReplaced) window.dispatchEvent(new CustomEvent("halm:page-content-external", { detail: { pageId: s.currentPackId } }));
    if (applied || copies) {
      markDirty();
      await S().collaborators.saveAfterReplay?.(ws);
    } else await crashJournal.clearJournal(ws, "workspace");
  } catch (e) {
    console.warn(`intent journal replay FAILED (bundle kept) docId=${ws}: ${e instanceof Error ? e.message : String(e)}`);
  }
}

function isBlankContent(c: unknown): boolean {
  return isBlank(c);
}

// Tests mount a stored workspace without the page store; they take it from ./workspaceMount.test-support.
declare global {
  interface HalmTestSeams {
    "store/workspaceMount": { mountWorkspace: typeof mountWorkspace };
  }
}
testSeams("store/workspaceMount", { mountWorkspace });
