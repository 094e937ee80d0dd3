// The crash journal of unsaved edits: every content commit that should be
// saved is appended to the workspace's journal file kept by the core as soon
// as it is made (edits arriving while an append is on the wire are coalesced
// into the next one); a successful save drops the lines it covered; at the
// next mount the surviving lines are replayed.
//
// A large page is written whole once (a snapshot line) and then as the edit
// from that snapshot to the body as it stands (a delta line), so a keystroke
// in a long document writes about a paragraph, not the document. Each delta
// is taken against the snapshot, not the line before it, so the last line of
// a page and its snapshot are all a replay needs; a new snapshot is written
// once the delta grows past a part of the snapshot.

import * as journal from "../commands/journal";
import { readMediaBlob, writeMediaBlob } from "../commands/files";
import { areaLogger } from "../core/diagnostics/areaLogger";
import { errorText, isShell } from "../core/shell";
import { currentPageStore } from "./sharedPageStore";
import { base64OfDataUrl, hashDataUrl, isBase64DataUrl, MIN_INLINE_DATA_URL } from "./media";
import { applyJsonDelta, jsonDelta, type JsonDelta } from "./jsonDelta";

export interface JournalBase {
  rev: number;
  hash: string; // content hash, or "tombstone" for a body typed into a deleted page
}

export interface JournalLine {
  packId: string;
  /** The whole body; absent on a delta line. */
  content?: unknown;
  /**
   * On a whole line: the snapshot's id, when later lines may be written as
   * deltas of it. On a delta line: the snapshot the delta applies to.
   */
  snap?: number;
  /** The edit from the snapshot's body to this line's body. */
  delta?: JsonDelta;
  seq?: number;
  ts: number;
  base?: JournalBase;
  /** The page has never been stored: replay brings it back as itself, after `after`. */
  created?: { after: string | null };
  /** The page was deleted after its earlier lines were written. */
  deleted?: true;
  /**
   * Pictures the line carries by reference: each "halm-journal-media:<hash>"
   * text in `content` stands for a media blob, and this map gives the head of
   * its data URL ("data:image/png;base64").
   */
  media?: Record<string, string>;
}

/** What a journaled edit carries beside the body. */
export interface EditMark {
  created?: { after: string | null };
  deleted?: true;
}

export type FlushResult = { durable: true } | { durable: false; reason: string };
export type ClearScope = "workspace" | { packs: Set<string>; throughSeq: number };

export interface JournalBackend {
  append(ws: string, entry: string): Promise<number>;
  read(ws: string): Promise<string>;
  clear(ws: string): Promise<unknown>;
  rewrite(ws: string, content: string, expectedSize: number): Promise<{ conflict: boolean; size: number }>;
  clearIfUnchanged(ws: string, expectedSize: number): Promise<{ conflict: boolean; size?: number }>;
  /** Media blobs by the hash of their bytes; without them pictures stay inline in the lines. */
  writeMedia?(hash: string, bytesBase64: string): Promise<unknown>;
  readMedia?(hash: string): Promise<string>;
}

const commandBackend: JournalBackend = {
  append: journal.intentJournalAppend,
  read: journal.intentJournalRead,
  clear: journal.intentJournalClear,
  rewrite: journal.intentJournalRewrite,
  clearIfUnchanged: journal.intentJournalClearIfUnchanged,
  writeMedia: writeMediaBlob,
  readMedia: readMediaBlob,
};

const JOURNAL_MEDIA = "halm-journal-media:";
const JOURNAL_MEDIA_REF = /^halm-journal-media:[0-9a-f]{64}$/;

export const COMPACT_BYTES = 1048576;
/** Bodies shorter than this are always written whole. */
const DELTA_MIN_BYTES = 16384;
/** A delta past this, or past an eighth of its snapshot, is replaced by a new snapshot. */
const DELTA_MAX_BYTES = 65536;
const CLEARED_MID_FLUSH = "not appended: a save cleared the journal mid-flush";

const log = areaLogger("intent-journal");

interface Pending {
  content: unknown;
  base?: JournalBase;
  mark?: EditMark;
  /** The workspace's running sequence when the edit was journaled. */
  seqAtEdit: number;
}

interface Waiter {
  gen: number;
  promise: Promise<FlushResult>;
  resolve: (r: FlushResult) => void;
}

