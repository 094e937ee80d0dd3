// The page store client: an in-memory mirror of the core's packs store. Reads
// come from the mirror; every write is validated here, applied to the mirror
// optimistically, sent as one atomic request, and either confirmed from the
// core's snapshots or unwound to what the core holds. Writes made by another
// writer ("foreign" conflicts) park the page instead of overwriting it.

import * as packs from "../commands/packs";
import type {
  EnvelopeItemWire,
  EnvelopeOutcomeWire,
  ModeWire,
  PackRowWire,
  PackSnapshotWire,
  WorkspaceRowWire,
} from "../commands/packs";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { errorText } from "../core/shell";
import { checkJsonValue, contentHashOfText } from "./json";
import { checkKeys, checkPackValue, checkWorkspaceValue, key, NEWEST_CONTENT_SCHEMA, packFromRow, recordKey, Refuse, refused, workspaceFromRow, workspaceRowOf } from "./pageRecords";
import type { DurableProbe, EffectCommitOutcome, PackRecord, PackValue, WorkspaceRecord, WorkspaceValue, WriteOutcome } from "./pageRecords";
import { PageCache } from "./pageCache";

const log = areaLogger("save");

// ---- the store

type Prev = { kind: "pack"; value: PackRecord | undefined; tomb: number | undefined } | { kind: "record"; value: WorkspaceRecord | undefined };

interface Issued {
  ws: string;
  gens: Map<string, number>;
  prev: Map<string, Prev>;
  /** The core's answer to this write, while it is on the wire. */
  wire?: Promise<unknown>;
}

export class PageStore extends PageCache {
  private readonly gens = new Map<string, number>();
  private nextGen = 1;
  // This window's writes whose answers are still on the wire, by the rows they touch.
  private readonly onWire = new Map<string, Set<Promise<unknown>>>();

  /** Keeps a write on the wire list of the rows it touched until the core answers it. */
  private sent<T>(t: Issued, answer: Promise<T>): Promise<T> {
    t.wire = answer;
    const keys = [...t.gens.keys()];
    for (const k of keys) {
      let on = this.onWire.get(k);
      if (!on) this.onWire.set(k, (on = new Set()));
      on.add(answer);
    }
    const off = () => {
      for (const k of keys) {
        const on = this.onWire.get(k);
        on?.delete(answer);
        if (on && !on.size) this.onWire.delete(k);
      }
    };
    answer.then(off, off);
    return answer;
  }

  /**
   * Waits for the answers of this window's other writes of the row. Answers
   * can come back out of order: a conflict with a write of our own that has
   * not answered yet would otherwise look like a foreign writer's.
   */
  private async othersAnswered(t: Issued, k: string): Promise<void> {
    const others = [...(this.onWire.get(k) ?? [])].filter((p) => p !== t.wire);
    if (others.length) await Promise.allSettled(others);
  }

  // ---- optimistic apply and unwind

  private issue(ws: string): Issued {
    return { ws, gens: new Map(), prev: new Map() };
  }

  private touchPack(t: Issued, pack: string, next: PackRecord | null, tombRev?: number): void {
    const k = key(t.ws, pack);
    if (!t.prev.has(k)) t.prev.set(k, { kind: "pack", value: this.get(t.ws, pack), tomb: this.tombstoneRevisionOf(t.ws, pack) });
    const g = this.nextGen++;
    t.gens.set(k, g);
    this.gens.set(k, g);
    if (next) this.setPack(next);
    else this.setTomb(t.ws, pack, tombRev ?? this.revisionOf(t.ws, pack) ?? 0);
  }

  private touchRecord(t: Issued, next: WorkspaceRecord | null): void {
    const k = recordKey(t.ws);
    if (!t.prev.has(k)) t.prev.set(k, { kind: "record", value: this.records.get(t.ws) });
    const g = this.nextGen++;
    t.gens.set(k, g);
    this.gens.set(k, g);
    if (next) this.records.set(t.ws, next);
    else this.records.delete(t.ws);
  }

  private ours(t: Issued, k: string): boolean {
    return this.gens.get(k) === t.gens.get(k);
  }

