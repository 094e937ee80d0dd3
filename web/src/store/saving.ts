// Saving: what to write (the save plan), the per-workspace save lane that
// serialises and coalesces writes, media blobs, and the autosave loop.

import { create } from "zustand";
import { mediaBlobsPresent, writeMediaBlob } from "../commands/files";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { errorText, isShell } from "../core/shell";
import { toast } from "../core/toast";
import { crashJournal } from "./crashJournal";
import { currentSession } from "./session";
import { jsonEqual } from "./json";
import { base64OfDataUrl, collectMedia, dataUrlMime, decodeBase64, isBase64DataUrl } from "./media";
import type { PackValue, WorkspaceRecord, WorkspaceValue, WriteOutcome } from "./pageRecords";
import type { PageStore } from "./pageStore";
import { currentPageStore, openPageStore } from "./sharedPageStore";
import { CURRENT_SCHEMA, HOME_ID, READ_ONLY_TEXT, isGlobalApp, isGlobalPackId, type Page } from "./schema";
import { activeWorkspaceId, noteCurrentPack, touchWorkspace, workspaceEntry } from "./workspaceIndex";
import {
  clearDirty,
  dirtyArmCount,
  isPlaceholder,
  leaseOf,
  pendingChanges,
  settleChanges,
  storedPageValue,
  useWorkspaceStore,
  workspaceReadOnlyReason,
  type WorkspaceState,
} from "./workspaceStore";

export type SaveResult =
  | { status: "saved"; sink: "disk" | "localStorage"; bytes: number; serializeMs: number; durMs: number; commitSeq: number }
  | { status: "failed"; why: string }
  | { status: "refused"; why: "mount-in-flight" | "addressing-mismatch" }
  | { status: "blocked"; why: string };

export type SavePlan =
  | { plan: "none" }
  | { plan: "whole"; why: "no-record" }
  | { plan: "packs"; packIds: string[]; deferred?: boolean }
  | { plan: "changes"; packIds: string[]; deleted: string[]; record: boolean };

const log = areaLogger("save");

// ---- what to write

export interface BuiltSave {
  record: WorkspaceValue;
  /** The values of the pages this save looks at: every page, or the changed ones. */
  pages: Map<string, Omit<PackValue, "saveSeq">>;
  /** Pages deleted since they were last saved. */
  deleted: string[];
}

/**
 * A page value in the shape the store holds inside the shell: base64 media
 * moved out to blob references. Comparing in this shape keeps a page with
 * images from being rewritten by every save.
 */
export function asStoredShape(page: Page, inShell: boolean): Page {
  if (!inShell || !page.media) return page;
  const refs: Record<string, { mime: string; bytes: number }> = { ...(page.mediaRefs ?? {}) };
  const inline: Record<string, string> = {};
  for (const [h, url] of Object.entries(page.media)) {
    if (isBase64DataUrl(url)) refs[h] = { mime: dataUrlMime(url), bytes: decodeBase64(base64OfDataUrl(url)).length };
    else inline[h] = url;
  }
  const { media: _m, ...rest } = page;
  return { ...rest, mediaRefs: refs, ...(Object.keys(inline).length ? { media: inline } : {}) };
}

const saveable = (state: WorkspaceState, id: string) => !!state.packs[id] && !isGlobalPackId(id) && !isGlobalApp(state.packs[id].canvasType);

