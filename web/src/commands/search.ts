// Documents, notes and the background indexer.
import { shellInvoke as invoke } from "../core/shell";

// ---- documents

/** A chunk to store; (doc_id, chunk_idx) names it, storing it again replaces it. */
export interface NewDocChunk {
  doc_id: string;
  chunk_idx: number;
  text: string;
  range_start: number;
  range_end: number;
}

/** One hybrid search result; a distance or rank is null when that half did not find it. */
export interface DocSearchHit {
  chunk_id: number;
  doc_id: string;
  chunk_idx: number;
  text: string;
  semantic_distance: number | null;
  bm25_rank: number | null;
}

export interface DocChunkRow {
  chunkIdx: number;
  text: string;
  contextBlurb: string | null;
}

/** Stores one chunk and queues its embedding; resolves with the chunk id. */
export function docsAddChunk(c: NewDocChunk): Promise<number> {
  return invoke<number>("docs_add_chunk", { c });
}

/** Hybrid (vector + keyword) search, best first; k is clamped to 1..100 and at most 50 hits come back. */
export function docsSearchHybrid(query: string, k = 20, docIdPrefix?: string): Promise<DocSearchHit[]> {
  return invoke<DocSearchHit[]>("docs_search_hybrid", { query, k, docIdPrefix: docIdPrefix ?? null });
}

/** The same search over an agent's corpus, recorded in the agent audit log. */
export function agentQueryDoc(agentId: string, query: string, k = 20, docIdPrefix?: string): Promise<DocSearchHit[]> {
  return invoke<DocSearchHit[]>("agent_query_doc", { agentId, query, k, docIdPrefix: docIdPrefix ?? null });
}

/** Document ids with live chunks whose id matches prefix + "%" (SQL LIKE). */
export function docsListDocIdsByPrefix(prefix: string): Promise<string[]> {
  return invoke<string[]>("docs_list_doc_ids_by_prefix", { prefix });
}

export function docsListChunksForDoc(docId: string): Promise<DocChunkRow[]> {
  return invoke<DocChunkRow[]>("docs_list_chunks_for_doc", { docId });
}

/** Sets a chunk's context summary; the chunk is embedded again with it. */
export function docsSetContextBlurb(docId: string, chunkIdx: number, blurb: string): Promise<null> {
  return invoke<null>("docs_set_context_blurb", { docId, chunkIdx, blurb });
}

// ---- indexer

export type IndexerMode = "Full" | "Throttled" | "Paused";

export interface IndexerDecision {
  mode: IndexerMode;
  signals: {
    battery: { state: "OnAC" | "OnBattery" | "Unknown"; state_of_charge: number | null };
    idle: { idle_seconds: number | null };
    thermal: "Nominal" | "Fair" | "Serious" | "Critical" | "Unknown";
    cpu_load: { one_min_normalized: number | null };
  };
  reason: string;
  evaluated_at: number;
}

// The supervisor's latest decision (IndexerDecision, or null before its first
// evaluation) is read with indexerStatus of ./storage.

// ---- notes

export interface NoteRow {
  id: string;
  body: string;
  list: string | null;
  done: boolean | null;
  content: unknown;
  due: unknown;
  remindAt: string | null;
  nextFireAt: string | null;
  snoozedTo: string | null;
  recurrence: unknown;
  source: unknown;
  pinned: boolean | null;
  color: string | null;
  tags: unknown;
  attachments: unknown;
  createdAt: number;
  updatedAt: number | null;
  completedAt: number | null;
  deletedAt: number | null;
}

/** Every note, soft-deleted ones included, oldest first. */
export function notesList(): Promise<NoteRow[]> {
  return invoke<NoteRow[]>("notes_list");
}

export function notesUpsert(note: NoteRow): Promise<null> {
  return invoke<null>("notes_upsert", { note });
}

/** Writes all notes or none; resolves with the number written. */
export function notesBulkUpsert(notes: NoteRow[]): Promise<number> {
  return invoke<number>("notes_bulk_upsert", { notes });
}

export function notesDelete(id: string): Promise<null> {
  return invoke<null>("notes_delete", { id });
}

/** Ids of the notes whose body holds the query as a phrase, best first. */
export function notesSearch(query: string): Promise<string[]> {
  return invoke<string[]>("notes_search", { query });
}

export function notesMetaGet(key: string): Promise<string | null> {
  return invoke<string | null>("notes_meta_get", { key });
}

export function notesMetaSet(key: string, value: string): Promise<null> {
  return invoke<null>("notes_meta_set", { key, value });
}
