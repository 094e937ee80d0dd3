// An in-memory packs store with the core's revision rules, for Vitest. The
// end-to-end tests use the real core; this fake only lets the page store's own
// logic (mirror, unwind, conflicts) be driven case by case.

import type {
  EnvelopeItemWire,
  EnvelopeOutcomeWire,
  PackRowWire,
  PackSnapshotWire,
  WorkspaceRowWire,
} from "../commands/packs";
import type { PacksBackend } from "../store/pageRecords";

interface Row {
  ws: string;
  pack: string;
  revision: number;
  deleted: boolean;
  content: string;
  title: string;
  canvas_type: string;
  updated_at: number;
  save_seq: number;
}

export class FakePacks {
  rows = new Map<string, Row>();
  records = new Map<string, WorkspaceRowWire & { revision: number }>();
  calls: string[] = [];
  /** Makes the next call of that name fail with the text. */
  failNext = new Map<string, string>();
  /** Every envelope request, in order. */
  envelopes: Array<Parameters<PacksBackend["envelope"]>[0]> = [];
  /** While set, envelopes wait for it (a write on the wire). */
  hold: Promise<void> | null = null;

  private k(ws: string, pack: string) {
    return `${ws}/${pack}`;
  }

  snapshot(r: Row): PackSnapshotWire {
    return {
      ws_id: r.ws,
      pack_id: r.pack,
      revision: r.revision,
      deleted: r.deleted,
      content: r.content,
      title: r.title,
      canvas_type: r.canvas_type,
      updated_at: r.updated_at,
      save_seq: r.save_seq,
      last_effect_id: null,
      schema_version: 0,
      min_reader_version: 0,
    };
  }

  /** A write by another program (a foreign writer). */
  foreignWrite(ws: string, pack: string, content: unknown): void {
    const r = this.rows.get(this.k(ws, pack))!;
    r.revision += 1;
    r.content = JSON.stringify(content);
  }

  private applyItem(ws: string, it: EnvelopeItemWire, staged: Map<string, Row>): EnvelopeOutcomeWire | Row {
    const k = this.k(ws, it.pack_id);
    const cur = staged.get(k) ?? this.rows.get(k);
    const m = it.mode;
    const conflict = (rev: number): EnvelopeOutcomeWire => ({
      outcome: "conflict",
      pack_id: it.pack_id,
      current_rev: rev,
      snapshot: cur ? this.snapshot(cur) : null,
    });
    if (m.mode === "create_absent" && cur) return conflict(cur.revision);
    if (m.mode === "update" && (!cur || cur.deleted || cur.revision !== m.expected_rev)) return conflict(cur?.revision ?? 0);
    if (m.mode === "resurrect" && (!cur || !cur.deleted || cur.revision !== m.expected_rev)) return conflict(cur?.revision ?? 0);
    if (m.mode === "tombstone" && (!cur || cur.deleted || cur.revision !== m.expected_rev)) return conflict(cur?.revision ?? 0);
    const next: Row = {
      ws,
      pack: it.pack_id,
      revision: (cur?.revision ?? 0) + 1,
      deleted: m.mode === "tombstone",
      content: it.content ?? cur?.content ?? "null",
      title: it.meta_delta.title ?? cur?.title ?? "",
      canvas_type: it.meta_delta.canvas_type ?? cur?.canvas_type ?? "doc",
      updated_at: it.meta_delta.updated_at ?? cur?.updated_at ?? 0,
      save_seq: Math.max(cur?.save_seq ?? 0, it.next_seq),
    };
    return next;
  }