/** The workspace record of the open state. */
export function buildRecord(state: WorkspaceState, now: number): WorkspaceValue {
  // The order only moves when `items` does (its arrays are never changed in place).
  const memo = currentSession().orderMemo;
  const order = memo && memo.items === state.items ? memo.order : state.items.filter((id) => saveable(state, id));
  if (!memo || memo.items !== state.items) currentSession().orderMemo = { items: state.items, order };
  const current = saveable(state, state.currentPackId) ? state.currentPackId : saveable(state, HOME_ID) ? HOME_ID : (order[0] ?? HOME_ID);
  const cur = state.packs[current];
  let canvasType = cur && cur.canvasType && cur.canvasType !== "home" ? cur.canvasType : undefined;
  if (!canvasType) {
    const first = order.find((id) => (state.packs[id].canvasType ?? "doc") !== "home");
    canvasType = first ? (state.packs[first].canvasType ?? "doc") : "doc";
  }
  return {
    title: state.bookTitle,
    canvasType,
    itemOrder: order,
    contextFiles: state.contextFiles ?? [],
    files: state.files ?? [],
    ...(state.trail !== undefined ? { trail: state.trail } : {}),
    saveSeq: 0,
    savedAt: now,
    updatedAt: now,
    schemaVersion: CURRENT_SCHEMA,
    currentPackId: current,
  };
}

/** The stored values of the pages: the page with residents put back (snapshotted now, media moved out later). */
function pageValues(state: WorkspaceState, ids: Iterable<string>): Map<string, Page> {
  const out = new Map<string, Page>();
  for (const id of ids) if (saveable(state, id)) out.set(id, storedPageValue(state.packs[id], state));
  return out;
}

async function finishPages(values: Map<string, Page>, store: PageStore | null, ws: string, now: number, inShell: boolean): Promise<Map<string, Omit<PackValue, "saveSeq">>> {
  const pages = new Map<string, Omit<PackValue, "saveSeq">>();
  for (const [id, page] of values) {
    let value = page;
    if (inShell || value.media) {
      const moved = await collectMedia(value.content, value.media ?? {});
      value = { ...value, content: moved.content, ...(Object.keys(moved.media).length ? { media: moved.media } : {}) };
    }
    const stored = store?.get(ws, id);
    const same = !!stored && stored.title === value.title && stored.canvasType === (value.canvasType ?? "doc") && jsonEqual(stored.content, asStoredShape(value, inShell));
    pages.set(id, {
      title: value.title,
      canvasType: value.canvasType ?? "doc",
      updatedAt: same ? stored!.updatedAt : now,
      content: value,
      ...(stored ? { baseRev: stored.revision } : {}),
      ...(leaseOf(id) ? { lease: leaseOf(id) } : {}),
    });
  }
  return pages;
}

/**
 * The workspace record and page values of the open state: every page, or
 * only the named ones (the pages changed since the last save).
 */
export async function buildSave(
  state: WorkspaceState,
  store: PageStore | null,
  ws: string,
  now: number,
  inShell: boolean,
  only?: { pages: Iterable<string>; deleted?: Iterable<string> },
): Promise<BuiltSave> {
  const values = pageValues(state, only ? only.pages : Object.keys(state.packs));
  return { record: buildRecord(state, now), pages: await finishPages(values, store, ws, now, inShell), deleted: [...(only?.deleted ?? [])] };
}

/** Whether the stored order equals this one; remembered while neither array changes. */
function sameOrder(stored: string[], order: string[]): boolean {
  const memo = currentSession().orderMemo;
  if (memo && memo.order === order && memo.stored === stored && memo.same !== undefined) return memo.same;
  const same = stored.length === order.length && stored.every((id, i) => id === order[i]);
  if (memo && memo.order === order) Object.assign(memo, { stored, same });
  return same;
}

function recordDiffers(rec: WorkspaceRecord, r: WorkspaceValue): boolean {
  return (
    rec.title !== r.title ||
    rec.schemaVersion !== r.schemaVersion ||
    rec.currentPackId !== r.currentPackId ||
    rec.canvasType !== r.canvasType ||
    !sameOrder(rec.itemOrder, r.itemOrder) ||
    !jsonEqual(rec.contextFiles, r.contextFiles) ||
    !jsonEqual(rec.files, r.files) ||
    !jsonEqual(rec.trail, r.trail)
  );
}

/**
 * Chooses between nothing, the whole workspace (the store has no record yet),
 * the changed pages alone, and one write of the changed pages, deletions and
 * record together. Only the pages in `built` are looked at.
 */