/** The last snapshot line of a page in the file, while later lines can be deltas of it. */
interface Snapshot {
  id: number;
  /** The body as journaled, before its pictures were named by reference. */
  body: unknown;
  bytes: number;
}

interface WsState {
  pending: Map<string, Pending>;
  snapshots: Map<string, Snapshot>;
  /** The file's size after its last compaction: the next one waits until the file has grown well past it. */
  compactedBytes: number;
  /** A flush loop is scheduled or running: new edits join its next round. */
  pumping: boolean;
  nextGen: Map<string, number>;
  appendedGen: Map<string, number>;
  waiters: Map<string, Waiter>;
  epoch: number;
  packEpoch: Map<string, number>;
  /** The highest sequence a save of the page covered this session. */
  packClearedThrough: Map<string, number>;
  running: number;
  wsFence: number;
  packFences: Map<string, number>;
  queue: Promise<unknown>;
}

const utf8 = new TextEncoder();
const byteLength = (s: string) => utf8.encode(s).length;

export class CrashJournal {
  private readonly states = new Map<string, WsState>();
  /** Media blobs this session has written (or found written): each is written once. */
  private readonly mediaWritten = new Set<string>();
  /** Snapshot ids: rising across sessions, so a delta never meets another session's snapshot of the same id. */
  private nextSnapshot = Date.now() * 1000;

  constructor(
    private readonly backend: JournalBackend = commandBackend,
    private readonly enabled: () => boolean = isShell,
  ) {}

  private state(ws: string): WsState {
    let s = this.states.get(ws);
    if (!s) {
      s = {
        pending: new Map(),
        snapshots: new Map(),
        compactedBytes: 0,
        pumping: false,
        nextGen: new Map(),
        appendedGen: new Map(),
        waiters: new Map(),
        epoch: 0,
        packEpoch: new Map(),
        packClearedThrough: new Map(),
        running: 0,
        wsFence: 0,
        packFences: new Map(),
        queue: Promise.resolve(),
      };
      this.states.set(ws, s);
    }
    return s;
  }

  /** Runs one journal file operation of the workspace after the ones before it. */
  private enqueue<T>(ws: string, op: () => Promise<T>): Promise<T> {
    const s = this.state(ws);
    const run = s.queue.then(op, op);
    s.queue = run.catch(() => undefined);
    return run;
  }

  // ---- fences

  /** Seeds the fences at mount from the stored save sequences. */
  seedFences(ws: string, saveSeq: number, packSaveSeqs: Record<string, number> = {}): void {
    const s = this.state(ws);
    s.wsFence = Math.max(s.wsFence, saveSeq);
    let top = s.wsFence;
    for (const [p, v] of Object.entries(packSaveSeqs)) {
      s.packFences.set(p, Math.max(s.packFences.get(p) ?? 0, v));
      top = Math.max(top, v);
    }
    s.running = Math.max(s.running, top);
  }

  fenceOf(ws: string, pack: string): number {
    const s = this.state(ws);
    return Math.max(s.wsFence, s.packFences.get(pack) ?? 0);
  }

  fences(ws: string): { floor: number; perPack: Record<string, number> } {
    const s = this.state(ws);
    return { floor: s.wsFence, perPack: Object.fromEntries(s.packFences) };
  }

  /** The next fence value; a whole save moves the workspace fence, a pages save those pages' fences. */
  nextSaveSeq(ws: string, scope: "workspace" | Iterable<string>): number {
    const s = this.state(ws);
    s.running += 1;
    if (scope === "workspace") s.wsFence = s.running;
    else for (const p of scope) s.packFences.set(p, s.running);
    return s.running;
  }

  runningSeq(ws: string): number {
    return this.state(ws).running;
  }

  // ---- journaling

  /**
   * Remembers the newest body of the page and starts its append at once: the
   * only wait is for an append already on the wire, whose successor then
   * carries every edit made meanwhile.
   */
  journalEdit(ws: string, pack: string, content: unknown, base?: JournalBase, mark?: EditMark): void {
    if (!this.enabled()) return;
    const s = this.state(ws);
    const prev = s.pending.get(pack);
    if (prev && (prev.base?.rev !== base?.rev || prev.base?.hash !== base?.hash)) {
      log.warn(
        `BASE-MOVED within a pending generation ws=${ws} pack=${pack} from=${prev.base?.rev ?? "none"}:${prev.base?.hash ?? ""} to=${base?.rev ?? "none"}:${base?.hash ?? ""}`,
      );
    }
    s.pending.set(pack, { content, base, seqAtEdit: s.running, ...(mark ? { mark } : {}) });
    if (!s.pumping) {
      s.pumping = true;
      // Edits made in the same task go out as one round.
      queueMicrotask(() => void this.pump(ws, s));
    }
  }

