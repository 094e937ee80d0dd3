// The workspace event journal: a bounded history of what happened to
// workspaces and pages ("halm-journal.json"), read by the Atlas view and agent tools.

import { areaLogger } from "../core/diagnostics/areaLogger";
import { readDurableFile, writeDurableFile } from "../services/durable";
import { DURABLE } from "../core/storage/registry";
import { HOME_ID, isGlobalPackId } from "./schema";
import { testSeams } from "../core/testSeams";

export type EventKind =
  | "ws.create"
  | "ws.open"
  | "ws.rename"
  | "ws.delete"
  | "ws.archive"
  | "pack.create"
  | "pack.delete"
  | "pack.rename"
  | "pack.chrome"
  | "pack.pageSetup"
  | "pack.edit"
  | "pack.move-out"
  | "pack.move-in"
  | "pack.prompt-acted"
  | "pack.import"
  | "pack.export"
  | "pack.retire";

export interface WorkspaceEvent {
  kind: EventKind;
  wsId: string;
  packId?: string;
  label: string;
  actor: string;
  t: number;
  tombstoned?: boolean;
}

export const JOURNAL_CAP = 5000;
const EDIT_QUIET_MS = 300000;
const log = areaLogger("atlas");

let since: number | null = null;
let events: WorkspaceEvent[] = [];
let loaded: Promise<void> | null = null;
let flushTimer: ReturnType<typeof setTimeout> | null = null;

export function loadJournal(): Promise<void> {
  if (!loaded) {
    loaded = (async () => {
      try {
        const r = await readDurableFile(DURABLE.journal);
        if (!r.ok) throw new Error(r.detail);
        if (!r.contents) return;
        const stored = JSON.parse(r.contents) as { since?: number; events?: WorkspaceEvent[] };
        const old = Array.isArray(stored.events) ? stored.events : [];
        events = [...old, ...events].slice(-JOURNAL_CAP);
        since = typeof stored.since === "number" ? stored.since : (old[0]?.t ?? since);
      } catch (e) {
        log.warn(`journal load failed (starting fresh): ${e instanceof Error ? e.message : String(e)}`);
      }
    })();
  }
  return loaded;
}

export async function flushJournal(): Promise<void> {
  await loadJournal();
  const r = await writeDurableFile(DURABLE.journal, JSON.stringify({ since, events }));
  if (!r.ok) log.warn(`journal flush failed (memory-only this session): ${r.detail}`);
}

export function record(ev: Omit<WorkspaceEvent, "t"> & { t?: number }): void {
  try {
    if (ev.packId && (ev.packId === HOME_ID || isGlobalPackId(ev.packId))) return;
    const t = ev.t ?? Date.now();
    if (ev.kind === "pack.edit") {
      for (let i = events.length - 1; i >= 0; i--) {
        const e = events[i];
        if (e.kind === "pack.edit" && e.packId === ev.packId && e.wsId === ev.wsId) {
          if (t - e.t < EDIT_QUIET_MS) return;
          break;
        }
      }
    }
    if (since === null) since = t;
    events.push({ ...ev, t });
    if (events.length > JOURNAL_CAP) events = events.slice(-JOURNAL_CAP);
    if (!flushTimer) {
      flushTimer = setTimeout(() => {
        flushTimer = null;
        void flushJournal();
      }, 2000);
    }
  } catch (e) {
    log.warn(`journal record failed: ${e instanceof Error ? e.message : String(e)}`);
  }
}

export function queryEvents(q: { wsId?: string; packId?: string; since?: number; kinds?: EventKind[]; limit?: number } = {}): WorkspaceEvent[] {
  const out = events
    .map((e, i) => [e, i] as const)
    .filter(([e]) => (!q.wsId || e.wsId === q.wsId) && (!q.packId || e.packId === q.packId) && (q.since === undefined || e.t >= q.since) && (!q.kinds || q.kinds.includes(e.kind)))
    .sort((a, b) => b[0].t - a[0].t || b[1] - a[1])
    .map(([e]) => e);
  return q.limit === undefined ? out : out.slice(0, q.limit);
}

export function tombstoneWorkspace(ws: string): void {
  events = events.map((e) => (e.wsId === ws ? { ...e, tombstoned: true } : e));
}

/** A workspace back under a new id keeps its history: its events move to that id, live again. */
export function rekeyWorkspaceEvents(from: string, to: string): void {
  events = events.map((e) => {
    if (e.wsId !== from) return e;
    const { tombstoned: _t, ...rest } = e;
    return { ...rest, wsId: to };
  });
}

function _resetEventJournalForTests(): void {
  since = null;
  events = [];
  loaded = null;
  if (flushTimer) clearTimeout(flushTimer);
  flushTimer = null;
}

// What tests may reset or replace here; they take it from ./eventJournal.test-support.
declare global {
  interface HalmTestSeams {
    "store/eventJournal": { _resetEventJournalForTests: typeof _resetEventJournalForTests };
  }
}
testSeams("store/eventJournal", { _resetEventJournalForTests });