  private restore(t: Issued): void {
    for (const [k, p] of t.prev) {
      if (!this.ours(t, k)) continue;
      this.gens.delete(k);
      if (p.kind === "record") {
        if (p.value) this.records.set(t.ws, p.value);
        else this.records.delete(t.ws);
        continue;
      }
      const pack = k.slice(t.ws.length + 1);
      if (p.value) this.setPack(p.value);
      else {
        this.packsByWs.get(t.ws)?.delete(pack);
        if (p.tomb !== undefined) this.setTomb(t.ws, pack, p.tomb);
        else this.tombs.get(t.ws)?.delete(pack);
      }
    }
  }

  /** Re-reads the touched entries of exactly this write's generations from the core. */
  private async unwind(t: Issued): Promise<void> {
    if (!this.backend) {
      this.restore(t);
      return;
    }
    let data: { meta: WorkspaceRowWire | null; packs: PackRowWire[] };
    try {
      data = await this.backend.loadWorkspace(t.ws);
    } catch (e) {
      log.error(`packStore unwind ws=${t.ws}: the engine could not be read (${errorText(e)}) — repairing from the issue-time snapshot instead`);
      this.restore(t);
      return;
    }
    const rows = new Map(data.packs.map((r) => [r.pack_id, r]));
    for (const k of t.prev.keys()) {
      if (!this.ours(t, k)) continue;
      this.gens.delete(k);
      if (k === recordKey(t.ws)) {
        if (data.meta) {
          try {
            this.records.set(t.ws, workspaceFromRow(data.meta));
          } catch (e) {
            this.quarantineWs(t.ws, "(workspace record)", e);
          }
        } else this.records.delete(t.ws);
        continue;
      }
      const pack = k.slice(t.ws.length + 1);
      const row = rows.get(pack);
      if (!row) {
        this.packsByWs.get(t.ws)?.delete(pack);
        this.tombs.get(t.ws)?.delete(pack);
      } else if (row.deleted) this.setTomb(t.ws, pack, row.revision);
      else {
        try {
          this.setPack(packFromRow(row));
          this.durable.set(k, { rev: row.revision, hash: contentHashOfText(row.content) });
        } catch (e) {
          this.quarantineWs(t.ws, pack, e);
        }
      }
    }
  }

  private absorbSnapshots(t: Issued, snaps: PackSnapshotWire[], records: Array<{ ws_id: string; revision: number }>): void {
    for (const s of snaps) {
      const k = key(s.ws_id, s.pack_id);
      this.durable.set(k, { rev: s.revision, hash: contentHashOfText(s.content) });
      const mine = this.ours(t, k);
      if (s.deleted) {
        if (mine) this.setTomb(s.ws_id, s.pack_id, s.revision);
        else this.tombs.get(s.ws_id)?.set(s.pack_id, s.revision);
      } else if (mine) {
        try {
          this.setPack(packFromRow(s));
        } catch (e) {
          this.quarantineWs(s.ws_id, s.pack_id, e);
        }
      } else {
        // A newer local write of this page is pending: only the revision moves.
        const cur = this.get(s.ws_id, s.pack_id);
        if (cur && cur.revision < s.revision) this.setPack({ ...cur, revision: s.revision });
      }
      if (mine) this.gens.delete(k);
    }
    for (const r of records) {
      const cur = this.records.get(r.ws_id);
      if (cur && cur.revision > r.revision) {
        log.warn(`absorbRecords IGNORED-STALE ws=${r.ws_id} mirror=${cur.revision} arriving=${r.revision}`);
        continue;
      }
      if (cur) this.records.set(r.ws_id, { ...cur, revision: r.revision });
      if (this.ours(t, recordKey(r.ws_id))) this.gens.delete(recordKey(r.ws_id));
    }
    for (const k of t.gens.keys()) if (this.ours(t, k)) this.gens.delete(k);
  }

