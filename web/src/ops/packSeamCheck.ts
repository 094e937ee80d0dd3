// The page store's self-test through the packs commands: on a throw-away
// workspace it writes a record and two pages, reads them back field by field,
// checks the store's durability settings, per-page writes, a move, deletes
// and the workspace delete, and always removes its workspace at the end.

import * as packs from "../commands/packs";
import { errorText } from "../core/shell";
import { commandBackend, type PackValue, type WorkspaceValue } from "../store/pageRecords";
import { PageStore } from "../store/pageStore";

export interface SeamCheck {
  name: string;
  ok: boolean;
  detail: string;
}

export interface SeamReport {
  checks: SeamCheck[];
  failed: number;
  timings: Record<string, number[]>;
  commits: { before: number; after: number };
}

const PRAGMA_KEYS = ["journal_mode", "synchronous", "fullfsync", "checkpoint_fullfsync", "wal_autocheckpoint", "auto_vacuum", "journal_size_limit"];

function page(title: string, text: string, seq: number, at: number): PackValue {
  return {
    canvasType: "doc",
    title,
    updatedAt: at,
    saveSeq: seq,
    content: { type: "doc", content: [{ type: "paragraph", content: [{ type: "text", text }] }] },
  };
}

async function pragmaMap(): Promise<Record<string, string>> {
  const raw = (await packs.packsPragmas()) as unknown;
  const out: Record<string, string> = {};
  if (Array.isArray(raw)) for (const p of raw) if (Array.isArray(p) && p.length === 2) out[String(p[0])] = String(p[1]);
  return out;
}

function pragmaCheck(p: Record<string, string>): { ok: boolean; detail: string } {
  const missing = PRAGMA_KEYS.filter((k) => !(k in p));
  const ok = missing.length === 0 && p.journal_mode?.toLowerCase() === "wal" && p.journal_size_limit === "4194304";
  return { ok, detail: missing.length ? `missing ${missing.join(", ")}` : PRAGMA_KEYS.map((k) => `${k}=${p[k]}`).join(" ") };
}

export async function runPackSeamCheck(replicates = 5): Promise<SeamReport> {
  const reps = Math.max(1, Math.min(50, Math.floor(Number.isFinite(replicates) ? replicates : 5)));
  const checks: SeamCheck[] = [];
  const timings: Record<string, number[]> = { hydrate: [], roundTrip: [] };
  const check = (name: string, ok: boolean, detail = "") => checks.push({ name, ok, detail });
  const ws = `seam-check-${Date.now().toString(36)}`;
  const at = Date.now();
  const before = await packs.packsCommitCount().catch(() => -1);
  const store = new PageStore(commandBackend, "desktop");
  try {
    const t0 = performance.now();
    await store.hydrate();
    timings.hydrate.push(performance.now() - t0);
    check("hydration", true, `${Math.round(timings.hydrate[0])} ms`);

    const record: WorkspaceValue = {
      title: "Seam check",
      canvasType: "doc",
      itemOrder: ["a", "b"],
      contextFiles: [],
      files: [],
      saveSeq: 1,
      savedAt: at,
      updatedAt: at,
      schemaVersion: 1,
      currentPackId: "a",
    };
    const pages = [
      { packId: "a", value: page("Alpha", "first", 1, at) },
      { packId: "b", value: page("Beta", "second", 1, at) },
    ];
    const w = await store.replaceWorkspace(ws, record, pages);
    check("record and rows written", w.status === "stored", JSON.stringify(w));
    for (let i = 0; i < reps; i++) {
      const t = performance.now();
      await packs.packsLoadWorkspace(ws);
      timings.roundTrip.push(performance.now() - t);
    }
    const loaded = await packs.packsLoadWorkspace(ws);
    const meta = loaded.meta;
    const metaOk = !!meta && meta.title === "Seam check" && meta.current_pack_id === "a" && meta.save_seq === 1 && JSON.parse(meta.item_order).join() === "a,b";
    check("record round trip", metaOk, meta ? `title=${meta.title} seq=${meta.save_seq} order=${meta.item_order}` : "no record");
    const byId = new Map(loaded.packs.map((r) => [r.pack_id, r]));
    const rowsOk = pages.every((p) => {
      const r = byId.get(p.packId);
      return !!r && r.title === p.value.title && r.canvas_type === "doc" && r.updated_at === at && JSON.stringify(JSON.parse(r.content)) === JSON.stringify(p.value.content);
    });
    check("rows round trip", rowsOk, `${loaded.packs.length} rows`);

    const all = await packs.packsLoadWorkspaces();
    const rows = await packs.packsLoadAll();
    check("list readers", all.some((r) => r.ws_id === ws) && rows.filter((r) => r.ws_id === ws && !r.deleted).length === 2, "");

    const p1 = pragmaCheck(await pragmaMap());
    check("durability settings", p1.ok, p1.detail);

    const put = await store.put(ws, "a", { ...page("Alpha", "edited", 2, at + 1), baseRev: store.revisionOf(ws, "a") });
    const afterPut = await packs.packsLoadWorkspace(ws);
    check("page write leaves the save floor", put.status === "stored" && afterPut.meta?.save_seq === 1, `${put.status} seq=${afterPut.meta?.save_seq}`);

    const mv = await store.movePack({ fromWsId: ws, fromPackId: "b", toWsId: ws, toPackId: "c", saveSeq: 1 });
    const afterMove = await packs.packsLoadWorkspace(ws);
    const live = afterMove.packs.filter((r) => !r.deleted).map((r) => r.pack_id).sort();
    check("move relabels one row", mv.status === "moved" && live.join() === "a,c" && afterMove.meta?.save_seq === 1, `${mv.status} live=${live.join()}`);

    const d1 = await store.delete(ws, "c");
    const d2 = await store.delete(ws, "c");
    check("delete then absent", d1.status === "deleted" && d2.status === "absent", `${d1.status} then ${d2.status}`);

    for (let i = 0; i < 8; i++) await store.put(ws, "a", { ...page("Alpha", `commit ${i}`, 3 + i, at + 2 + i), baseRev: store.revisionOf(ws, "a") });
    const p2 = pragmaCheck(await pragmaMap());
    check("settings hold after eight commits", p2.ok, p2.detail);

    const del = await store.deleteWorkspace(ws);
    const gone = await packs.packsLoadWorkspace(ws);
    check("workspace delete leaves nothing", del.status === "deleted" && !gone.meta && gone.packs.filter((r) => !r.deleted).length === 0, del.status);
  } catch (e) {
    check("seam check ran", false, errorText(e));
  } finally {
    if (store.workspace(ws)) await store.deleteWorkspace(ws).catch(() => undefined);
  }
  const after = await packs.packsCommitCount().catch(() => -1);
  check("commit counter moved", after > before, `${before} → ${after}`);
  return { checks, failed: checks.filter((c) => !c.ok).length, timings, commits: { before, after } };
}