  private async pump(ws: string, s: WsState): Promise<void> {
    try {
      while (s.pending.size && this.states.get(ws) === s) await this.flush(ws);
    } finally {
      s.pumping = false;
    }
  }

  hasPending(ws: string): boolean {
    return (this.states.get(ws)?.pending.size ?? 0) > 0;
  }

  /** Flushes now; answers that page's result, else the first failure, else durable. */
  async flushCrashJournal(ws: string, pack?: string): Promise<FlushResult> {
    const s = this.state(ws);
    const results = await this.flush(ws);
    if (pack !== undefined) {
      if (results.has(pack)) return results.get(pack)!;
      const w = s.waiters.get(pack);
      return w ? w.promise : { durable: true };
    }
    for (const r of results.values()) if (!r.durable) return r;
    return { durable: true };
  }

  /** Flushes what is pending and waits for every journal operation already queued. */
  async drain(ws: string): Promise<FlushResult> {
    if (!this.enabled()) return { durable: true };
    const r = await this.flushCrashJournal(ws);
    await this.state(ws).queue;
    return r;
  }

  private async flush(ws: string): Promise<Map<string, FlushResult>> {
    const s = this.state(ws);
    const taken = [...s.pending.entries()];
    s.pending.clear();
    const results = new Map<string, FlushResult>();
    if (!taken.length) return results;
    const epoch = s.epoch;
    const mine = taken.map(([pack, p]) => {
      const gen = (s.nextGen.get(pack) ?? 0) + 1;
      s.nextGen.set(pack, gen);
      let resolve: (r: FlushResult) => void = () => {};
      const promise = new Promise<FlushResult>((r) => (resolve = r));
      const waiter: Waiter = { gen, promise, resolve };
      s.waiters.set(pack, waiter);
      return { pack, p, gen, waiter, packEpoch: s.packEpoch.get(pack) ?? 0 };
    });
    let lastSize = 0;
    for (let i = 0; i < mine.length; i++) {
      const m = mine[i];
      // A whole clear stops the rest of the flush. A save that covered this
      // page stops its append alone, unless the body was edited after that
      // save took its fence: then the save did not write it.
      const wsCleared = () => s.epoch !== epoch;
      const cleared = () =>
        wsCleared() || ((s.packEpoch.get(m.pack) ?? 0) !== m.packEpoch && m.p.seqAtEdit < (s.packClearedThrough.get(m.pack) ?? 0));
      const stop = (): boolean => {
        const rest = wsCleared() ? mine.slice(i) : [m];
        for (const r of rest) this.settleWaiter(s, r.pack, r.waiter, results, { durable: false, reason: CLEARED_MID_FLUSH });
        void this.reclaim(ws);
        return wsCleared();
      };
      if (cleared()) {
        if (stop()) break;
        continue;
      }
      const seq = s.running;
      const ts = Date.now();
      const r = await this.enqueue(ws, async (): Promise<FlushResult | "skipped" | "cleared"> => {
        if (cleared()) return "cleared";
        if ((s.appendedGen.get(m.pack) ?? 0) > m.gen) {
          log.info(`APPEND SKIPPED (stale generation — newer flush already landed) ws=${ws} pack=${m.pack} gen=${m.gen}`);
          return "skipped";
        }
        // Made here, in the file's order, so a trim queued before it cannot
        // have dropped the snapshot a delta names.
        const { entry, snapshot, kind } = await this.lineOf(s, m.pack, m.p, seq, ts);
        try {
          const size = await this.backend.append(ws, entry);
          s.appendedGen.set(m.pack, m.gen);
          if (snapshot) s.snapshots.set(m.pack, snapshot);
          else if (kind === "whole") s.snapshots.delete(m.pack);
          lastSize = size;
          log.info(`APPENDED ws=${ws} pack=${m.pack} seq=${seq} gen=${m.gen} ${kind} entry_bytes=${byteLength(entry)} file_bytes=${size}`);
          return { durable: true };
        } catch (e) {
          log.error(`APPEND FAILED ws=${ws} pack=${m.pack}: ${errorText(e)}`);
          return { durable: false, reason: `journal append failed: ${errorText(e)}` };
        }
      });
      if (r === "cleared") {
        if (stop()) break;
        continue;
      }
      this.settleWaiter(s, m.pack, m.waiter, results, r === "skipped" ? { durable: true } : r);
    }
    if (lastSize >= COMPACT_BYTES && lastSize >= 2 * s.compactedBytes) void this.compact(ws, epoch);
    return results;
  }

