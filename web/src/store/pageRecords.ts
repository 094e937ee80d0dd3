// What the page store keeps and how it checks it: the records as the page sees
// them, their conversion from and to the core's wire rows, and the checks every
// write passes before it may touch the mirror. Kept apart from the client so the
// shapes can be read (and reused by the page's callers) without its write path.

import * as packs from "../commands/packs";
import type { PackRowWire, PackSnapshotWire, WorkspaceRowWire } from "../commands/packs";
import { errorText } from "../core/shell";
import { checkJsonValue, deepFreeze } from "./json";

export const NEWEST_CONTENT_SCHEMA = 6;

export interface PackRecord {
  wsId: string;
  packId: string;
  canvasType: string;
  title: string;
  updatedAt: number;
  saveSeq: number;
  baseRev?: number;
  content: unknown;
  revision: number;
}

export interface WorkspaceRecord {
  wsId: string;
  title: string;
  canvasType: string;
  itemOrder: string[];
  contextFiles: unknown;
  files: unknown;
  trail?: unknown;
  saveSeq: number;
  savedAt: number;
  updatedAt: number;
  schemaVersion: number;
  currentPackId: string;
  revision: number;
}

export interface PackValue {
  canvasType: string;
  title: string;
  updatedAt: number;
  saveSeq: number;
  baseRev?: number;
  lease?: { run_id: string; fencing_token: number } | null;
  content: unknown;
}

export type WorkspaceValue = Omit<WorkspaceRecord, "wsId" | "revision">;

export type Refusal = "invalid-key" | "invalid-value" | "read-only" | "no-envelope" | "conflicted" | "destination-occupied";

export type WriteOutcome =
  | { status: "stored" | "deleted" | "moved" | "absent" }
  | { status: "refused"; refusal: Refusal; detail: string }
  | { status: "failed"; detail: string }
  | { status: "conflict"; packId: string | null; currentRev: number; foreign: boolean; detail: string };

/** How an effect-stamped commit of one page ended. */
export type EffectCommitOutcome =
  | { status: "applied" | "already_applied"; revision: number }
  | { status: "superseded"; currentRev: number }
  | Extract<WriteOutcome, { status: "refused" | "failed" | "conflict" }>;

export type DurableProbe = { durable: "present"; updatedAt: number } | { durable: "absent" } | { durable: "error"; detail: string };

/** The core's side, as this client uses it (the commands; tests give a fake). */
export interface PacksBackend {
  envelope: typeof packs.packEnvelope;
  commit: typeof packs.packCommit;
  move: typeof packs.packMove;
  deleteWorkspace: typeof packs.packDeleteWorkspace;
  routeActive: typeof packs.packsRouteActive;
  loadWorkspaces: typeof packs.packsLoadWorkspaces;
  loadAll: typeof packs.packsLoadAll;
  loadWorkspace: typeof packs.packsLoadWorkspace;
  probeRow: typeof packs.packsProbeRow;
}

export const commandBackend: PacksBackend = {
  envelope: packs.packEnvelope,
  commit: packs.packCommit,
  move: packs.packMove,
  deleteWorkspace: packs.packDeleteWorkspace,
  routeActive: packs.packsRouteActive,
  loadWorkspaces: packs.packsLoadWorkspaces,
  loadAll: packs.packsLoadAll,
  loadWorkspace: packs.packsLoadWorkspace,
  probeRow: packs.packsProbeRow,
};
export const key = (ws: string, pack: string) => `${ws}\u0000${pack}`;
export const recordKey = (ws: string) => `${ws}\u0000`;

export function refused(refusal: Refusal, detail: string): WriteOutcome {
  return { status: "refused", refusal, detail };
}

export class Refuse extends Error {
  constructor(
    readonly refusal: Refusal,
    readonly detail: string,
  ) {
    super(detail);
  }
}

// ---- wire rows

function parseJsonText(text: string, what: string): unknown {
  try {
    return JSON.parse(text);
  } catch (e) {
    throw new Error(`${what} is not JSON: ${errorText(e)}`);
  }
}

export function packFromRow(r: PackRowWire | PackSnapshotWire): PackRecord {
  const content = parseJsonText(r.content, "content");
  const checked = checkJsonValue(content);
  if (!checked.ok) throw new Error(checked.detail);
  return {
    wsId: r.ws_id,
    packId: r.pack_id,
    canvasType: r.canvas_type,
    title: r.title,
    updatedAt: r.updated_at,
    saveSeq: r.save_seq,
    content: checked.value,
    revision: r.revision,
  };
}