export function chooseSavePlan(built: BuiltSave, store: PageStore | null, ws: string, moving = false, inShell = false): SavePlan {
  const rec = store?.workspace(ws);
  if (!rec) return moving ? { plan: "packs", packIds: [...built.pages.keys()], deferred: true } : { plan: "whole", why: "no-record" };
  const changed = [...built.pages.keys()].filter((id) => {
    const p = built.pages.get(id)!;
    const s = store!.get(ws, id);
    return !s || s.title !== p.title || s.canvasType !== p.canvasType || s.updatedAt !== p.updatedAt || !jsonEqual(s.content, asStoredShape(p.content as Page, inShell));
  });
  if (moving) return changed.length ? { plan: "packs", packIds: changed, deferred: true } : { plan: "none" };
  const deleted = built.deleted.filter((id) => !built.pages.has(id) && !!store!.get(ws, id));
  const record = recordDiffers(rec, built.record);
  if (!changed.length && !deleted.length && !record) return { plan: "none" };
  if (!record && !deleted.length && changed.every((id) => !!store!.get(ws, id))) return { plan: "packs", packIds: changed };
  return { plan: "changes", packIds: changed, deleted, record };
}

// ---- the save lane

type WriteKind = { scope: "whole" } | { scope: "pack"; packId: string } | { scope: "move"; key: string };

interface LaneWrite {
  key: string;
  covers: (k: string) => boolean;
  run: () => Promise<WriteOutcome>;
  waiters: Array<(o: WriteOutcome | { status: "coalesced-stalled" }) => void>;
  whole: boolean;
}

export interface Lane {
  parked: LaneWrite[];
  busy: boolean;
  idle: Array<() => void>;
}

export const STALL_MS = 10000;

function keyOf(k: WriteKind): string {
  return k.scope === "whole" ? "whole" : k.scope === "pack" ? `pack:${k.packId}` : `move:${k.key}`;
}

/** Enqueues one write; parked writes it covers wait for its outcome. */
export function enqueueWrite(ws: string, kind: WriteKind, run: () => Promise<WriteOutcome>): Promise<WriteOutcome | { status: "failed"; detail: "stalled" }> {
  let lane = currentSession().lanes.get(ws);
  if (!lane) {
    lane = { parked: [], busy: false, idle: [] };
    currentSession().lanes.set(ws, lane);
  }
  const key = keyOf(kind);
  const whole = kind.scope === "whole";
  const w: LaneWrite = { key, whole, run, waiters: [], covers: (k) => whole ? k === "whole" || k.startsWith("pack:") : k === key };
  const absorbed = lane.parked.filter((p) => w.covers(p.key));
  lane.parked = lane.parked.filter((p) => !w.covers(p.key));
  for (const a of absorbed) w.waiters.push(...a.waiters);
  lane.parked.push(w);
  const result = new Promise<WriteOutcome | { status: "failed"; detail: "stalled" }>((resolve) => {
    let settled = false;
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      log.error(`saveDoc UNBOUND CALLER docId=${ws} — no outcome after ${STALL_MS}ms. The write is NOT abandoned and is still on the lane.`);
      resolve({ status: "failed", detail: "stalled" });
    }, STALL_MS);
    w.waiters.push((o) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      resolve(o as WriteOutcome);
    });
  });
  void pump(ws, lane);
  return result;
}

async function pump(ws: string, lane: Lane): Promise<void> {
  if (lane.busy) return;
  lane.busy = true;
  try {
    while (lane.parked.length) {
      const cut = lane.parked.findIndex((p) => p.whole);
      const batch = lane.parked.splice(0, cut < 0 ? lane.parked.length : cut + 1);
      const stall = setTimeout(() => {
        log.error(
          `saveDoc STALLED docId=${ws} — the batch has been on the wire for ${STALL_MS}ms; every later save for this workspace is parked behind it (writes=${batch.length} keys=${batch.map((b) => b.key).join(",")})`,
        );
      }, STALL_MS);
      for (const w of batch) {
        let out: WriteOutcome;
        try {
          out = await w.run();
        } catch (e) {
          out = { status: "failed", detail: errorText(e) };
        }
        for (const done of w.waiters) done(out);
      }
      clearTimeout(stall);
    }
  } finally {
    lane.busy = false;
    for (const f of lane.idle.splice(0)) f();
  }
}