  /**
   * The line of one edit: a delta of the page's snapshot when the body is
   * large and the delta small, else the whole body (a new snapshot when large).
   */
  private async lineOf(
    s: WsState,
    pack: string,
    p: Pending,
    seq: number,
    ts: number,
  ): Promise<{ entry: string; snapshot?: Snapshot; kind: "whole" | "snapshot" | "delta" }> {
    const head = { seq, ts, ...(p.base ? { base: p.base } : {}), ...(p.mark ?? {}) };
    const snap = p.mark?.deleted ? undefined : s.snapshots.get(pack);
    if (snap) {
      const delta = jsonDelta(snap.body, p.content) ?? { o: {} };
      const pictures = this.pictureUrls(delta);
      const ref = pictures ? await this.byReference(delta, pictures) : { content: delta, media: undefined };
      const entry = JSON.stringify({ packId: pack, snap: snap.id, delta: ref.content, ...head, ...(ref.media ? { media: ref.media } : {}) });
      const bytes = byteLength(entry);
      if (bytes <= DELTA_MAX_BYTES && bytes * 8 <= snap.bytes) return { entry, kind: "delta" };
    }
    const pictures = this.pictureUrls(p.content);
    const { content, media } = pictures ? await this.byReference(p.content, pictures) : { content: p.content, media: undefined };
    const whole = (extra: object) => JSON.stringify({ packId: pack, content, ...extra, ...head, ...(media ? { media } : {}) });
    let entry = whole({});
    const bytes = byteLength(entry);
    if (bytes < DELTA_MIN_BYTES || p.mark?.deleted) return { entry, kind: "whole" };
    const id = ++this.nextSnapshot;
    entry = whole({ snap: id });
    return { entry, snapshot: { id, body: p.content, bytes }, kind: "snapshot" };
  }

  /**
   * The body with its large data URLs (a deck's pictures) moved into media
   * blobs, so that a keystroke's line is the size of the text and not of the
   * pictures: each picture is written once, before the first line that names
   * it. A picture whose blob cannot be written stays inline. Null when the
   * body holds no such picture (the common case costs no wait).
   */
  private pictureUrls(content: unknown): Set<string> | null {
    if (!this.backend.writeMedia) return null;
    const found = new Set<string>();
    const walk = (v: unknown): void => {
      if (typeof v === "string") {
        if (v.length >= MIN_INLINE_DATA_URL && isBase64DataUrl(v)) found.add(v);
      } else if (Array.isArray(v)) for (const x of v) walk(x);
      else if (v && typeof v === "object") for (const x of Object.values(v)) walk(x);
    };
    walk(content);
    return found.size ? found : null;
  }

  private async byReference(content: unknown, urls: Set<string>): Promise<{ content: unknown; media?: Record<string, string> }> {
    const write = this.backend.writeMedia!;
    const hashOf = new Map<string, string>();
    const media: Record<string, string> = {};
    for (const url of urls) {
      const hash = await hashDataUrl(url);
      if (!this.mediaWritten.has(hash)) {
        try {
          await write(hash, base64OfDataUrl(url));
          this.mediaWritten.add(hash);
        } catch (e) {
          log.warn(`MEDIA BLOB WRITE FAILED hash=${hash}: ${errorText(e)} — the picture stays inline`);
          continue;
        }
      }
      hashOf.set(url, hash);
      media[hash] = url.slice(0, url.indexOf(","));
    }
    if (!hashOf.size) return { content };
    const walk = (v: unknown): unknown => {
      if (typeof v === "string") {
        const h = hashOf.get(v);
        return h ? JOURNAL_MEDIA + h : v;
      }
      if (Array.isArray(v)) return v.map(walk);
      if (v && typeof v === "object") {
        const o: Record<string, unknown> = {};
        for (const [k, x] of Object.entries(v)) o[k] = walk(x);
        return o;
      }
      return v;
    };
    return { content: walk(content), media };
  }

