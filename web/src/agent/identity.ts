// The identity of an agent's write: op-id segments and prefixes, plan
// versions, the effect key shared with the packs store, and target ids.

import { concatBytes } from "../core/bytes";

const encoder = new TextEncoder();

/** SHA-256 of bytes as lower-case hex. */
export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const d = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes));
  return Array.from(d, (b) => b.toString(16).padStart(2, "0")).join("");
}

export const sha256Text = (text: string) => sha256Hex(encoder.encode(text));

const SEGMENT_KEPT = /^[a-z][a-z0-9-]*$/;
// eslint-disable-next-line no-control-regex
const CONTROL = /[\u0000-\u001f\u007f]/;

/** One op-id segment as it may stand in a path; throws on the refused ones. */
export function escapeOpSegment(segment: string): string {
  if (segment === "" || segment === "." || segment === "..") {
    throw new Error(`opId segment ${JSON.stringify(segment)} is not allowed`);
  }
  if (CONTROL.test(segment)) throw new Error("opId segment carries a control character");
  if (SEGMENT_KEPT.test(segment)) return segment;
  return segment.replace(/%/g, "%25").replace(/\//g, "%2F");
}

/** The op-path prefix of a child run spawned from node `nodeId` of a run with `prefix`. */
export function childOpPathPrefix(prefix: string, nodeId: string): string {
  const base = prefix.endsWith("/") ? prefix.slice(0, -1) : prefix;
  return `${base}/${escapeOpSegment(nodeId)}/`;
}

/**
 * The op id minted for a landing prepared without one: "w" + one more than the
 * owner's landing op ids directly under the prefix.
 */
export function mintOpId(prefix: string, ownerLandingOpIds: readonly string[]): string {
  // The store counts with SQL LIKE, which folds ASCII case.
  const fold = (t: string) => t.replace(/[A-Z]/g, (c) => c.toLowerCase());
  const want = fold(prefix + "w");
  let n = 0;
  for (const op of ownerLandingOpIds) {
    if (fold(op).startsWith(want) && !op.slice(prefix.length).includes("/")) n += 1;
  }
  return `${prefix}w${n + 1}`;
}

/** The trailing digits of a plan version as a number, or null when it has none. */
export function planVersionNumber(version: string): number | null {
  const m = /(\d+)$/.exec(version);
  if (!m) return null;
  const n = Number(m[1]);
  return Number.isSafeInteger(n) ? n : null;
}

/** Compares two plan versions by number; null when either has none. */
export function comparePlanVersions(a: string, b: string): number | null {
  const x = planVersionNumber(a);
  const y = planVersionNumber(b);
  if (x === null || y === null) return null;
  return x - y;
}

/** The effect key of one write slot at one plan version (the packs store's effect id). */
export async function effectKey(ownerRunId: string, opId: string, planVersion: string): Promise<string> {
  if (planVersion === "") throw new Error("effectKey: planVersion must be a non-empty token");
  const parts: Uint8Array[] = [encoder.encode("tessel.effect.v1"), new Uint8Array([0])];
  for (const field of [ownerRunId, opId, planVersion]) {
    const bytes = encoder.encode(field);
    const len = new Uint8Array(4);
    new DataView(len.buffer).setUint32(0, bytes.length, false);
    parts.push(len, bytes);
  }
  return sha256Hex(concatBytes(parts));
}

export type TargetRef = { kind: "pack"; packId: string } | { kind: "pending"; nodeId: string };

/** Reads "pack:<id>" or "pending:<node id>"; anything else is malformed (null). */
export function parseTargetId(targetId: string | null | undefined): TargetRef | null {
  if (!targetId) return null;
  if (targetId.startsWith("pack:") && targetId.length > 5) return { kind: "pack", packId: targetId.slice(5) };
  if (targetId.startsWith("pending:") && targetId.length > 8) return { kind: "pending", nodeId: targetId.slice(8) };
  return null;
}