export function workspaceFromRow(r: WorkspaceRowWire): WorkspaceRecord {
  const order = parseJsonText(r.item_order, "item_order");
  if (!Array.isArray(order) || !order.every((x) => typeof x === "string")) throw new Error("item_order is not a list of texts");
  return deepFreeze({
    wsId: r.ws_id,
    title: r.title,
    canvasType: r.canvas_type,
    itemOrder: order as string[],
    contextFiles: parseJsonText(r.context_files, "context_files"),
    files: parseJsonText(r.files, "files"),
    ...(r.trail ? { trail: parseJsonText(r.trail, "trail") } : {}),
    saveSeq: r.save_seq,
    savedAt: r.saved_at,
    updatedAt: r.updated_at,
    schemaVersion: r.schema_version,
    currentPackId: r.current_pack_id,
    revision: r.revision ?? 0,
  });
}

export function workspaceRowOf(ws: string, v: WorkspaceValue): WorkspaceRowWire {
  return {
    ws_id: ws,
    title: v.title,
    canvas_type: v.canvasType,
    item_order: JSON.stringify(v.itemOrder),
    context_files: JSON.stringify(v.contextFiles ?? []),
    files: JSON.stringify(v.files ?? []),
    save_seq: v.saveSeq,
    saved_at: v.savedAt,
    updated_at: v.updatedAt,
    schema_version: v.schemaVersion,
    current_pack_id: v.currentPackId,
    trail: v.trail === undefined ? "" : JSON.stringify(v.trail),
  };
}

// ---- validation

export function checkKeys(ws: unknown, pack?: unknown): void {
  if (typeof ws !== "string" || ws === "") throw new Refuse("invalid-key", "wsId must be a non-empty string");
  if (pack !== undefined && (typeof pack !== "string" || pack === "")) {
    throw new Refuse("invalid-key", "packId must be a non-empty string");
  }
}

export function checkPackValue(v: unknown): PackValue & { contentText: string } {
  if (!v || typeof v !== "object" || Array.isArray(v)) throw new Refuse("invalid-value", "value must be an object");
  const o = v as PackValue;
  if (typeof o.canvasType !== "string") throw new Refuse("invalid-value", "canvasType must be a string");
  if (typeof o.title !== "string") throw new Refuse("invalid-value", "title must be a string");
  if (typeof o.updatedAt !== "number" || !Number.isFinite(o.updatedAt)) throw new Refuse("invalid-value", "updatedAt must be a finite number");
  if (typeof o.saveSeq !== "number" || !Number.isFinite(o.saveSeq)) throw new Refuse("invalid-value", "saveSeq must be a finite number");
  const c = checkJsonValue(o.content);
  if (!c.ok) throw new Refuse("invalid-value", c.detail);
  return { ...o, content: c.value, contentText: JSON.stringify(c.value) };
}

export function checkWorkspaceValue(v: unknown): WorkspaceValue {
  if (!v || typeof v !== "object" || Array.isArray(v)) throw new Refuse("invalid-value", "workspace meta must be an object");
  const o = v as WorkspaceValue;
  if (typeof o.title !== "string") throw new Refuse("invalid-value", "title must be a string");
  if (typeof o.canvasType !== "string") throw new Refuse("invalid-value", "canvasType must be a string");
  if (!Array.isArray(o.itemOrder) || !o.itemOrder.every((x) => typeof x === "string")) {
    throw new Refuse("invalid-value", "itemOrder must be an array of strings");
  }
  for (const f of ["saveSeq", "savedAt", "updatedAt", "schemaVersion"] as const) {
    if (typeof o[f] !== "number" || !Number.isFinite(o[f])) throw new Refuse("invalid-value", `${f} must be a finite number`);
  }
  if (typeof o.currentPackId !== "string") throw new Refuse("invalid-value", "currentPackId must be a string");
  for (const f of ["contextFiles", "files", "trail"] as const) {
    if (f === "trail" && o.trail === undefined) continue;
    const c = checkJsonValue(o[f], f);
    if (!c.ok) throw new Refuse("invalid-value", `${f}: ${c.detail}`);
  }
  return o;
}