  /** The body as it was journaled: every picture named by reference is read back inline. */
  private async inlineMedia(line: JournalLine): Promise<JournalLine> {
    const media = line.media;
    const read = this.backend.readMedia;
    if (!media || typeof media !== "object" || !read) return line;
    const urls = new Map<string, string>();
    for (const [hash, head] of Object.entries(media)) {
      if (typeof head !== "string") continue;
      try {
        urls.set(hash, `${head},${await read(hash)}`);
      } catch (e) {
        // Left as its reference, not dropped: the rest of the body still replays.
        log.error(`MEDIA BLOB READ FAILED hash=${hash}: ${errorText(e)}`);
      }
    }
    const walk = (v: unknown): unknown => {
      if (typeof v === "string") return JOURNAL_MEDIA_REF.test(v) ? (urls.get(v.slice(JOURNAL_MEDIA.length)) ?? v) : v;
      if (Array.isArray(v)) return v.map(walk);
      if (v && typeof v === "object") {
        const o: Record<string, unknown> = {};
        for (const [k, x] of Object.entries(v)) o[k] = walk(x);
        return o;
      }
      return v;
    };
    const { media: _media, ...rest } = line;
    return { ...rest, content: walk(line.content) };
  }

  private settleWaiter(s: WsState, pack: string, w: Waiter, results: Map<string, FlushResult>, r: FlushResult): void {
    results.set(pack, r);
    w.resolve(r);
    if (s.waiters.get(pack) === w) s.waiters.delete(pack);
  }

  private compact(ws: string, epoch: number): Promise<void> {
    const s = this.state(ws);
    return this.enqueue(ws, async () => {
      if (s.epoch !== epoch) return;
      try {
        const text = await this.backend.read(ws);
        const lines = readLines(text);
        const last = new Map<string, number>();
        lines.forEach((l, i) => l.line && last.set(l.line.packId, i));
        const keep = new Set(last.values());
        for (const i of last.values()) {
          const at = snapshotOf(lines, i);
          if (at !== undefined) keep.add(at);
        }
        const content = lines.filter((_, i) => keep.has(i)).map((l) => l.raw + "\n").join("");
        const r = await this.backend.rewrite(ws, content, byteLength(text));
        if (r.conflict) log.warn(`COMPACT SKIPPED (size changed under read→rewrite) ws=${ws} — next compaction retries`);
        else {
          s.compactedBytes = r.size;
          log.info(`COMPACTED ws=${ws} packs=${last.size} file_bytes=${r.size}`);
        }
      } catch (e) {
        log.error(`COMPACT FAILED ws=${ws}: ${errorText(e)}`);
      }
    });
  }

  /**
   * Drops lines the predicate selects (and unreadable ones); installs only when
   * the file is unchanged. `kept` says how many lines a rewrite left in it.
   */
  private trim(ws: string, drop: (l: JournalLine) => boolean, kept: { lines: number } = { lines: 0 }): Promise<"noop" | "cleared" | "kept" | "conflict" | "failed"> {
    return this.enqueue(ws, async () => {
      try {
        const text = await this.backend.read(ws);
        if (!text) return "noop" as const;
        const lines = readLines(text);
        const stays = new Set<number>();
        lines.forEach((l, i) => l.line && !drop(l.line) && stays.add(i));
        // A delta that stays keeps the snapshot it is a delta of.
        for (const i of [...stays]) {
          const at = snapshotOf(lines, i);
          if (at !== undefined) stays.add(at);
        }
        const keep = lines.filter((_, i) => stays.has(i));
        if (keep.length === lines.length) return "noop" as const;
        const s = this.state(ws);
        const size = byteLength(text);
        if (!keep.length) {
          const r = await this.backend.clearIfUnchanged(ws, size);
          if (!r.conflict) s.snapshots.clear();
          return r.conflict ? ("conflict" as const) : ("cleared" as const);
        }
        const r = await this.backend.rewrite(ws, keep.map((k) => k.raw + "\n").join(""), size);
        kept.lines = keep.length;
        if (!r.conflict) {
          const left = new Set(keep.map((k) => k.line?.snap));
          for (const [pack, snap] of s.snapshots) if (!left.has(snap.id)) s.snapshots.delete(pack);
        }
        return r.conflict ? ("conflict" as const) : ("kept" as const);
      } catch (e) {
        log.error(`trim ws=${ws} failed: ${errorText(e)}`);
        return "failed" as const;
      }
    });
  }