/** Resolves "idle" when the lane is empty, "stalled" after 10 s. */
export function quiesce(ws: string): Promise<"idle" | "stalled"> {
  const lane = currentSession().lanes.get(ws);
  if (!lane || (!lane.busy && !lane.parked.length)) return Promise.resolve("idle");
  return new Promise((resolve) => {
    const t = setTimeout(() => resolve("stalled"), STALL_MS);
    lane.idle.push(() => {
      clearTimeout(t);
      resolve("idle");
    });
  });
}

// ---- media blobs

/** Moves base64 media of the values into blobs; answers false when a blob could not be written. */
async function writeMediaOf(values: Array<Omit<PackValue, "saveSeq">>): Promise<boolean> {
  const all = new Map<string, string>();
  for (const v of values) {
    const media = (v.content as Page).media;
    for (const [h, url] of Object.entries(media ?? {})) if (isBase64DataUrl(url)) all.set(h, url);
  }
  if (!all.size) return true;
  let present = new Set<string>();
  try {
    present = new Set(await mediaBlobsPresent([...all.keys()]));
  } catch {
    present = new Set();
  }
  try {
    for (const [h, url] of all) if (!present.has(h)) await writeMediaBlob(h, base64OfDataUrl(url));
  } catch (e) {
    log.warn(`media blob write failed, saving inline values instead: ${errorText(e)}`);
    return false;
  }
  for (const v of values) {
    const page = v.content as Page;
    if (!page.media) continue;
    const refs: Record<string, { mime: string; bytes: number }> = { ...(page.mediaRefs ?? {}) };
    const inline: Record<string, string> = {};
    for (const [h, url] of Object.entries(page.media)) {
      if (isBase64DataUrl(url)) refs[h] = { mime: dataUrlMime(url), bytes: decodeBase64(base64OfDataUrl(url)).length };
      else inline[h] = url;
    }
    const { media: _m, ...rest } = page;
    v.content = { ...rest, mediaRefs: refs, ...(Object.keys(inline).length ? { media: inline } : {}) };
  }
  return true;
}

// ---- saveDoc


/**
 * Rounds a save gets when its write meets an own conflict: a save serialised
 * while this window's previous write was on the wire carries the revision that
 * write moved past. The store re-reads the row, so serialising again lands the
 * edit at once instead of failing it until the next autosave.
 */
const OWN_CONFLICT_ROUNDS = 3;

type RoundResult = SaveResult & { ownConflict?: true };

/** How many saves are running; the top bar shows "Saving..." while any is. */
export const useSaveActivity = create<{ running: number }>()(() => ({ running: 0 }));

export async function saveDoc(ws: string, opts: { adoptMountedPacks?: boolean } = {}): Promise<SaveResult> {
  useSaveActivity.setState((s) => ({ running: s.running + 1 }));
  try {
    for (let round = 1; ; round++) {
      const { ownConflict, ...r } = await saveRound(ws, opts);
      if (!ownConflict || round >= OWN_CONFLICT_ROUNDS) return r as SaveResult;
      log.info(`saveDoc RESERIALISE docId=${ws} round=${round + 1} — an own write moved the row first`);
    }
  } finally {
    useSaveActivity.setState((s) => ({ running: Math.max(0, s.running - 1) }));
  }
}

