// The landing adapter of a document page: the write goes through the packs
// store's effect-stamped commit carrying the lease fence, and the read-back
// asks the store's index of effects for the slot. Without the packs route the
// read-back reads the effect stamps of the mounted page instead.

import { packEffectLookup } from "../commands/packs";
import type { EffectCommitOutcome, PackRecord } from "../store/pageRecords";
import type { PageStore } from "../store/pageStore";
import { planVersionNumber } from "./identity";
import type { Grant } from "./admission";
import type { Inspection, LandingAdapter, UpsertAnswer } from "./landing";
import { effectOf } from "./stamping";
import type { Block, EffectStamp } from "./stamping";

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

/** Builds a document's next body from the write's stored content and the body as it stands. */
export type ContentBuilder = (write: unknown, body: unknown, stamp: EffectStamp) => unknown;

/** The write's content is the page's new content. */
export const replaceContent: ContentBuilder = (write) => write;

export interface DocumentAdapterOptions {
  store: PageStore;
  wsId: string;
  packId: string;
  build?: ContentBuilder;
  /** The revision the write was planned against; the page's current one when absent. */
  baseRevision?: number | null;
  now?: () => number;
  /** Recovery never writes: an upsert throws. */
  readOnly?: boolean;
  /** Confirms the index the read-back used is durable (saves the workspace off the packs route). */
  flush?: () => Promise<boolean>;
  /** Shows a landed body in the open workspace. */
  afterWrite?: (pageId: string, body: unknown) => void;
  /** The page as the open workspace has it, for a page the store has not seen yet (a creation). */
  fresh?: () => PackRecord | undefined;
  /** "pack-create" for the adapter that lands a page creation. */
  kind?: string;
  /** The lease fence of a write that carries no grant (a page the run holds outside a ticket). */
  lease?: () => { run_id: string; fencing_token: number } | null;
}

/** Commits a write meeting this window's own saves of the page gets, before its conflict counts. */
const OWN_CONFLICT_ROUNDS = 3;

/** A stored page value: the page with its body under `content`. */
type PageValue = { content?: unknown; canvasType?: string; title?: string } & Record<string, unknown>;
const pageValueOf = (r: PackRecord): PageValue => (r.content && typeof r.content === "object" ? (r.content as PageValue) : {});

/** The effect stamps found in a document page's block list (null: no block list). */
function stampsOf(content: unknown): EffectStamp[] | null {
  const blocks = (content as { content?: unknown } | null)?.content;
  if (!Array.isArray(blocks)) return null;
  const out: EffectStamp[] = [];
  for (const b of blocks) {
    const e = b && typeof b === "object" ? effectOf(b as Block) : null;
    if (e) out.push(e);
  }
  return out;
}

/** Whether a document body already holds the blocks of this effect. */
export function holdsEffect(body: unknown, stamp: EffectStamp): boolean {
  return !!stampsOf(body)?.some((s) => s.o === stamp.o && s.p === stamp.p && s.k === stamp.k);
}

/** The read-back off the packs route: the effect stamps of the page as it is mounted. */
export function inspectStamps(
  page: { canvasType?: string; content?: unknown; revision: number | null } | undefined,
  packId: string,
  slot: { ownerRunId: string; opId: string; effectKey: string | null },
): Inspection {
  if (!page) return { kind: "unavailable", error: `${packId} is not loaded` };
  if ((page.canvasType ?? "doc") !== "doc") return { kind: "unavailable", error: `${packId} is not a document` };
  const value = page.content && typeof page.content === "object" ? (page.content as PageValue) : {};
  const stamps = stampsOf(value.content);
  if (stamps === null) return { kind: "unavailable", error: `${packId} has no block list` };
  const slotStamps = stamps.filter((s) => s.o === slot.ownerRunId && s.p === slot.opId);
  if (slotStamps.length === 0) return { kind: "absent" };
  const exact = slotStamps.find((s) => s.k === slot.effectKey);
  if (exact) return { kind: "present_exact", effectKey: exact.k, planVersion: exact.v, targetRevision: page.revision };
  const top = slotStamps.reduce((a, b) => ((planVersionNumber(b.v) ?? -1) > (planVersionNumber(a.v) ?? -1) ? b : a));
  return { kind: "present_other", effectKey: top.k, planVersion: top.v, targetRevision: page.revision };
}