  private async reclaim(ws: string): Promise<void> {
    const kept = { lines: 0 };
    const r = await this.trim(ws, (l) => (l.seq ?? Infinity) < this.fenceOf(ws, l.packId), kept);
    const text: Record<typeof r, string> = {
      noop: `RECLAIM NO-OP (all lines current) ws=${ws}`,
      cleared: `RECLAIMED stale-only ⇒ cleared ws=${ws}`,
      kept: `RECLAIMED kept=${kept.lines} lines of current edits ws=${ws}`,
      conflict: `RECLAIM CONFLICT (size changed under read→install) ws=${ws} — replay seq fence covers the stale line(s)`,
      failed: `reclaim FAILED ws=${ws}`,
    };
    log.info(text[r]);
  }

  /**
   * Drops what a save covered. A pending body edited after the save took its
   * fence is kept: it is newer than what the save wrote.
   */
  async clearJournal(ws: string, scope: ClearScope): Promise<void> {
    if (!this.enabled()) return;
    const s = this.state(ws);
    if (scope === "workspace") {
      s.epoch += 1;
      s.pending.clear();
      for (const [pack, w] of s.waiters) {
        w.resolve({ durable: false, reason: CLEARED_MID_FLUSH });
        s.waiters.delete(pack);
      }
      try {
        await this.enqueue(ws, () => {
          s.snapshots.clear();
          return this.backend.clear(ws);
        });
        log.info(`CLEARED ws=${ws} scope=whole-workspace`);
      } catch (e) {
        log.error(`CLEAR FAILED ws=${ws}: ${errorText(e)}`);
      }
      return;
    }
    for (const pack of scope.packs) {
      const p = s.pending.get(pack);
      if (p && p.seqAtEdit < scope.throughSeq) s.pending.delete(pack);
      s.packEpoch.set(pack, (s.packEpoch.get(pack) ?? 0) + 1);
      s.packClearedThrough.set(pack, Math.max(s.packClearedThrough.get(pack) ?? 0, scope.throughSeq));
      const w = s.waiters.get(pack);
      if (w) {
        w.resolve({ durable: false, reason: CLEARED_MID_FLUSH });
        s.waiters.delete(pack);
      }
    }
    const r = await this.trim(ws, (l) => scope.packs.has(l.packId) && (l.seq ?? Infinity) < scope.throughSeq);
    const text: Record<typeof r, string> = {
      noop: `CLEARED (scoped, nothing superseded) ws=${ws}`,
      cleared: `CLEARED (scoped, no survivors ⇒ file removed) ws=${ws}`,
      kept: `CLEARED (scoped) ws=${ws} packs=${scope.packs.size} through=${scope.throughSeq}`,
      conflict: `SCOPED CLEAR CONFLICT (size changed under read→install) ws=${ws} — replay fence covers the superseded line(s)`,
      failed: `SCOPED CLEAR FAILED ws=${ws}`,
    };
    log.info(text[r]);
  }