  private async settle(t: Issued, out: EnvelopeOutcomeWire, okStatus: "stored" | "deleted" | "moved"): Promise<WriteOutcome> {
    if (out.outcome === "applied") {
      this.absorbSnapshots(t, out.snapshots, out.records);
      return { status: okStatus };
    }
    if (out.outcome === "conflict") {
      const pack = out.pack_id;
      if (pack === null) {
        await this.unwind(t);
        return { status: "conflict", packId: null, currentRev: out.current_rev, foreign: false, detail: `the workspace record moved to revision ${out.current_rev}` };
      }
      await this.othersAnswered(t, key(t.ws, pack));
      const seen = this.durable.get(key(t.ws, pack));
      const snap = out.snapshot;
      const foreign = !!snap && (!seen || seen.rev !== snap.revision || seen.hash !== contentHashOfText(snap.content));
      if (foreign && snap) {
        let winner: PackRecord | null = null;
        try {
          winner = packFromRow(snap);
        } catch {
          winner = null;
        }
        this.conflicts.set(key(t.ws, pack), { ...this.conflicts.get(key(t.ws, pack)), winner });
        this.restore(t);
        log.error(
          `FOREIGN-CONFLICT ws=${t.ws} pack=${pack} rev=${out.current_rev} — a durable writer this process never held moved the row; the pack is PARKED, nothing was written, dirty + journal retained`,
        );
      } else {
        await this.unwind(t);
      }
      return {
        status: "conflict",
        packId: pack,
        currentRev: out.current_rev,
        foreign,
        detail: `${pack} moved to revision ${out.current_rev}${foreign ? " (foreign writer)" : ""}`,
      };
    }
    await this.unwind(t);
    const what = out.pack_id === null ? "the workspace record" : out.pack_id;
    return refused(out.reason === "read_only" ? "read-only" : "invalid-value", `the door refused ${what}: ${out.reason}`);
  }

  private readOnlyGate(ws: string): void {
    const r = this.records.get(ws);
    if (r && r.schemaVersion > NEWEST_CONTENT_SCHEMA) {
      throw new Refuse(
        "read-only",
        `workspace ${ws} was written at content schema ${r.schemaVersion} and this build understands ${NEWEST_CONTENT_SCHEMA} — writing it would drop everything the newer build added. Update the app to edit it.`,
      );
    }
  }

  private conflictGate(ws: string, pack: string): void {
    if (this.conflicted(ws, pack)) throw new Refuse("conflicted", `${pack} is parked after a foreign conflict — resolve it first`);
  }

  private modeOf(ws: string, pack: string, baseRev?: number): ModeWire {
    const live = this.get(ws, pack);
    if (live) return { mode: "update", expected_rev: baseRev ?? live.revision };
    const tomb = this.tombstoneRevisionOf(ws, pack);
    if (tomb !== undefined) return { mode: "resurrect", expected_rev: tomb };
    return { mode: "create_absent" };
  }

  private buildItems(
    ws: string,
    items: Array<{ packId: string; value: PackValue }>,
  ): Array<{ item: EnvelopeItemWire; rec: PackRecord }> {
    return items.map(({ packId, value }) => {
      checkKeys(ws, packId);
      this.conflictGate(ws, packId);
      const v = checkPackValue(value);
      const mode = this.modeOf(ws, packId, v.baseRev);
      const rec: PackRecord = {
        wsId: ws,
        packId,
        canvasType: v.canvasType,
        title: v.title,
        updatedAt: v.updatedAt,
        saveSeq: v.saveSeq,
        content: v.content,
        revision: this.revisionOf(ws, packId) ?? this.tombstoneRevisionOf(ws, packId) ?? 0,
      };
      return {
        rec,
        item: {
          pack_id: packId,
          mode,
          content: v.contentText,
          meta_delta: { title: v.title, canvas_type: v.canvasType, updated_at: v.updatedAt },
          next_seq: v.saveSeq,
          lease: v.lease ?? null,
        },
      };
    });
  }

  private async send(t: Issued, run: () => Promise<EnvelopeOutcomeWire>, ok: "stored" | "deleted" | "moved"): Promise<WriteOutcome> {
    let out: EnvelopeOutcomeWire;
    try {
      out = await this.sent(t, run());
    } catch (e) {
      await this.unwind(t);
      return { status: "failed", detail: errorText(e) };
    }
    return this.settle(t, out, ok);
  }

  // ---- writes