  backend(): PacksBackend {
    const self = this;
    const gate = (name: string) => {
      self.calls.push(name);
      const f = self.failNext.get(name);
      if (f !== undefined) {
        self.failNext.delete(name);
        throw f;
      }
    };
    return {
      async envelope(req) {
        gate("pack_envelope");
        self.envelopes.push(req);
        if (self.hold) await self.hold;
        const staged = new Map<string, Row>();
        let recordOut: Array<{ ws_id: string; revision: number }> = [];
        if (req.record) {
          const cur = self.records.get(req.ws_id);
          if (cur && req.record.expected_rev === null) return { outcome: "refused", pack_id: null, reason: "already_exists", snapshot: null };
          if (!cur && req.record.expected_rev !== null) return { outcome: "refused", pack_id: null, reason: "missing", snapshot: null };
          if (cur && cur.revision !== req.record.expected_rev) return { outcome: "conflict", pack_id: null, current_rev: cur.revision, snapshot: null };
          recordOut = [{ ws_id: req.ws_id, revision: (cur?.revision ?? 0) + 1 }];
        }
        const snaps: PackSnapshotWire[] = [];
        for (const it of req.items) {
          const r = self.applyItem(req.ws_id, it, staged);
          if ("outcome" in r) return r;
          staged.set(self.k(req.ws_id, it.pack_id), r);
          snaps.push(self.snapshot(r));
        }
        for (const [k, r] of staged) self.rows.set(k, r);
        if (req.record) self.records.set(req.ws_id, { ...req.record.row, revision: recordOut[0].revision });
        return { outcome: "applied", snapshots: snaps, records: recordOut };
      },
      async commit(req) {
        gate("pack_commit");
        const r = self.applyItem(req.ws_id, { pack_id: req.pack_id, mode: req.mode, content: req.content ?? null, meta_delta: {}, next_seq: req.next_seq, lease: null }, new Map());
        if ("outcome" in r) {
          if (r.outcome === "conflict") return { outcome: "conflict", current_rev: r.current_rev, snapshot: r.snapshot };
          return { outcome: "refused", reason: (r as { reason: string }).reason, snapshot: null };
        }
        self.rows.set(self.k(req.ws_id, req.pack_id), r);
        return { outcome: "applied", snapshot: self.snapshot(r), generation: r.revision };
      },
      async move(req) {
        gate("pack_move");
        const src = self.rows.get(self.k(req.from_ws_id, req.from_pack_id));
        if (!src || src.deleted || src.revision !== req.expected_rev) {
          return { outcome: "conflict", pack_id: req.from_pack_id, current_rev: src?.revision ?? 0, snapshot: src ? self.snapshot(src) : null };
        }
        const gone: Row = { ...src, deleted: true, revision: src.revision + 1 };
        const moved: Row = {
          ...src,
          ws: req.to_ws_id,
          pack: req.to_pack_id,
          revision: 1,
          ...(req.body ? { title: req.body.title, canvas_type: req.body.canvas_type, updated_at: req.body.updated_at, content: req.body.content } : {}),
          save_seq: req.save_seq,
        };
        self.rows.set(self.k(req.from_ws_id, req.from_pack_id), gone);
        self.rows.set(self.k(req.to_ws_id, req.to_pack_id), moved);
        return { outcome: "applied", snapshots: [self.snapshot(gone), self.snapshot(moved)], records: [] };
      },
      async deleteWorkspace(req) {
        gate("pack_delete_workspace");
        const cur = self.records.get(req.ws_id);
        if (!cur) return { outcome: "refused", pack_id: null, reason: "missing", snapshot: null };
        if (cur.revision !== req.expected_rev) return { outcome: "conflict", pack_id: null, current_rev: cur.revision, snapshot: null };
        const snaps: PackSnapshotWire[] = [];
        for (const r of self.rows.values()) {
          if (r.ws !== req.ws_id || r.deleted) continue;
          r.deleted = true;
          r.revision += 1;
          snaps.push(self.snapshot(r));
        }
        self.records.delete(req.ws_id);
        return { outcome: "applied", snapshots: snaps, records: [{ ws_id: req.ws_id, revision: cur.revision }] };
      },
      async routeActive() {
        gate("packs_route_active");
        return true;
      },
      async loadWorkspaces() {
        gate("packs_load_workspaces");
        return [...self.records.values()];
      },
      async loadAll() {
        gate("packs_load_all");
        return [...self.rows.values()].map(toWire);
      },
      async loadWorkspace(wsId) {
        gate("packs_load_workspace");
        return { meta: self.records.get(wsId) ?? null, packs: [...self.rows.values()].filter((r) => r.ws === wsId).map(toWire) };
      },
      async probeRow(wsId, packId) {
        gate("packs_probe_row");
        const r = self.rows.get(self.k(wsId, packId));
        return r && !r.deleted ? [r.updated_at, r.save_seq] : null;
      },
    };
  }
}