  /** The surviving lines of the journal: the last current line of each page. */
  async replayJournal(
    ws: string,
  ): Promise<{ records: number; packs: Map<string, unknown>; entries: Map<string, JournalLine>; bytes: number } | null> {
    let text: string;
    try {
      text = await this.enqueue(ws, () => this.backend.read(ws));
    } catch (e) {
      log.error(`READ FAILED ws=${ws}: ${errorText(e)}`);
      return null;
    }
    const entries = new Map<string, JournalLine>();
    // The snapshot lines of each page by id, below the fences too: a delta
    // written after a save still needs the snapshot that save covered.
    const snapshots = new Map<string, JournalLine>();
    let records = 0;
    for (const { line } of readLines(text ?? "")) {
      let l = line;
      if (!l) continue;
      // No page is ever named "" or after a member every object has
      // ("__proto__", "constructor"): such a line can only be damage, and
      // replaying it would reach the page table's prototype instead of a page.
      if (!l.packId || l.packId in Object.prototype) continue;
      if (l.delta !== undefined) {
        l = withDelta(snapshots.get(`${l.packId}\n${String(l.snap)}`), l);
        if (!l) continue;
      } else if (typeof l.snap === "number" && l.content && typeof l.content === "object") snapshots.set(`${l.packId}\n${l.snap}`, l);
      if (l.deleted !== true && (!l.content || typeof l.content !== "object")) continue;
      if (typeof l.seq === "number" && l.seq < this.fenceOf(ws, l.packId)) continue;
      records++;
      entries.delete(l.packId);
      entries.set(l.packId, l);
    }
    for (const [pack, l] of entries) if (l.media) entries.set(pack, await this.inlineMedia(l));
    const f = this.fences(ws);
    log.info(
      `REPLAYED ws=${ws} records=${records} packs=${entries.size} bytes=${byteLength(text ?? "")} floor=${f.floor} perPackFences=${JSON.stringify(f.perPack)}`,
    );
    return { records, packs: new Map([...entries].map(([k, v]) => [k, v.content])), entries, bytes: byteLength(text ?? "") };
  }

  /** Forgets the in-memory state of a workspace (deleted or switched away for good). */
  forget(ws: string): void {
    this.states.delete(ws);
  }
}

/** Each line of a journal file as written, and as read: null when it is not a journal line. */
function readLines(text: string): { raw: string; line: JournalLine | null }[] {
  const out: { raw: string; line: JournalLine | null }[] = [];
  for (const raw of text.split("\n")) {
    if (!raw.trim()) continue;
    let l: JournalLine | null;
    try {
      l = JSON.parse(raw) as JournalLine | null;
    } catch {
      l = null;
    }
    // A damaged line may still parse, as null or any other value: it is
    // treated like one that does not, and the whole lines around it stay.
    out.push({ raw, line: l && typeof l === "object" && typeof l.packId === "string" ? l : null });
  }
  return out;
}

/** The index of the snapshot line a delta line at `i` applies to, if it is in the file before it. */
function snapshotOf(lines: { line: JournalLine | null }[], i: number): number | undefined {
  const l = lines[i].line;
  if (!l || l.delta === undefined) return undefined;
  for (let k = i - 1; k >= 0; k--) {
    const c = lines[k].line;
    if (c && c.packId === l.packId && c.snap === l.snap && c.delta === undefined) return k;
  }
  return undefined;
}

/** A delta line as the whole line it stands for; null when its snapshot is gone or the delta does not fit it. */
function withDelta(snapshot: JournalLine | undefined, l: JournalLine): JournalLine | null {
  if (!snapshot) return null;
  try {
    const { delta, snap: _snap, ...rest } = l;
    const content = applyJsonDelta(snapshot.content, delta as JsonDelta);
    const media = snapshot.media || l.media ? { ...(snapshot.media ?? {}), ...(l.media ?? {}) } : undefined;
    return { ...rest, content, ...(media ? { media } : {}) };
  } catch (e) {
    log.warn(`DELTA SKIPPED pack=${l.packId} seq=${l.seq ?? "none"}: ${errorText(e)}`);
    return null;
  }
}

/** The journal base of a page: the mirrored durable (revision, hash). */
export function journalBaseOf(ws: string, pack: string): { base: JournalBase } | undefined {
  const d = currentPageStore()?.durableOf(ws, pack);
  return d ? { base: { rev: d.rev, hash: d.hash } } : undefined;
}

/** How a journal line relates to the stored row it would replace. */
export function baseRelation(
  line: Pick<JournalLine, "base" | "seq" | "created">,
  row: { revision: number; hash: string; saveSeq: number } | undefined,
): "equal" | "lineage" | false {
  if (!row) return false;
  // A page journaled before its first save: the row that save created is its lineage.
  if (!line.base) return !!line.created && line.seq === row.saveSeq ? "lineage" : false;
  if (line.base.rev === row.revision && line.base.hash === row.hash) return "equal";
  if (line.base.hash !== "tombstone" && row.revision === line.base.rev + 1 && line.seq === row.saveSeq) return "lineage";
  return false;
}

export const crashJournal = new CrashJournal();

export function sweepIntentJournals(keep: string[]): Promise<unknown> {
  return journal.intentJournalSweep(keep);
}
