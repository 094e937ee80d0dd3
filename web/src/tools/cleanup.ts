// The reclaim plan of a cleanup scan: junk files, duplicates (grouped by size,
// then hashed, the newest copy kept) and large files left untouched for long.
// It only proposes; nothing here deletes.

import type { FileEntry } from "../files";

export const HASH_CAP = 100 * 1024 * 1024;
const DAY_MS = 86_400_000;
const JUNK_NAMES = new Set([".ds_store", "thumbs.db", "desktop.ini"]);
const JUNK_EXTS = new Set(["tmp", "temp", "crdownload", "part", "partial", "download"]);

export type CandidateKind = "junk" | "duplicate" | "large_old";

export interface Candidate {
  kind: CandidateKind;
  path: string;
  reclaim: number;
  reason: string;
  /** For a duplicate: the copy that stays. */
  keep?: string;
}

export interface CleanupPlan {
  scanned: number;
  candidates: Candidate[];
  totalReclaimable: number;
  byKind: Record<CandidateKind, { count: number; bytes: number }>;
}

export interface ScanOptions {
  hashCap?: number;
  largeBytes: number;
  oldDays: number;
  now?: number;
  /**
   * SHA-256 of each file of a batch, in its order; null (or a throw for the
   * whole batch) leaves a file out of the duplicate check.
   */
  hash: (batch: readonly FileEntry[]) => Promise<ReadonlyArray<string | null>>;
}

/** Bytes with units in 1024 steps; one decimal below 10 (bytes stay whole). */
export function formatBytes(n: number): string {
  const units = ["B", "KB", "MB", "GB", "TB"];
  let v = n;
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  if (i === 0) return `${Math.round(v)} B`;
  return `${v < 10 ? v.toFixed(1) : Math.round(v).toString()} ${units[i]}`;
}

/** How many batches are hashed at a time, and the bounds of one batch. */
const HASH_LANES = 8;
const BATCH_MAX_FILES = 256;
const BATCH_MIN_FILES = 16;
const BATCH_MAX_BYTES = 64 * 1024 * 1024;

/**
 * The files to hash cut into batches: about one per lane, none over the file
 * or byte bound (a file past the byte bound goes alone).
 */
export function hashBatches(files: readonly FileEntry[]): FileEntry[][] {
  const per = Math.min(BATCH_MAX_FILES, Math.max(BATCH_MIN_FILES, Math.ceil(files.length / HASH_LANES)));
  const out: FileEntry[][] = [];
  let cur: FileEntry[] = [];
  let bytes = 0;
  for (const f of files) {
    if (cur.length && (cur.length >= per || bytes + f.size > BATCH_MAX_BYTES)) {
      out.push(cur);
      cur = [];
      bytes = 0;
    }
    cur.push(f);
    bytes += f.size;
  }
  if (cur.length) out.push(cur);
  return out;
}

export async function scanForCleanup(files: readonly FileEntry[], o: ScanOptions): Promise<CleanupPlan> {
  const cap = o.hashCap ?? HASH_CAP;
  const now = o.now ?? Date.now();
  const candidates: Candidate[] = [];
  const rest: FileEntry[] = [];
  const all = files.filter((f) => f.kind === "file");
  for (const f of all) {
    if (JUNK_NAMES.has(f.name.toLowerCase()) || JUNK_EXTS.has(f.ext)) {
      candidates.push({ kind: "junk", path: f.path, reclaim: Math.max(0, f.size), reason: `temporary/partial file (.${f.ext || f.name.replace(/^\./, "").toLowerCase()})` });
    } else rest.push(f);
  }
  const bySize = new Map<number, FileEntry[]>();
  for (const f of rest) {
    if (f.size <= 0 || f.size > cap) continue;
    const g = bySize.get(f.size);
    if (g) g.push(f);
    else bySize.set(f.size, [f]);
  }
  const groups = [...bySize.values()].filter((g) => g.length >= 2);
  // Each batch is one call to the core; several run at once, as the core's pool allows.
  const hashes = new Map<FileEntry, string>();
  const queue = hashBatches(groups.flat());
  const lane = async () => {
    for (let batch = queue.shift(); batch; batch = queue.shift()) {
      try {
        const got = await o.hash(batch);
        batch.forEach((f, i) => {
          const h = got[i];
          if (typeof h === "string") hashes.set(f, h);
        });
      } catch {
        // an unreadable batch is left out of the duplicate check
      }
    }
  };
  await Promise.all(Array.from({ length: HASH_LANES }, lane));
  const listed = new Set<string>();
  for (const group of groups) {
    const byHash = new Map<string, FileEntry[]>();
    for (const f of group) {
      const h = hashes.get(f);
      if (h !== undefined) byHash.set(h, [...(byHash.get(h) ?? []), f]);
    }
    for (const same of byHash.values()) {
      if (same.length < 2) continue;
      const [keep, ...others] = [...same].sort((a, b) => b.mtime - a.mtime || a.path.localeCompare(b.path));
      for (const f of others) {
        listed.add(f.path);
        candidates.push({ kind: "duplicate", path: f.path, reclaim: f.size, reason: `identical to ${keep!.name}`, keep: keep!.path });
      }
    }
  }
  for (const f of rest) {
    if (listed.has(f.path) || f.size < o.largeBytes) continue;
    const days = Math.floor((now - f.mtime) / DAY_MS);
    if (days >= o.oldDays) candidates.push({ kind: "large_old", path: f.path, reclaim: f.size, reason: `${formatBytes(f.size)}, untouched ${days} days` });
  }
  candidates.sort((a, b) => b.reclaim - a.reclaim || a.path.localeCompare(b.path));
  const byKind: CleanupPlan["byKind"] = { junk: { count: 0, bytes: 0 }, duplicate: { count: 0, bytes: 0 }, large_old: { count: 0, bytes: 0 } };
  for (const c of candidates) {
    byKind[c.kind].count++;
    byKind[c.kind].bytes += c.reclaim;
  }
  return { scanned: all.length, candidates, totalReclaimable: candidates.reduce((s, c) => s + c.reclaim, 0), byKind };
}

const KIND_LABEL: Record<CandidateKind, string> = { junk: "Junk", duplicate: "Duplicate", large_old: "Large & old" };
const cell = (s: string) => s.replace(/\|/g, "\\|").replace(/\r?\n/g, " ");

/** The plan as the Markdown report shown to the user (at most `rows` table rows). */
export function cleanupReport(plan: CleanupPlan, rows = 80): string {
  const k = plan.byKind;
  const lines = [
    `### Cleanup scan — ${formatBytes(plan.totalReclaimable)} reclaimable`,
    "",
    `- Junk and partial files: ${k.junk.count} (${formatBytes(k.junk.bytes)})`,
    `- Duplicates: ${k.duplicate.count} (${formatBytes(k.duplicate.bytes)})`,
    `- Large and old: ${k.large_old.count} (${formatBytes(k.large_old.bytes)})`,
    "",
  ];
  if (plan.candidates.length) {
    lines.push("| Reclaim | Kind | File |", "|---:|---|---|");
    for (const c of plan.candidates.slice(0, rows)) lines.push(`| ${formatBytes(c.reclaim)} | ${KIND_LABEL[c.kind]} | ${cell(c.path)} — ${cell(c.reason)} |`);
    lines.push("");
  }
  const more = Math.max(0, plan.candidates.length - rows);
  lines.push(`_Candidates only — nothing deleted${more ? ` (+${more} more)` : ""}. Confirm to free space._`);
  return lines.join("\n");
}
