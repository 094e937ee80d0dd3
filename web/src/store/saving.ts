// Saving: what to write (the save plan), the per-workspace save lane that
// serialises and coalesces writes, media blobs, and the autosave loop.

import { create } from "zustand";
import { mediaBlobsPresent, writeMediaBlob } from "../commands/files";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { errorText, isShell } from "../core/shell";
import { toast } from "../core/toast";
import { crashJournal } from "./crashJournal";
import { jsonEqual } from "./json";
import { base64OfDataUrl, collectMedia, dataUrlMime, decodeBase64, isBase64DataUrl } from "./media";
import { currentPageStore, openPageStore, type PackValue, type PageStore, type WorkspaceValue, type WriteOutcome } from "./pageStore";
import { CURRENT_SCHEMA, HOME_ID, READ_ONLY_TEXT, isGlobalApp, isGlobalPackId, type Page } from "./schema";
import { activeWorkspaceId, noteCurrentPack, touchWorkspace } from "./workspaceIndex";
import {
  clearDirty,
  dirtyArmCount,
  leaseOf,
  setSaveAfterReplay,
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
  | { plan: "whole"; why: "no-record" | "pack-set" | "record" | "in-flight" }
  | { plan: "packs"; packIds: string[]; deferred?: boolean };

const log = areaLogger("save");

// ---- what to write

export interface BuiltSave {
  record: WorkspaceValue;
  pages: Map<string, Omit<PackValue, "saveSeq">>;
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

/** The workspace record and page values of the open state. */
export async function buildSave(state: WorkspaceState, store: PageStore | null, ws: string, now: number, inShell: boolean): Promise<BuiltSave> {
  const pages = new Map<string, Omit<PackValue, "saveSeq">>();
  const ids = Object.keys(state.packs).filter((id) => !isGlobalPackId(id) && !isGlobalApp(state.packs[id].canvasType));
  for (const id of ids) {
    let value: Page = storedPageValue(state.packs[id]);
    if (inShell || value.media) {
      const moved = await collectMedia(value.content, value.media ?? {});
      value = { ...value, content: moved.content, ...(Object.keys(moved.media).length ? { media: moved.media } : {}) };
    }
    const stored = store?.get(ws, id);
    const storedPage = stored?.content as Page | undefined;
    const same =
      !!stored &&
      stored.title === value.title &&
      stored.canvasType === (value.canvasType ?? "doc") &&
      jsonEqual(storedPage, asStoredShape(value, inShell));
    pages.set(id, {
      title: value.title,
      canvasType: value.canvasType ?? "doc",
      updatedAt: same ? stored!.updatedAt : now,
      content: value,
      ...(stored ? { baseRev: stored.revision } : {}),
      ...(leaseOf(id) ? { lease: leaseOf(id) } : {}),
    });
  }
  const order = state.items.filter((id) => pages.has(id));
  const current = state.packs[state.currentPackId] && pages.has(state.currentPackId) ? state.currentPackId : pages.has(HOME_ID) ? HOME_ID : (order[0] ?? HOME_ID);
  const cur = state.packs[current];
  const canvasType =
    cur && cur.canvasType && cur.canvasType !== "home" ? cur.canvasType : (order.map((id) => state.packs[id].canvasType ?? "doc").find((t) => t !== "home") ?? "doc");
  return {
    record: {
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
    },
    pages,
  };
}

/** Chooses between nothing, the whole workspace and only the changed pages. */
export function chooseSavePlan(built: BuiltSave, store: PageStore | null, ws: string, inFlight: boolean, moving = false, inShell = false): SavePlan {
  const rec = store?.workspace(ws);
  if (!rec) return moving ? { plan: "packs", packIds: [...built.pages.keys()], deferred: true } : { plan: "whole", why: "no-record" };
  const storedIds = new Set(store!.list(ws).map((p) => p.packId));
  const ids = [...built.pages.keys()];
  const sameSet = storedIds.size === ids.length && ids.every((id) => storedIds.has(id));
  const changed = ids.filter((id) => {
    const p = built.pages.get(id)!;
    const s = store!.get(ws, id);
    return (
      !s ||
      s.title !== p.title ||
      s.canvasType !== p.canvasType ||
      s.updatedAt !== p.updatedAt ||
      !jsonEqual(s.content, asStoredShape(p.content as Page, inShell))
    );
  });
  const r = built.record;
  const recordDiffers =
    rec.title !== r.title ||
    !jsonEqual(rec.contextFiles, r.contextFiles) ||
    !jsonEqual(rec.files, r.files) ||
    rec.schemaVersion !== r.schemaVersion ||
    !jsonEqual(rec.trail, r.trail) ||
    !jsonEqual(rec.itemOrder, r.itemOrder);
  if (moving) return changed.length ? { plan: "packs", packIds: changed, deferred: true } : { plan: "none" };
  if (!sameSet) return { plan: "whole", why: "pack-set" };
  if (recordDiffers) return { plan: "whole", why: "record" };
  if (!changed.length) return { plan: "none" };
  if (inFlight) return { plan: "whole", why: "in-flight" };
  return { plan: "packs", packIds: changed };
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

interface Lane {
  parked: LaneWrite[];
  busy: boolean;
  idle: Array<() => void>;
}

export const STALL_MS = 10000;
const lanes = new Map<string, Lane>();

function keyOf(k: WriteKind): string {
  return k.scope === "whole" ? "whole" : k.scope === "pack" ? `pack:${k.packId}` : `move:${k.key}`;
}

/** Enqueues one write; parked writes it covers wait for its outcome. */
export function enqueueWrite(ws: string, kind: WriteKind, run: () => Promise<WriteOutcome>): Promise<WriteOutcome | { status: "failed"; detail: "stalled" }> {
  let lane = lanes.get(ws);
  if (!lane) {
    lane = { parked: [], busy: false, idle: [] };
    lanes.set(ws, lane);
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

export function laneBusy(ws: string): boolean {
  const l = lanes.get(ws);
  return !!l && (l.busy || l.parked.length > 0);
}

/** Resolves "idle" when the lane is empty, "stalled" after 10 s. */
export function quiesce(ws: string): Promise<"idle" | "stalled"> {
  const lane = lanes.get(ws);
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

let saveFailedShown = false;
const conflictShown = new Set<string>();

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
  const state = useWorkspaceStore.getState();
  if (state.mounting === ws) return { status: "refused", why: "mount-in-flight" };
  if (state.loadedDocId !== ws && !opts.adoptMountedPacks) {
    console.warn(`[halm] saveDoc REFUSED — the mounted packs belong to ${state.loadedDocId}, not ${ws}. Writing them under ${ws} would clobber it (#877, addressing-mismatch).`);
    return { status: "refused", why: "addressing-mismatch" };
  }
  const inShell = isShell();
  let store: PageStore;
  try {
    store = await openPageStore();
  } catch (e) {
    return { status: "failed", why: errorText(e) };
  }
  const commitSeq = state.commitSeq;
  const built = await buildSave(state, store, ws, Date.now(), inShell);
  const serializeMs = Date.now() - t0;
  noteCurrentPack(ws, built.record.currentPackId);
  const plan = chooseSavePlan(built, store, ws, laneBusy(ws), false, inShell);
  if (plan.plan === "none") {
    log.info(`saveDoc COMPLETED docId=${ws} pack=none bytes=0 dur_ms=0 sink=rows commitSeq=${commitSeq} run=none (already durable)`);
    return { status: "saved", sink: inShell ? "disk" : "localStorage", bytes: 0, serializeMs, durMs: 0, commitSeq };
  }
  let bytes = 0;
  const settle = (out: WriteOutcome | { status: "failed"; detail: "stalled" }, ids: string[], throughSeq: number, whole: boolean): RoundResult => {
    if (out.status === "stored") {
      log.info(`saveDoc COMPLETED docId=${ws} pack=${whole ? "whole" : ids.join(",")} bytes=${bytes} dur_ms=${Date.now() - t0} sink=rows commitSeq=${commitSeq} run=none`);
      void crashJournal.clearJournal(ws, { packs: new Set(ids), throughSeq });
      return { status: "saved", sink: inShell ? "disk" : "localStorage", bytes, serializeMs, durMs: Date.now() - t0, commitSeq };
    }
    if (out.status === "conflict" && out.foreign && out.packId) {
      if (!conflictShown.has(out.packId)) {
        conflictShown.add(out.packId);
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
    if (!saveFailedShown) {
      saveFailedShown = true;
      toast("SAVE FAILED — your changes are not on disk. They are still recoverable from the crash journal; export your document to be safe.", 8000, { important: true });
    }
    return { status: "failed", why };
  };
  if (plan.plan === "whole") {
    const fence = crashJournal.nextSaveSeq(ws, "workspace");
    const ids = [...built.pages.keys()];
    log.info(`saveDoc FIRED docId=${ws} plan=whole why=${plan.why} packs=${ids.length} fence=${fence}`);
    const out = await enqueueWrite(ws, { scope: "whole" }, async () => {
      const values = [...built.pages.values()];
      if (inShell) await writeMediaOf(values);
      const pages = ids.map((id) => ({ packId: id, value: { ...built.pages.get(id)!, saveSeq: fence } as PackValue }));
      bytes = pages.reduce((n, p) => n + JSON.stringify(p.value.content).length, 0);
      return store.replaceWorkspace(ws, { ...built.record, saveSeq: fence }, pages);
    });
    return settle(out, ids, fence, true);
  }
  const ids = plan.packIds;
  const fence = crashJournal.nextSaveSeq(ws, ids);
  if (plan.deferred) {
    log.info(`saveDoc DEFERRED-WHOLE docId=${ws} packs=${ids.length} — a pack is in transit, so this save writes packs and never a whole snapshot (#987 F5)`);
  } else log.info(`saveDoc FIRED docId=${ws} plan=packs packs=${ids.length} fence=${fence}`);
  const results = await Promise.all(
    ids.map((id) =>
      enqueueWrite(ws, { scope: "pack", packId: id }, async () => {
        const v = built.pages.get(id)!;
        if (inShell) await writeMediaOf([v]);
        bytes += JSON.stringify(v.content).length;
        return store.put(ws, id, { ...v, saveSeq: fence });
      }).then((o) => settle(o, [id], fence, false)),
    ),
  );
  return results.find((r) => r.status !== "saved") ?? results[0];
}

// ---- autosave

export const AUTOSAVE_QUIET_MS = 2000;
export const AUTOSAVE_MAX_MS = 30000;

/** The delay before the next autosave for a failure streak. */
export function autosaveDelay(streak: number): number {
  return streak === 0 ? AUTOSAVE_QUIET_MS : Math.min(AUTOSAVE_MAX_MS, AUTOSAVE_QUIET_MS * 2 ** streak);
}

export interface AutosaveHooks {
  /** Commits the live canvas's document as a checkpoint (the canvas registry fills it). */
  checkpoint?: () => void;
}

let autosaveTimer: ReturnType<typeof setTimeout> | null = null;
let streak = 0;
let hooks: AutosaveHooks = {};
export const autosaveStreak = () => streak;

export function setAutosaveHooks(h: AutosaveHooks): void {
  hooks = h;
}

export function armAutosave(): void {
  if (autosaveTimer) clearTimeout(autosaveTimer);
  autosaveTimer = setTimeout(() => {
    autosaveTimer = null;
    void runAutosave();
  }, autosaveDelay(streak));
}

export async function runAutosave(): Promise<SaveResult | null> {
  const ws = activeWorkspaceId();
  const state = useWorkspaceStore.getState();
  if (!ws) {
    log.warn(`[autosave] ABORT no activeWorkspaceId — pageId=${state.currentPackId} hasCanvasRef=${!!hooks.checkpoint}`);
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
    hooks.checkpoint?.();
  } catch (e) {
    log.warn(`checkpoint failed: ${errorText(e)}`);
  }
  const arm = dirtyArmCount();
  const seq = useWorkspaceStore.getState().commitSeq;
  const r = await saveDoc(ws);
  touchWorkspace(ws);
  if (r.status === "saved") {
    const moved = useWorkspaceStore.getState().commitSeq !== seq || dirtyArmCount() !== arm;
    streak = 0;
    if (moved) armAutosave();
    else {
      clearDirty();
      savedNotice();
    }
    return r;
  }
  streak += 1;
  armAutosave();
  if (streak === 3) {
    toast(`Halm cannot save to disk right now. Your work is still open — export it (${exportShortcut()}) if this persists.`, 8000, { important: true });
  }
  return r;
}

let savedListeners = new Set<() => void>();
function savedNotice(): void {
  savedListeners.forEach((f) => f());
}
export function onSaved(f: () => void): () => void {
  savedListeners.add(f);
  return () => savedListeners.delete(f);
}

export function exportShortcut(): string {
  const mac = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);
  return mac ? "⌘⇧E" : "Ctrl+Shift+E";
}

/** Starts the autosave loop: every durable change arms the timer. */
export function installAutosave(): () => void {
  setSaveAfterReplay(saveDoc);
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

export function _resetSavingForTests(): void {
  lanes.clear();
  streak = 0;
  saveFailedShown = false;
  conflictShown.clear();
  if (autosaveTimer) clearTimeout(autosaveTimer);
  autosaveTimer = null;
  savedListeners = new Set();
  useSaveActivity.setState({ running: 0 });
}

export { currentPageStore };