  async putMany(ws: string, items: Array<{ packId: string; value: PackValue }>, _runId?: string | null): Promise<WriteOutcome> {
    let built: Array<{ item: EnvelopeItemWire; rec: PackRecord }>;
    try {
      checkKeys(ws);
      this.readOnlyGate(ws);
      built = this.buildItems(ws, items);
      this.requireBackend("pack_envelope");
    } catch (e) {
      if (e instanceof Refuse) return refused(e.refusal, e.detail);
      return refused("invalid-value", `batch could not be read: ${errorText(e)}`);
    }
    const t = this.issue(ws);
    for (const b of built) this.touchPack(t, b.rec.packId, b.rec);
    return this.send(t, () => this.backend!.envelope({ ws_id: ws, writer_version: 0, items: built.map((b) => b.item) }), "stored");
  }

  put(ws: string, packId: string, value: PackValue, runId?: string | null): Promise<WriteOutcome> {
    return this.putMany(ws, [{ packId, value }], runId);
  }

  /**
   * Commits one page as an agent's write: the commit carries the write's effect
   * (its slot and plan version) and the lease fence, so the core records the
   * effect with the revision and refuses a writer whose lease was lost. The
   * core answers "already_applied" when that effect is already there and
   * "superseded" when the slot holds a newer plan; the caller's read-back
   * decides what that means for the run.
   */
  async commitEffect(ws: string, packId: string, value: PackValue, effect: packs.EffectWire): Promise<EffectCommitOutcome> {
    let built: Array<{ item: EnvelopeItemWire; rec: PackRecord }>;
    try {
      checkKeys(ws, packId);
      this.readOnlyGate(ws);
      built = this.buildItems(ws, [{ packId, value }]);
      this.requireBackend("pack_commit");
    } catch (e) {
      if (e instanceof Refuse) return refused(e.refusal, e.detail) as EffectCommitOutcome;
      return refused("invalid-value", `effect write could not be read: ${errorText(e)}`) as EffectCommitOutcome;
    }
    const { item, rec } = built[0]!;
    const t = this.issue(ws);
    this.touchPack(t, packId, rec);
    let out: packs.CommitOutcomeWire;
    try {
      out = await this.sent(t, this.backend!.commit({
        ws_id: ws,
        pack_id: packId,
        writer_version: 0,
        mode: item.mode,
        next_seq: item.next_seq,
        content: item.content,
        effect,
        meta_delta: item.meta_delta,
        lease: item.lease,
      }));
    } catch (e) {
      await this.unwind(t);
      return { status: "failed", detail: errorText(e) };
    }
    switch (out.outcome) {
      case "applied":
        this.absorbSnapshots(t, [out.snapshot], []);
        return { status: "applied", revision: out.snapshot.revision };
      case "already_applied":
        this.absorbSnapshots(t, [out.snapshot], []);
        return { status: "already_applied", revision: out.committed_rev };
      case "superseded":
        await this.unwind(t);
        return { status: "superseded", currentRev: out.current_rev };
      default:
        return (await this.settle(t, { ...out, pack_id: packId } as EnvelopeOutcomeWire, "stored")) as EffectCommitOutcome;
    }
  }

  async delete(ws: string, pack: string): Promise<WriteOutcome> {
    let live: PackRecord | undefined;
    try {
      checkKeys(ws, pack);
      this.readOnlyGate(ws);
      this.conflictGate(ws, pack);
      this.requireBackend("pack_commit");
      live = this.get(ws, pack);
    } catch (e) {
      if (e instanceof Refuse) return refused(e.refusal, e.detail);
      return refused("invalid-value", `delete could not run: ${errorText(e)}`);
    }
    if (!live) return { status: "absent" };
    const t = this.issue(ws);
    const rev = live.revision;
    this.touchPack(t, pack, null, rev);
    let out;
    try {
      out = await this.sent(t, this.backend!.commit({
        ws_id: ws,
        pack_id: pack,
        writer_version: 0,
        mode: { mode: "tombstone", expected_rev: rev },
        next_seq: live.saveSeq,
      }));
    } catch (e) {
      await this.unwind(t);
      return { status: "failed", detail: errorText(e) };
    }
    if (out.outcome === "applied") return this.settle(t, { outcome: "applied", snapshots: [out.snapshot], records: [] }, "deleted");
    if (out.outcome === "conflict" || out.outcome === "refused") {
      return this.settle(t, { ...out, pack_id: pack } as EnvelopeOutcomeWire, "deleted");
    }
    await this.unwind(t);
    return refused("invalid-value", `invalid: ${out.outcome} on an unstamped seam write`);
  }