async function saveRound(ws: string, opts: { adoptMountedPacks?: boolean }): Promise<RoundResult> {
  const t0 = Date.now();
  const ro = workspaceReadOnlyReason(ws);
  if (ro) {
    console.warn(`[halm] saveDoc BLOCKED — workspace ${ws} is read-only (${ro}: ${READ_ONLY_TEXT[ro]}).`);
    return { status: "blocked", why: ro };
  }
  const inShell = isShell();
  let store: PageStore;
  try {
    store = await openPageStore();
  } catch (e) {
    return { status: "failed", why: errorText(e) };
  }
  // From here to the fence nothing yields: the fence splits the edits this
  // save writes from the ones made after it, which the journal keeps.
  const state = useWorkspaceStore.getState();
  if (state.mounting === ws) return { status: "refused", why: "mount-in-flight" };
  if (state.loadedDocId !== ws && !opts.adoptMountedPacks) {
    console.warn(`[halm] saveDoc REFUSED — the mounted packs belong to ${state.loadedDocId}, not ${ws}. Writing them under ${ws} would clobber it (#877, addressing-mismatch).`);
    return { status: "refused", why: "addressing-mismatch" };
  }
  const commitSeq = state.commitSeq;
  const now = Date.now();
  const stored = store.workspace(ws);
  const changes = pendingChanges();
  const record = buildRecord(state, now);
  const ids = stored ? [...changes.pages.keys()].filter((id) => !isPlaceholder(id)) : Object.keys(state.packs);
  const deleted = stored ? [...changes.deleted] : [];
  if (workspaceEntry(ws)?.currentPackId !== record.currentPackId) noteCurrentPack(ws, record.currentPackId);
  const idSet = new Set(ids);
  const done = () => settleChanges({ pages: [...changes.pages].filter(([id]) => idSet.has(id) || !state.packs[id]), deleted: changes.deleted });
  if (stored && !ids.length && !deleted.length && !recordDiffers(stored, record)) {
    log.info(`saveDoc COMPLETED docId=${ws} pack=none bytes=0 dur_ms=0 sink=rows commitSeq=${commitSeq} run=none (already durable)`);
    done();
    return { status: "saved", sink: inShell ? "disk" : "localStorage", bytes: 0, serializeMs: Date.now() - t0, durMs: 0, commitSeq };
  }
  const fence = crashJournal.nextSaveSeq(ws, stored ? [...ids, ...deleted] : "workspace");
  const built = await buildSave(state, store, ws, now, inShell, { pages: ids, deleted });
  const serializeMs = Date.now() - t0;
  const plan = chooseSavePlan(built, store, ws, false, inShell);
  const covered = new Set([...ids, ...deleted]);
  if (plan.plan === "none") {
    log.info(`saveDoc COMPLETED docId=${ws} pack=none bytes=0 dur_ms=0 sink=rows commitSeq=${commitSeq} run=none (already durable)`);
    void crashJournal.clearJournal(ws, { packs: covered, throughSeq: fence });
    done();
    return { status: "saved", sink: inShell ? "disk" : "localStorage", bytes: 0, serializeMs, durMs: 0, commitSeq };
  }
  let bytes = 0;
  const settle = (out: WriteOutcome | { status: "failed"; detail: "stalled" }, cleared: Set<string>, what: string, onLanded: () => void): RoundResult => {
    if (out.status === "stored") {
      log.info(`saveDoc COMPLETED docId=${ws} pack=${what} bytes=${bytes} dur_ms=${Date.now() - t0} sink=rows commitSeq=${commitSeq} run=none`);
      onLanded();
      void crashJournal.clearJournal(ws, { packs: cleared, throughSeq: fence });
      return { status: "saved", sink: inShell ? "disk" : "localStorage", bytes, serializeMs, durMs: Date.now() - t0, commitSeq };
    }
    if (out.status === "conflict" && out.foreign && out.packId) {
      if (!currentSession().conflictShown.has(out.packId)) {
        currentSession().conflictShown.add(out.packId);
        const title = useWorkspaceStore.getState().packs[out.packId]?.title ?? out.packId;
        toast(
          `"${title}" changed on disk outside this window. Your edits are kept here and in the crash journal — nothing was overwritten. Resolve the conflict to keep both versions.`,
          8000,
          { important: true },
        );
      }
      useWorkspaceStore.setState((s) => ({ conflictedPackIds: [...new Set([...s.conflictedPackIds, out.packId!])] }));
      return { status: "failed", why: out.detail };
    }
    if (out.status === "conflict") {
      log.warn(`saveDoc CONFLICT docId=${ws} (own writer) — ${out.detail}; re-serialising`);
      return { status: "failed", why: out.detail, ownConflict: true };
    }
    const why = "detail" in out ? out.detail : out.status;
    log.error(`saveDoc FAILED docId=${ws} status=${out.status} why=${why}`);
    if (!currentSession().saveFailedShown) {
      currentSession().saveFailedShown = true;
      toast("SAVE FAILED — your changes are not on disk. They are still recoverable from the crash journal; export your document to be safe.", 8000, { important: true });
    }
    return { status: "failed", why };
  };
  if (plan.plan === "whole") {
    const all = [...built.pages.keys()];
    log.info(`saveDoc FIRED docId=${ws} plan=whole why=${plan.why} packs=${all.length} fence=${fence}`);
    const out = await enqueueWrite(ws, { scope: "whole" }, async () => {
      const vals = [...built.pages.values()];
      if (inShell) await writeMediaOf(vals);
      const pages = all.map((id) => ({ packId: id, value: { ...built.pages.get(id)!, saveSeq: fence } as PackValue }));
      bytes = pages.reduce((n, p) => n + JSON.stringify(p.value.content).length, 0);
      return store.replaceWorkspace(ws, { ...built.record, saveSeq: fence }, pages);
    });
    return settle(out, new Set(all), "whole", done);
  }
  if (plan.plan === "changes") {
    log.info(`saveDoc FIRED docId=${ws} plan=changes packs=${plan.packIds.length} deleted=${plan.deleted.length} record=${plan.record} fence=${fence}`);
    const out = await enqueueWrite(ws, { scope: "whole" }, async () => {
      const vals = plan.packIds.map((id) => built.pages.get(id)!);
      if (inShell) await writeMediaOf(vals);
      const pages = plan.packIds.map((id) => ({ packId: id, value: { ...built.pages.get(id)!, saveSeq: fence } as PackValue }));
      bytes = pages.reduce((n, p) => n + JSON.stringify(p.value.content).length, 0);
      // The record keeps its floor: this write covers only the pages it names.
      const rec = plan.record ? { ...built.record, saveSeq: store.workspace(ws)?.saveSeq ?? stored!.saveSeq } : null;
      return store.writeChanges(ws, rec, pages, plan.deleted, fence);
    });
    return settle(out, covered, [...plan.packIds, ...plan.deleted.map((d) => `-${d}`)].join(",") || "record", done);
  }
  const packIds = plan.packIds;
  if (plan.deferred) {
    log.info(`saveDoc DEFERRED-WHOLE docId=${ws} packs=${packIds.length} — a pack is in transit, so this save writes packs and never a whole snapshot (#987 F5)`);
  } else log.info(`saveDoc FIRED docId=${ws} plan=packs packs=${packIds.length} fence=${fence}`);
  // Pages this save looked at and found unchanged are settled with it.
  const unchanged = ids.filter((id) => !packIds.includes(id));
  const results = await Promise.all(
    packIds.map((id) =>
      enqueueWrite(ws, { scope: "pack", packId: id }, async () => {
        const v = built.pages.get(id)!;
        if (inShell) await writeMediaOf([v]);
        bytes += JSON.stringify(v.content).length;
        return store.put(ws, id, { ...v, saveSeq: fence });
      }).then((o) => settle(o, new Set([id]), id, () => settleChanges({ pages: [...changes.pages].filter(([p]) => p === id) }))),
    ),
  );
  const failed = results.find((r) => r.status !== "saved");
  if (!failed) {
    settleChanges({ pages: [...changes.pages].filter(([p]) => unchanged.includes(p) || !state.packs[p]), deleted: changes.deleted });
    if (unchanged.length) void crashJournal.clearJournal(ws, { packs: new Set(unchanged), throughSeq: fence });
  }
  return failed ?? results[0];
}

