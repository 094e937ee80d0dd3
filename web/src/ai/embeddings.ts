// Sentence vectors for the page: the daemon's embedding model when one is
// pinned, cached in memory and in IndexedDB, else a deterministic hashing
// embedder. Failures never throw to callers: they give zero vectors.

import { zanuProxy } from "../commands/zanu";
import { errorText } from "../core/shell";
import { egressAllowed, isLoopbackUrl } from "../net/posture";
import { markSourceHealthy, markSourceUnreachable } from "../net/health";
import { splitPin } from "./active";
import { daemonBaseUrl } from "./daemon";
import { aiSettings } from "./settings";

export interface Embedder {
  readonly dimension: number;
  embed(text: string): Promise<Float32Array>;
  embedBatch(texts: string[]): Promise<Float32Array[]>;
}

// ---- the hashing embedder ----

export function fnv1a(text: string): number {
  let h = 2166136261;
  for (const b of new TextEncoder().encode(text)) {
    h ^= b;
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h >>> 0;
}

export function tokenVector(token: string, dim: number): Float32Array {
  let s = fnv1a(token);
  const v = new Float32Array(dim);
  for (let i = 0; i < dim; i++) {
    s ^= s << 13;
    s >>>= 0;
    s ^= s >>> 17;
    s ^= s << 5;
    s >>>= 0;
    v[i] = ((s & 65535) / 65535) * 2 - 1;
  }
  return v;
}

export function unit(v: Float32Array): Float32Array {
  let n = 0;
  for (const x of v) n += x * x;
  const norm = Math.sqrt(n) || 1;
  return v.map((x) => x / norm);
}

export class HashEmbeddings implements Embedder {
  readonly dimension: number;
  private cache = new Map<string, Float32Array>();
  constructor(dimension = 64) {
    this.dimension = dimension;
  }
  embedSync(text: string): Float32Array {
    const tokens = text.toLowerCase().split(/\W+/u).filter(Boolean);
    const sum = new Float32Array(this.dimension);
    if (tokens.length === 0) return sum;
    for (const t of tokens) {
      let tv = this.cache.get(t);
      if (!tv) {
        tv = tokenVector(t, this.dimension);
        this.cache.set(t, tv);
      }
      for (let i = 0; i < this.dimension; i++) sum[i] += tv[i];
    }
    return unit(sum);
  }
  async embed(text: string) {
    return this.embedSync(text);
  }
  async embedBatch(texts: string[]) {
    return texts.map((t) => this.embedSync(t));
  }
}

// ---- the persistent cache ----

export const VECTOR_DB = "halm-embedding-cache";
export const VECTOR_CAP = 25000;
export const VECTOR_PRUNE_AT = 25500;

export class VectorDiskCache {
  private db: Promise<IDBDatabase> | null = null;
  disabled = false;
  constructor(readonly ns: string) {}
  private open(): Promise<IDBDatabase> {
    this.db ??= new Promise((resolve, reject) => {
      const r = indexedDB.open(VECTOR_DB, 1);
      r.onupgradeneeded = () => {
        const s = r.result.createObjectStore("vectors", { keyPath: "k" });
        s.createIndex("at", "at");
      };
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
    return this.db;
  }
  private fail(op: string, e: unknown) {
    if (!this.disabled) console.warn(`disk cache disabled (${op} failed): ${errorText(e)}`);
    this.disabled = true;
  }
  key = (text: string) => `${this.ns}\u0000${text}`;
  async get(text: string, dim: number): Promise<Float32Array | null> {
    if (this.disabled) return null;
    try {
      const db = await this.open();
      const rec = await new Promise<{ vec: ArrayBuffer } | undefined>((resolve, reject) => {
        const r = db.transaction("vectors").objectStore("vectors").get(this.key(text));
        r.onsuccess = () => resolve(r.result as { vec: ArrayBuffer } | undefined);
        r.onerror = () => reject(r.error);
      });
      if (!rec) return null;
      const v = new Float32Array(rec.vec);
      return v.length === dim ? v : null;
    } catch (e) {
      this.fail("read", e);
      return null;
    }
  }
  async put(entries: Array<[string, Float32Array]>): Promise<void> {
    if (this.disabled || entries.length === 0) return;
    try {
      const db = await this.open();
      await new Promise<void>((resolve, reject) => {
        const tx = db.transaction("vectors", "readwrite");
        const s = tx.objectStore("vectors");
        const at = Date.now();
        for (const [text, v] of entries) s.put({ k: this.key(text), ns: this.ns, vec: v.slice().buffer, at });
        tx.oncomplete = () => resolve();
        tx.onerror = () => reject(tx.error);
      });
      await this.prune(db);
    } catch (e) {
      this.fail("write", e);
    }
  }
  private async prune(db: IDBDatabase): Promise<void> {
    const count = await new Promise<number>((resolve, reject) => {
      const r = db.transaction("vectors").objectStore("vectors").count();
      r.onsuccess = () => resolve(r.result);
      r.onerror = () => reject(r.error);
    });
    if (count <= VECTOR_PRUNE_AT) return;
    const drop = count - VECTOR_CAP;
    await new Promise<void>((resolve, reject) => {
      const tx = db.transaction("vectors", "readwrite");
      let left = drop;
      const cur = tx.objectStore("vectors").index("at").openCursor();
      cur.onsuccess = () => {
        const c = cur.result;
        if (!c || left <= 0) return;
        c.delete();
        left -= 1;
        c.continue();
      };
      tx.oncomplete = () => resolve();
      tx.onerror = () => reject(tx.error);
    });
    console.info(`pruned ${drop} oldest vectors (cap ${VECTOR_CAP})`);
  }
}

// ---- the daemon's embeddings ----

export const PROBE_TEXT = "quorin routing embedding probe";
const MEMORY_CAP = 4000;

class Retryable extends Error {}

async function requestVectors(baseUrl: string, model: string, input: string | string[]): Promise<Float32Array[]> {
  let reply: string;
  try {
    reply = await zanuProxy({
      url: `${baseUrl}/v1/embeddings`,
      token: "",
      body: JSON.stringify({ model, input, keep_alive: "30m" }),
      contentType: "application/json",
    });
  } catch (e) {
    const t = errorText(e);
    // Network-level failures and 5xx answers may pass; other answers will not.
    if (!/\(HTTP 4\d\d\)/.test(t)) throw new Retryable(t);
    throw new Error(t);
  }
  const v = JSON.parse(reply) as { data?: Array<{ index?: number; embedding?: number[] }>; error?: unknown };
  if (!v.data || v.data.length === 0) throw new Error(`zanu embeddings: empty response${v.error !== undefined ? ` (${JSON.stringify(v.error)})` : ""}`);
  return [...v.data].sort((a, b) => (a.index ?? 0) - (b.index ?? 0)).map((d) => unit(Float32Array.from(d.embedding ?? [])));
}

export type ProbeOutcome = { ok: true } | { ok: false; reason: "gated" | "unreachable" | "loading"; pending?: Promise<boolean> };

export class ZanuEmbeddings implements Embedder {
  dimension = 0;
  private memory = new Map<string, Float32Array>();
  disk: VectorDiskCache | null = null;
  private warnedFail = false;
  private warnedDrift = false;
  constructor(
    readonly baseUrl: string,
    readonly model: string,
  ) {}

  private remember(text: string, v: Float32Array) {
    if (this.memory.size >= MEMORY_CAP && !this.memory.has(text)) this.memory.delete(this.memory.keys().next().value as string);
    this.memory.set(text, v);
  }

  private adopt(v: Float32Array) {
    this.dimension = v.length;
    this.disk = new VectorDiskCache(`${this.model}@${this.dimension}`);
    this.remember(PROBE_TEXT, v);
  }

  private gated() {
    return !isLoopbackUrl(this.baseUrl) && !egressAllowed("llm-remote");
  }

  async probe(budgetMs = 15000): Promise<ProbeOutcome> {
    return this.probeWithWarmup(budgetMs, 0);
  }

  async probeWithWarmup(budgetMs = 15000, warmupMs = 0): Promise<ProbeOutcome> {
    if (this.gated()) return { ok: false, reason: "gated" };
    const deadline = Date.now() + budgetMs;
    for (let attempt = 1; attempt <= 3; attempt++) {
      const req = requestVectors(this.baseUrl, this.model, PROBE_TEXT);
      const left = deadline - Date.now();
      const timeout = new Promise<"timeout">((r) => setTimeout(() => r("timeout"), Math.max(0, left)));
      let answer: Float32Array[] | "timeout";
      try {
        answer = await Promise.race([req, timeout]);
      } catch (e) {
        if (!(e instanceof Retryable)) return { ok: false, reason: "unreachable" };
        const wait = Math.min(400 * 2 ** (attempt - 1), deadline - Date.now() - 250);
        if (attempt === 3 || deadline - Date.now() <= 250) return { ok: false, reason: "unreachable" };
        await new Promise((r) => setTimeout(r, wait));
        continue;
      }
      if (answer === "timeout") {
        if (warmupMs <= 0) return { ok: false, reason: "loading" };
        const pending = Promise.race([req, new Promise<"timeout">((r) => setTimeout(() => r("timeout"), warmupMs))]).then(
          (v) => {
            if (v === "timeout" || !v[0]?.length) return false;
            this.adopt(v[0]);
            console.info(`embeddings: warm-up answered — model "${this.model}", dim ${this.dimension}`);
            return true;
          },
          () => false,
        );
        return { ok: false, reason: "loading", pending };
      }
      if (!answer[0]?.length) return { ok: false, reason: "unreachable" };
      this.adopt(answer[0]);
      return { ok: true };
    }
    return { ok: false, reason: "unreachable" };
  }

  private zero() {
    return new Float32Array(this.dimension);
  }

  private failed(e: unknown) {
    if (!this.warnedFail) console.warn("embeddings: request failed; neutral vectors until it recovers:", errorText(e));
    this.warnedFail = true;
    markSourceUnreachable("zanu-local-embeddings", e, "Local embeddings (Zanu daemon)");
  }

  private accept(text: string, v: Float32Array | undefined): Float32Array | null {
    if (!v || v.length === 0) return null;
    if (this.dimension === 0) this.adopt(v);
    if (v.length !== this.dimension) {
      if (!this.warnedDrift) console.warn(`embeddings: dim drift ${v.length} != ${this.dimension}; returning neutral`);
      this.warnedDrift = true;
      return null;
    }
    this.remember(text, v);
    return v;
  }

  async embed(text: string): Promise<Float32Array> {
    const hit = this.memory.get(text);
    if (hit) return hit;
    const disk = this.disk ? await this.disk.get(text, this.dimension) : null;
    if (disk) {
      this.remember(text, disk);
      return disk;
    }
    if (this.gated()) return this.zero();
    try {
      const [v] = await requestVectors(this.baseUrl, this.model, text);
      const ok = this.accept(text, v);
      if (!ok) return this.zero();
      markSourceHealthy("zanu-local-embeddings");
      await this.disk?.put([[text, ok]]);
      return ok;
    } catch (e) {
      this.failed(e);
      return this.zero();
    }
  }

  async embedBatch(texts: string[]): Promise<Float32Array[]> {
    const out: Array<Float32Array | null> = texts.map((t) => this.memory.get(t) ?? null);
    const refreshed: Array<[string, Float32Array]> = [];
    for (let i = 0; i < texts.length; i++) {
      if (out[i] || !this.disk) continue;
      const v = await this.disk.get(texts[i], this.dimension);
      if (v) {
        out[i] = v;
        this.remember(texts[i], v);
        refreshed.push([texts[i], v]);
      }
    }
    await this.disk?.put(refreshed);
    const missing = texts.map((t, i) => (out[i] ? -1 : i)).filter((i) => i >= 0);
    if (missing.length === 0) return out as Float32Array[];
    if (this.gated()) return out.map((v) => v ?? this.zero());
    try {
      const vs = await requestVectors(this.baseUrl, this.model, missing.map((i) => texts[i]));
      const written: Array<[string, Float32Array]> = [];
      missing.forEach((i, j) => {
        const ok = this.accept(texts[i], vs[j]);
        if (ok) {
          out[i] = ok;
          written.push([texts[i], ok]);
        }
      });
      markSourceHealthy("zanu-local-embeddings");
      await this.disk?.put(written);
      return out.map((v) => v ?? this.zero());
    } catch (e) {
      if (!this.warnedFail) console.warn("embeddings: batch failed; embedding one by one:", errorText(e));
      this.warnedFail = true;
      return Promise.all(texts.map((t, i) => (out[i] ? Promise.resolve(out[i]!) : this.embed(t))));
    }
  }
}

export interface BootEmbeddings {
  embeddings: ZanuEmbeddings | null;
  degraded: boolean;
  model?: string;
  reason?: "loading" | "unreachable";
  warmup?: Promise<ZanuEmbeddings | null>;
}

export function embeddingChoice(): { providerId: "zanu-local"; modelId: string; baseUrl: string } | null {
  const pin = splitPin(aiSettings().activeModels.embedding);
  if (!pin) return null;
  if (pin.provider !== "zanu-local") {
    console.info(`embeddings: provider "${pin.provider}" not supported yet; HashEmbeddings`);
    return null;
  }
  return { providerId: "zanu-local", modelId: pin.model, baseUrl: daemonBaseUrl() };
}

export async function resolveBootEmbeddings(budgetMs = 15000, warmupMs = 0): Promise<BootEmbeddings> {
  const choice = embeddingChoice();
  if (!choice) return { embeddings: null, degraded: false };
  const model = choice.modelId;
  if (!isLoopbackUrl(choice.baseUrl) && !egressAllowed("llm-remote")) return { embeddings: null, degraded: false, model };
  if (!choice.baseUrl.trim() || !model.trim()) return { embeddings: null, degraded: false };
  const e = new ZanuEmbeddings(choice.baseUrl, model);
  const r = await e.probeWithWarmup(budgetMs, warmupMs);
  if (r.ok) {
    console.info(`embeddings: Zanu local online — model "${model}", dim ${e.dimension}`);
    return { embeddings: e, degraded: false, model };
  }
  if (r.reason === "gated") return { embeddings: null, degraded: false, model };
  if (r.reason === "loading")
    return { embeddings: null, degraded: true, model, reason: "loading", ...(r.pending ? { warmup: r.pending.then((ok) => (ok ? e : null)) } : {}) };
  return { embeddings: null, degraded: true, model, reason: "unreachable" };
}

let active: ZanuEmbeddings | null | undefined;
export async function resolveActiveEmbeddings(): Promise<ZanuEmbeddings | null> {
  if (active === undefined) active = (await resolveBootEmbeddings()).embeddings;
  return active;
}