  async replaceWorkspace(ws: string, value: WorkspaceValue, pages: Array<{ packId: string; value: PackValue }>, _runId?: string | null): Promise<WriteOutcome> {
    let built: Array<{ item: EnvelopeItemWire; rec: PackRecord }>;
    let record: WorkspaceValue;
    try {
      checkKeys(ws);
      this.readOnlyGate(ws);
      record = checkWorkspaceValue(value);
      built = this.buildItems(ws, pages);
      this.requireBackend("pack_envelope");
    } catch (e) {
      if (e instanceof Refuse) return refused(e.refusal, e.detail);
      return refused("invalid-value", `workspace write could not be read: ${errorText(e)}`);
    }
    if (!this.records.has(ws)) {
      // Serialised against no record: make sure the core has none either.
      try {
        const data = await this.backend!.loadWorkspace(ws);
        if (data.meta) {
          const rec = workspaceFromRow(data.meta);
          this.records.set(ws, rec);
          return {
            status: "conflict",
            packId: null,
            currentRev: rec.revision,
            foreign: true,
            detail: `the workspace record already exists at revision ${rec.revision}; this write was serialized against no record — reload and retry`,
          };
        }
      } catch (e) {
        return { status: "failed", detail: errorText(e) };
      }
    }
    const keep = new Set(pages.map((p) => p.packId));
    const dropped = [...(this.packsByWs.get(ws)?.values() ?? [])].filter((p) => !keep.has(p.packId));
    for (const d of dropped) {
      if (this.conflicted(ws, d.packId)) return refused("conflicted", `${d.packId} is parked after a foreign conflict — resolve it first`);
    }
    const prevRecord = this.records.get(ws);
    const t = this.issue(ws);
    this.touchRecord(t, { ...record, wsId: ws, revision: prevRecord?.revision ?? 0 });
    for (const b of built) this.touchPack(t, b.rec.packId, b.rec);
    const tombItems: EnvelopeItemWire[] = dropped.map((d) => {
      this.touchPack(t, d.packId, null, d.revision);
      return { pack_id: d.packId, mode: { mode: "tombstone", expected_rev: d.revision }, content: null, meta_delta: {}, next_seq: record.saveSeq, lease: null };
    });
    return this.send(
      t,
      () =>
        this.backend!.envelope({
          ws_id: ws,
          writer_version: 0,
          record: { row: workspaceRowOf(ws, record), expected_rev: prevRecord ? prevRecord.revision : null },
          items: [...built.map((b) => b.item), ...tombItems],
        }),
      "stored",
    );
  }

  /**
   * One atomic write of what changed in a stored workspace: the record when
   * given, the given pages, and tombstones for the deleted ones. Pages not
   * named are left as they are.
   */
  async writeChanges(
    ws: string,
    value: WorkspaceValue | null,
    pages: Array<{ packId: string; value: PackValue }>,
    deleted: string[],
    deleteSeq: number,
  ): Promise<WriteOutcome> {
    let built: Array<{ item: EnvelopeItemWire; rec: PackRecord }>;
    let record: WorkspaceValue | null = null;
    try {
      checkKeys(ws);
      this.readOnlyGate(ws);
      if (value) record = checkWorkspaceValue(value);
      built = this.buildItems(ws, pages);
      for (const d of deleted) {
        checkKeys(ws, d);
        this.conflictGate(ws, d);
      }
      this.requireBackend("pack_envelope");
    } catch (e) {
      if (e instanceof Refuse) return refused(e.refusal, e.detail);
      return refused("invalid-value", `workspace write could not be read: ${errorText(e)}`);
    }
    const prevRecord = this.records.get(ws);
    if (!prevRecord) return refused("invalid-value", `workspace ${ws} has no record to write changes against`);
    const t = this.issue(ws);
    if (record) this.touchRecord(t, { ...record, wsId: ws, revision: prevRecord.revision });
    for (const b of built) this.touchPack(t, b.rec.packId, b.rec);
    const tombItems: EnvelopeItemWire[] = [];
    for (const d of deleted) {
      const live = this.get(ws, d);
      if (!live) continue;
      this.touchPack(t, d, null, live.revision);
      tombItems.push({ pack_id: d, mode: { mode: "tombstone", expected_rev: live.revision }, content: null, meta_delta: {}, next_seq: deleteSeq, lease: null });
    }
    return this.send(
      t,
      () =>
        this.backend!.envelope({
          ws_id: ws,
          writer_version: 0,
          ...(record ? { record: { row: workspaceRowOf(ws, record), expected_rev: prevRecord.revision } } : {}),
          items: [...built.map((b) => b.item), ...tombItems],
        }),
      "stored",
    );
  }