export function documentAdapter(o: DocumentAdapterOptions): LandingAdapter {
  const packsRoute = o.store.backend !== null;
  return {
    kind: o.kind ?? "doc-write",
    page: { wsId: o.wsId, pageId: o.packId, kind: o.kind === "pack-create" ? "create" : "edit" },
    async upsert(stamp, content, grant?: Grant): Promise<UpsertAnswer> {
      if (o.readOnly) throw new Error("recovery never dispatches");
      const version = planVersionNumber(stamp.v);
      if (version === null) return { ok: false, klass: "terminal", error: `plan version ${stamp.v} has no number` };
      if (!(o.store.get(o.wsId, o.packId) ?? o.fresh?.())) return { ok: false, klass: "terminal", error: `target_missing: ${o.packId} is not in the mounted workspace` };
      const lease = grant ? grant.consume() : (o.lease?.() ?? null);
      let out: EffectCommitOutcome;
      let body: unknown;
      for (let round = 1; ; round++) {
        const page = o.store.get(o.wsId, o.packId) ?? o.fresh?.();
        if (!page) return { ok: false, klass: "terminal", error: `target_missing: ${o.packId} is not in the mounted workspace` };
        const value = pageValueOf(page);
        body = (o.build ?? replaceContent)(content, value.content, stamp);
        out = await o.store.commitEffect(
          o.wsId,
          o.packId,
          {
            canvasType: page.canvasType,
            title: page.title,
            updatedAt: (o.now ?? Date.now)(),
            // The store numbers an agent's commit one past the page's stored save.
            saveSeq: 0,
            baseRev: o.baseRevision ?? page.revision,
            lease,
            content: { ...value, content: body },
          },
          { owner_run_id: stamp.o, op_id: stamp.p, plan_version: version },
        );
        // A write planned against no revision that meets this window's own
        // save (the open workspace saves the same page) is built again on the
        // row that save left; a foreign writer or a pinned base stays a conflict.
        if (out.status === "conflict" && !out.foreign && o.baseRevision == null && round < OWN_CONFLICT_ROUNDS) continue;
        break;
      }
      switch (out.status) {
        case "applied":
        case "already_applied":
          o.afterWrite?.(o.packId, body);
          return { ok: true, targetRevision: out.revision };
        case "superseded":
          // The read-back finds the newer plan in the slot and marks the node superseded.
          return { ok: false, klass: "may_have_committed", error: `superseded: the slot holds a newer plan (revision ${out.currentRev})` };
        case "conflict":
          return { ok: false, klass: "conflict", error: out.detail, observedRevision: out.currentRev };
        case "refused":
          return { ok: false, klass: "terminal", error: out.detail };
        case "failed":
          return { ok: false, klass: "may_have_committed", error: out.detail };
      }
    },
    async inspect(slot): Promise<Inspection> {
      if (packsRoute) {
        let rows;
        try {
          rows = await packEffectLookup(o.wsId, o.packId, slot.ownerRunId, slot.opId);
        } catch (e) {
          return { kind: "unavailable", error: `pack_effect_lookup threw: ${errorText(e)}` };
        }
        if (rows.length === 0) return { kind: "absent" };
        const exact = rows.find((r) => r.effect_id === slot.effectKey && !r.superseded);
        if (exact) {
          return { kind: "present_exact", effectKey: exact.effect_id, planVersion: `v${exact.plan_version}`, targetRevision: exact.revision };
        }
        const top = rows.reduce((a, b) => (b.plan_version > a.plan_version ? b : a));
        return { kind: "present_other", effectKey: top.effect_id, planVersion: `v${top.plan_version}`, targetRevision: top.revision };
      }
      return inspectStamps(o.store.get(o.wsId, o.packId), o.packId, slot);
    },
    async durable() {
      if (packsRoute) return { durable: true };
      if (!o.flush) return { durable: false, reason: "the page's save is not flushed" };
      return (await o.flush()) ? { durable: true } : { durable: false };
    },
  };
}