// ---- autosave

export const AUTOSAVE_QUIET_MS = 2000;
export const AUTOSAVE_MAX_MS = 30000;

/** The delay before the next autosave for a failure streak. */
export function autosaveDelay(streak: number): number {
  return streak === 0 ? AUTOSAVE_QUIET_MS : Math.min(AUTOSAVE_MAX_MS, AUTOSAVE_QUIET_MS * 2 ** streak);
}

export function armAutosave(): void {
  const session = currentSession();
  if (session.autosaveTimer) clearTimeout(session.autosaveTimer);
  session.autosaveTimer = setTimeout(() => {
    session.autosaveTimer = null;
    if (session === currentSession()) void runAutosave();
  }, autosaveDelay(session.streak));
}

// Hooks the canvas viewport fills: the live editor commits what it holds before a save.
let autosaveHooks: { checkpoint?: () => void } = {};
export function setAutosaveHooks(h: { checkpoint?: () => void }): void {
  autosaveHooks = h;
}
function runCheckpoints(): void {
  currentSession().collaborators.checkpoint?.();
  autosaveHooks.checkpoint?.();
}

export async function runAutosave(): Promise<SaveResult | null> {
  const ws = activeWorkspaceId();
  const state = useWorkspaceStore.getState();
  if (!ws) {
    log.warn(`[autosave] ABORT no activeWorkspaceId — pageId=${state.currentPackId} hasCanvasRef=${!!currentSession().collaborators.checkpoint}`);
    return null;
  }
  const ro = workspaceReadOnlyReason(ws);
  if (ro) {
    log.warn(`[autosave] ABORT — workspace ${ws} is read-only (${ro}); no bytes will reach disk.`);
    return null;
  }
  if (state.loadedDocId !== ws) {
    log.error(
      `INVARIANT VIOLATED at autosave — the mounted packs belong to loadedDocId=${state.loadedDocId} but saves are addressed to activeWorkspaceId=${ws}. Work done now lands in memory only (#877).`,
    );
    return null;
  }
  try {
    runCheckpoints();
  } catch (e) {
    log.warn(`checkpoint failed: ${errorText(e)}`);
  }
  const arm = dirtyArmCount();
  const seq = useWorkspaceStore.getState().commitSeq;
  const r = await saveDoc(ws);
  touchWorkspace(ws);
  const session = currentSession();
  if (r.status === "saved") {
    const moved = useWorkspaceStore.getState().commitSeq !== seq || dirtyArmCount() !== arm;
    session.streak = 0;
    if (moved) armAutosave();
    else {
      clearDirty();
      savedNotice();
    }
    return r;
  }
  session.streak += 1;
  armAutosave();
  if (session.streak === 3) {
    toast(`Halm cannot save to disk right now. Your work is still open — export it (${exportShortcut()}) if this persists.`, 8000, { important: true });
  }
  return r;
}