  async movePack(m: {
    fromWsId: string;
    fromPackId: string;
    toWsId: string;
    toPackId: string;
    saveSeq: number;
    body?: { title: string; canvasType: string; updatedAt: number; content: unknown };
    fromMeta?: WorkspaceValue;
    toMeta?: WorkspaceValue;
  }): Promise<WriteOutcome> {
    let src: PackRecord | undefined;
    let bodyText: string | undefined;
    try {
      checkKeys(m.fromWsId, m.fromPackId);
      checkKeys(m.toWsId, m.toPackId);
      if (m.fromWsId === m.toWsId && m.fromPackId === m.toPackId) {
        throw new Refuse("invalid-key", "a move must change the key — source and destination name the same (wsId, packId)");
      }
      this.readOnlyGate(m.fromWsId);
      this.readOnlyGate(m.toWsId);
      this.conflictGate(m.fromWsId, m.fromPackId);
      this.requireBackend("pack_move");
      src = this.get(m.fromWsId, m.fromPackId);
      if (!src) return { status: "absent" };
      if (this.get(m.toWsId, m.toPackId)) {
        throw new Refuse("destination-occupied", `${m.toWsId}/${m.toPackId} already holds a pack — re-mint the id rather than overwrite it`);
      }
      for (const [side, ws, meta] of [["source", m.fromWsId, m.fromMeta], ["destination", m.toWsId, m.toMeta]] as const) {
        if (!meta) continue;
        checkWorkspaceValue(meta);
        const cur = this.records.get(ws);
        if (cur && cur.saveSeq !== meta.saveSeq) {
          throw new Refuse(
            "invalid-value",
            `a move may not change the ${side} workspace's saveSeq FLOOR (stored ${cur.saveSeq}, arriving ${meta.saveSeq}) — a move covers one pack, and the floor claims coverage of every pack (clause C20)`,
          );
        }
      }
      if (m.body) {
        const c = checkJsonValue(m.body.content);
        if (!c.ok) throw new Refuse("invalid-value", c.detail);
        bodyText = JSON.stringify(c.value);
      }
    } catch (e) {
      if (e instanceof Refuse) return refused(e.refusal, e.detail);
      return refused("invalid-value", `move could not run: ${errorText(e)}`);
    }
    const from = this.issue(m.fromWsId);
    const to = this.issue(m.toWsId);
    this.touchPack(from, m.fromPackId, null, src.revision);
    const moved: PackRecord = {
      ...src,
      wsId: m.toWsId,
      packId: m.toPackId,
      ...(m.body ? { title: m.body.title, canvasType: m.body.canvasType, updatedAt: m.body.updatedAt, content: JSON.parse(bodyText!) } : {}),
    };
    this.touchPack(to, m.toPackId, moved);
    const rec = (ws: string, meta?: WorkspaceValue) =>
      meta ? { row: workspaceRowOf(ws, meta), expected_rev: this.records.get(ws)?.revision ?? null } : null;
    let out: EnvelopeOutcomeWire;
    try {
      out = await this.backend!.move({
        from_ws_id: m.fromWsId,
        from_pack_id: m.fromPackId,
        to_ws_id: m.toWsId,
        to_pack_id: m.toPackId,
        save_seq: m.saveSeq,
        expected_rev: src.revision,
        body: m.body ? { title: m.body.title, canvas_type: m.body.canvasType, updated_at: m.body.updatedAt, content: bodyText! } : null,
        from_meta: rec(m.fromWsId, m.fromMeta),
        to_meta: rec(m.toWsId, m.toMeta),
      });
    } catch (e) {
      await this.unwind(from);
      await this.unwind(to);
      return { status: "failed", detail: errorText(e) };
    }
    if (out.outcome === "applied") {
      const forFrom = out.snapshots.filter((s) => s.ws_id === m.fromWsId && s.pack_id === m.fromPackId);
      const forTo = out.snapshots.filter((s) => !(s.ws_id === m.fromWsId && s.pack_id === m.fromPackId));
      this.absorbSnapshots(from, forFrom, out.records.filter((r) => r.ws_id === m.fromWsId));
      this.absorbSnapshots(to, forTo, out.records.filter((r) => r.ws_id === m.toWsId));
      return { status: "moved" };
    }
    await this.unwind(to);
    return this.settle(from, out, "moved");
  }