function toWire(r: Row): PackRowWire {
  return {
    ws_id: r.ws,
    pack_id: r.pack,
    canvas_type: r.canvas_type,
    title: r.title,
    updated_at: r.updated_at,
    save_seq: r.save_seq,
    content: r.content,
    revision: r.revision,
    deleted: r.deleted ? 1 : 0,
  };
}

/** An in-memory intent journal with byte sizes, like the core's files. */
export class FakeJournal {
  files = new Map<string, string>();
  failAppend = false;
  /** While set, appends wait for it (an append on the wire). */
  hold: Promise<void> | null = null;
  /** Media blobs by hash (base64 of the bytes), and how often each was written. */
  blobs = new Map<string, string>();
  blobWrites = new Map<string, number>();
  failMedia = false;
  size(ws: string) {
    return new TextEncoder().encode(this.files.get(ws) ?? "").length;
  }
  backend() {
    const self = this;
    return {
      async append(ws: string, entry: string) {
        if (self.hold) await self.hold;
        if (self.failAppend) throw "disk full";
        self.files.set(ws, (self.files.get(ws) ?? "") + entry + "\n");
        return self.size(ws);
      },
      async read(ws: string) {
        return self.files.get(ws) ?? "";
      },
      async clear(ws: string) {
        self.files.delete(ws);
        return null;
      },
      async rewrite(ws: string, content: string, expectedSize: number) {
        if (self.size(ws) !== expectedSize) return { conflict: true, size: self.size(ws) };
        self.files.set(ws, content);
        return { conflict: false, size: self.size(ws) };
      },
      async clearIfUnchanged(ws: string, expectedSize: number) {
        if (self.size(ws) !== expectedSize) return { conflict: true, size: self.size(ws) };
        self.files.delete(ws);
        return { conflict: false };
      },
      async writeMedia(hash: string, bytesBase64: string) {
        if (self.failMedia) throw "disk full";
        self.blobs.set(hash, bytesBase64);
        self.blobWrites.set(hash, (self.blobWrites.get(hash) ?? 0) + 1);
        return true;
      },
      async readMedia(hash: string) {
        const b = self.blobs.get(hash);
        if (b === undefined) throw `no media blob ${hash}`;
        return b;
      },
    };
  }
  /** The core's intent-journal commands over this journal, for a fake shell. */
  commands(): Record<string, (a: Record<string, unknown>) => unknown> {
    const j = this.backend();
    return {
      intent_journal_read: (a) => j.read(a.workspaceId as string),
      intent_journal_append: (a) => j.append(a.workspaceId as string, a.entry as string),
      intent_journal_clear: (a) => j.clear(a.workspaceId as string),
      intent_journal_rewrite: (a) => j.rewrite(a.workspaceId as string, a.content as string, a.expectedSize as number),
      intent_journal_clear_if_unchanged: (a) => j.clearIfUnchanged(a.workspaceId as string, a.expectedSize as number),
    };
  }
}

/**
 * A fresh page model over a fake packs store: index, open workspace and save
 * lanes reset, the shared page store replaced. Answers the fake.
 */
export async function freshModelOverFakePacks(): Promise<FakePacks> {
  const [{ PageStore }, { _resetPageStoreForTests }, { _resetIndexForTests }, { startWorkspaceSession }, { saveDoc }] = await Promise.all([
    import("../store/pageStore"),
    import("../store/sharedPageStore.test-support"),
    import("../store/workspaceIndex.test-support"),
    import("../store/workspaceStore"),
    import("../store/saving"),
  ]);
  localStorage.clear();
  _resetIndexForTests();
  startWorkspaceSession({ saveAfterReplay: saveDoc });
  const core = new FakePacks();
  const store = new PageStore(core.backend(), "desktop");
  await store.hydrate();
  _resetPageStoreForTests(store);
  return core;
}