function savedNotice(): void {
  currentSession().savedListeners.forEach((f) => f());
}
export function onSaved(f: () => void): () => void {
  const listeners = currentSession().savedListeners;
  listeners.add(f);
  return () => listeners.delete(f);
}

export function exportShortcut(): string {
  const mac = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);
  return mac ? "⌘⇧E" : "Ctrl+Shift+E";
}

/** Starts the autosave loop: every durable change arms the timer. */
export function installAutosave(): () => void {
  const unsub = useWorkspaceStore.subscribe((s, prev) => {
    if (s.dirty && (s.commitSeq !== prev.commitSeq || !prev.dirty)) armAutosave();
  });
  const flushNow = () => {
    const ws = activeWorkspaceId();
    if (ws) void crashJournal.flushCrashJournal(ws);
    if (useWorkspaceStore.getState().dirty) void runAutosave();
  };
  const onVis = () => {
    if (document.visibilityState === "hidden") flushNow();
  };
  document.addEventListener("visibilitychange", onVis);
  window.addEventListener("pagehide", flushNow);
  window.addEventListener("beforeunload", flushNow);
  return () => {
    unsub();
    document.removeEventListener("visibilitychange", onVis);
    window.removeEventListener("pagehide", flushNow);
    window.removeEventListener("beforeunload", flushNow);
  };
}


export { currentPageStore };