  async deleteWorkspace(ws: string): Promise<WriteOutcome> {
    let rec: WorkspaceRecord | undefined;
    try {
      checkKeys(ws);
      this.readOnlyGate(ws);
      this.requireBackend("pack_delete_workspace");
      rec = this.records.get(ws);
    } catch (e) {
      if (e instanceof Refuse) return refused(e.refusal, e.detail);
      return refused("invalid-value", `workspace delete could not run: ${errorText(e)}`);
    }
    const t = this.issue(ws);
    this.touchRecord(t, null);
    for (const p of [...(this.packsByWs.get(ws)?.values() ?? [])]) this.touchPack(t, p.packId, null, p.revision);
    let out: EnvelopeOutcomeWire;
    try {
      out = await this.backend!.deleteWorkspace({ ws_id: ws, expected_rev: rec?.revision ?? 0, next_seq: (rec?.saveSeq ?? 0) + 1 });
    } catch (e) {
      await this.unwind(t);
      return { status: "failed", detail: errorText(e) };
    }
    if (out.outcome === "refused" && out.reason === "missing") {
      this.absorbSnapshots(t, [], []);
      this.records.delete(ws);
      return { status: "absent" };
    }
    const r = await this.settle(t, out, "deleted");
    if (r.status === "deleted") this.records.delete(ws);
    return r;
  }

  // ---- probes and echoes

  async probeDurable(ws: string, pack: string): Promise<DurableProbe> {
    try {
      const b = this.requireBackend("packs_probe_row");
      const r = await b.probeRow(ws, pack);
      return r ? { durable: "present", updatedAt: r[0] } : { durable: "absent" };
    } catch (e) {
      return { durable: "error", detail: errorText(e) };
    }
  }

  /** A row written by another part of this program. */
  reflectDurable(ws: string, pack: string, row: PackRowWire | PackSnapshotWire): "landed" | "noop" | "refused" {
    const k = key(ws, pack);
    const seen = this.durable.get(k);
    const tomb = this.tombstoneRevisionOf(ws, pack);
    const known = Math.max(seen?.rev ?? -1, this.revisionOf(ws, pack) ?? -1, tomb ?? -1);
    if (row.revision < known) {
      log.warn(`reflectDurable REFUSED-STALE ws=${ws} pack=${pack} arriving=${row.revision} seen=${known}`);
      return "refused";
    }
    const hash = contentHashOfText(row.content);
    if (seen && row.revision === seen.rev) {
      if (seen.hash !== hash) {
        log.error(`reflectDurable ws=${ws} pack=${pack} REFUSED-BYTES-DISAGREE at revision ${row.revision}: two contents at one revision; fail closed`);
        return "refused";
      }
      return "noop";
    }
    if (row.deleted) {
      this.setTomb(ws, pack, row.revision);
      this.durable.set(k, { rev: row.revision, hash });
      return "landed";
    }
    try {
      this.setPack(packFromRow(row));
    } catch {
      return "refused";
    }
    this.durable.set(k, { rev: row.revision, hash });
    return "landed";
  }

  /** Whether the core holds exactly that content at that revision. */
  async verifyApplied(ws: string, pack: string, content: unknown, revision: number): Promise<boolean> {
    if (!this.backend) return false;
    try {
      const data = await this.backend.loadWorkspace(ws);
      const row = data.packs.find((r) => r.pack_id === pack && !r.deleted);
      return !!row && row.revision === revision && contentHashOfText(row.content) === contentHashOfText(JSON.stringify(content));
    } catch {
      return false;
    }
  }
}
