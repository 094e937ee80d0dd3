// The page store's cache: the in-memory mirror of the core's packs store and
// every read the page makes of it. Filling it from rows and quarantining a
// workspace whose rows cannot be read live here too, so the write client
// (./pageStore) only has to keep the mirror and the core in step.

import type { PackRowWire, WorkspaceRowWire } from "../commands/packs";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { errorText } from "../core/shell";
import { contentHashOfText } from "./json";
import { key, packFromRow, Refuse, workspaceFromRow } from "./pageRecords";
import type { PackRecord, PacksBackend, WorkspaceRecord } from "./pageRecords";

const log = areaLogger("save");

export interface ConflictEntry {
  winner: PackRecord | null;
  loser?: unknown;
}

export class PageCache {
  protected readonly packsByWs = new Map<string, Map<string, PackRecord>>();
  protected readonly tombs = new Map<string, Map<string, number>>();
  protected readonly records = new Map<string, WorkspaceRecord>();
  protected readonly durable = new Map<string, { rev: number; hash: string }>();
  protected readonly quarantine = new Map<string, string>();
  protected readonly conflicts = new Map<string, ConflictEntry>();

  constructor(
    readonly backend: PacksBackend | null,
    readonly host: "desktop" | "web",
  ) {}

  // ---- reads

  get(ws: string, pack: string): PackRecord | undefined {
    return this.packsByWs.get(ws)?.get(pack);
  }

  list(ws: string): PackRecord[] {
    const q = this.quarantine.get(ws);
    if (q) throw new Error(q);
    return [...(this.packsByWs.get(ws)?.values() ?? [])].sort(
      (a, b) => b.updatedAt - a.updatedAt || (a.packId < b.packId ? -1 : a.packId > b.packId ? 1 : 0),
    );
  }

  workspace(ws: string): WorkspaceRecord | undefined {
    return this.records.get(ws);
  }

  workspaces(): WorkspaceRecord[] {
    return [...this.records.values()].sort((a, b) => b.updatedAt - a.updatedAt || (a.wsId < b.wsId ? -1 : 1));
  }

  /** Every workspace id the mirror knows (records, pages or quarantine). */
  workspaceIds(): string[] {
    return [...new Set([...this.records.keys(), ...this.packsByWs.keys(), ...this.quarantine.keys()])];
  }

  isQuarantined(ws: string): boolean {
    return this.quarantine.has(ws);
  }

  revisionOf(ws: string, pack: string): number | undefined {
    return this.get(ws, pack)?.revision;
  }

  tombstoneRevisionOf(ws: string, pack: string): number | undefined {
    return this.tombs.get(ws)?.get(pack);
  }

  durableOf(ws: string, pack: string): { rev: number; hash: string } | undefined {
    return this.durable.get(key(ws, pack));
  }

  conflicted(ws: string, pack: string): boolean {
    return this.conflicts.has(key(ws, pack));
  }

  conflictWinner(ws: string, pack: string): PackRecord | null {
    return this.conflicts.get(key(ws, pack))?.winner ?? null;
  }

  conflictLoser(ws: string, pack: string): unknown {
    return this.conflicts.get(key(ws, pack))?.loser;
  }

  /** Keeps an editor's refused body beside the parked page. */
  parkEcho(ws: string, pack: string, loser: unknown): void {
    const k = key(ws, pack);
    const c = this.conflicts.get(k) ?? { winner: null };
    c.loser = loser;
    this.conflicts.set(k, c);
  }

  acknowledgeConflict(ws: string, pack: string): void {
    this.conflicts.delete(key(ws, pack));
  }

  // ---- hydration

  protected setPack(r: PackRecord): void {
    if (!this.packsByWs.has(r.wsId)) this.packsByWs.set(r.wsId, new Map());
    this.packsByWs.get(r.wsId)!.set(r.packId, r);
    this.tombs.get(r.wsId)?.delete(r.packId);
  }

  protected setTomb(ws: string, pack: string, rev: number): void {
    this.packsByWs.get(ws)?.delete(pack);
    if (!this.tombs.has(ws)) this.tombs.set(ws, new Map());
    this.tombs.get(ws)!.set(pack, rev);
  }

  protected quarantineWs(ws: string, pack: string, e: unknown): void {
    const msg = `packs.sqlite3 holds an unreadable pack for ${ws}/${pack} — quarantining that workspace, the rest of the profile opens: ${errorText(e)}`;
    log.error(msg);
    this.quarantine.set(ws, msg);
    this.packsByWs.delete(ws);
    // Nothing read of it before the bad row stays either: no page's durable
    // revision or tombstone may outlive the quarantine of its workspace.
    this.tombs.delete(ws);
    const prefix = key(ws, "");
    for (const k of [...this.durable.keys()]) if (k.startsWith(prefix)) this.durable.delete(k);
  }

  /** Fills the mirror from rows (also the web form). */
  absorbRows(workspaces: WorkspaceRowWire[], rows: PackRowWire[]): void {
    for (const w of workspaces) {
      try {
        this.records.set(w.ws_id, workspaceFromRow(w));
      } catch (e) {
        this.quarantineWs(w.ws_id, "(workspace record)", e);
      }
    }
    for (const r of rows) {
      if (this.quarantine.has(r.ws_id)) continue;
      if (r.deleted) {
        this.setTomb(r.ws_id, r.pack_id, r.revision);
        continue;
      }
      try {
        const p = packFromRow(r);
        this.setPack(p);
        this.durable.set(key(r.ws_id, r.pack_id), { rev: r.revision, hash: contentHashOfText(r.content) });
      } catch (e) {
        this.quarantineWs(r.ws_id, r.pack_id, e);
      }
    }
  }

  async hydrate(): Promise<void> {
    const b = this.requireBackend("hydrate");
    await b.routeActive();
    const [ws, rows] = await Promise.all([b.loadWorkspaces(), b.loadAll()]);
    this.absorbRows(ws, rows);
  }

  counts(): { workspaces: number; packs: number; quarantined: number } {
    let n = 0;
    for (const m of this.packsByWs.values()) n += m.size;
    return { workspaces: this.workspaceIds().length, packs: n, quarantined: this.quarantine.size };
  }

  protected requireBackend(what: string): PacksBackend {
    if (!this.backend) throw new Refuse("no-envelope", `this backend has no ${what} member`);
    return this.backend;
  }
}
