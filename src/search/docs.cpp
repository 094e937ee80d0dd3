/*
 * Stores document chunks in SQLite and finds them again by vector distance and by keyword.
 * add_chunk writes the chunk, its full-text row and an embedding job in one transaction; no vector
 * is written here, so until doc_vec holds one a chunk is found by keyword only. A search embeds
 * the query, reads the two lists, merges them in fuse and cuts the result to k, after a reranker
 * if that is switched on. Deletion only stamps deleted_at, and the schema's triggers then clear
 * the rows derived from the chunk.
 */
#include "search/docs.h"

#include <algorithm>
#include <map>

#include "common/clock.h"
#include "common/json_writer.h"
#include "common/sqlite.h"
#include "common/sqlite_row.h"
#include "common/text.h"
#include "search/rank_fusion.h"

namespace halm::search {

namespace {

using storage::Domain;
using storage::StorageError;

// ---- hybrid search

struct ListRow {
  // doc_chunks.id, which is also the rowid in doc_vec and doc_chunks_fts; fuse relies on this to
  // recognise one chunk in both lists.
  std::int64_t chunk_id = 0;
  // Smaller is better for both kinds: FTS5's bm25() gives better matches more negative numbers, so
  // either list sorts ascending.
  double score = 0;  // distance or bm25
  std::string doc_id;
  std::int64_t chunk_idx = 0;
  std::string text;
};
const sql::RowSpec<ListRow> kVecRow = sql::RowSpec<ListRow>()
                                          .col("v.rowid", &ListRow::chunk_id)
                                          .col("v.distance", &ListRow::score)
                                          .col("c.doc_id", &ListRow::doc_id)
                                          .col("c.chunk_idx", &ListRow::chunk_idx)
                                          .col("c.text", &ListRow::text);
// kFtsOrder sorts by the alias rank, so the two must be changed together.
const sql::RowSpec<ListRow> kFtsRow = sql::RowSpec<ListRow>()
                                          .col("f.rowid", &ListRow::chunk_id)
                                          .col("bm25(doc_chunks_fts) AS rank", &ListRow::score)
                                          .col("c.doc_id", &ListRow::doc_id)
                                          .col("c.chunk_idx", &ListRow::chunk_idx)
                                          .col("c.text", &ListRow::text);

// The row specs must stay above these strings: objects at namespace scope in one file are
// initialised in order of definition, and this one calls kVecRow.select_list(). The vector list is
// limited by k = ?2 inside the WHERE, the full-text list by LIMIT ?2, so prepare_list can bind
// both alike.
const std::string kVecQuery = "SELECT " + kVecRow.select_list() +
                              " FROM doc_vec v JOIN doc_chunks c ON c.id = v.rowid"
                              " WHERE v.embedding MATCH ?1 AND k = ?2 AND c.deleted_at IS NULL";
const std::string kVecOrder = " ORDER BY v.distance";
const std::string kFtsQuery = "SELECT " + kFtsRow.select_list() +
                              " FROM doc_chunks_fts f JOIN doc_chunks c ON c.id = f.rowid"
                              " WHERE doc_chunks_fts MATCH ?1 AND c.deleted_at IS NULL";
const std::string kFtsOrder = " ORDER BY rank LIMIT ?2";
// ?3 exists only in a statement that carries one of these filters. filter_param yields a value in
// just those cases, because SQLite refuses to bind a parameter the statement does not have.
constexpr std::string_view kLikeFilter = " AND c.doc_id LIKE ?3";
// Exact prefix: no LIKE wildcards, case-sensitive.
constexpr std::string_view kExactFilter = " AND substr(c.doc_id, 1, length(?3)) = ?3";

// The filter goes between the two parts because the head ends inside the WHERE clause and the tail
// starts at ORDER BY.
std::string with_filter(const std::string& head, const std::optional<DocPrefix>& prefix, const std::string& tail) {
  if (!prefix) return head + tail;
  return head + std::string(prefix->match == DocPrefix::Match::Like ? kLikeFilter : kExactFilter) + tail;
}

// The bound third parameter: the LIKE pattern or the exact prefix.
std::optional<std::string> filter_param(const std::optional<DocPrefix>& prefix) {
  if (!prefix) return std::nullopt;
  // "agent:a1:" is bound as "agent:a1:%" for Like and unchanged for Exact, where substr does the
  // comparing.
  return prefix->match == DocPrefix::Match::Like ? prefix->prefix + "%" : prefix->prefix;
}

// Prepares and binds; the statement, or the error that fails the search.
StorageResult<sql::Stmt> prepare_list(sql::Db& db, const std::string& text, const sql::Blob* blob,
                                      std::string_view query, std::int64_t limit,
                                      const std::optional<std::string>& filter) {
  auto st = db.prepare(text);
  if (!st) return std::unexpected(StorageError(st.error()));
  // A null blob means a full-text statement, whose ?1 is the query text; otherwise ?1 is the
  // query's vector. Each later bind runs only if the one before succeeded, so b keeps the first
  // error.
  sql::Result<void> b = blob ? st->bind(1, *blob) : st->bind(1, query);
  if (b) b = st->bind(2, limit);
  if (b && filter) b = st->bind(3, *filter);
  if (!b) return std::unexpected(StorageError(b.error()));
  return std::move(*st);
}

// The full-text list. Rows that cannot be read (an FTS5 syntax error in the
// user's text) are retried once with every token quoted; if that fails too the
// list is empty.
StorageResult<std::vector<ListRow>> fts_list(sql::Db& db, std::string_view query, std::int64_t limit,
                                             const std::optional<DocPrefix>& prefix) {
  const std::string text = with_filter(kFtsQuery, prefix, kFtsOrder);
  const auto filter = filter_param(prefix);
  auto st = HALM_TRY(prepare_list(db, text, nullptr, query, limit, filter));
  // The query is a bound value, so FTS5 parses it when the statement runs, not when it is
  // prepared. That is why a failed prepare ends the search while a failed read leads to the retry.
  auto rows = sql::collect(st, kFtsRow);
  if (rows) return std::move(*rows);
  const std::string quoted = quote_fts_tokens(query);
  // A query of white space alone has no token to quote, so there is nothing to try again.
  if (quoted.empty() || quoted == query) return std::vector<ListRow>{};
  auto again = HALM_TRY(prepare_list(db, text, nullptr, quoted, limit, filter));
  auto retried = sql::collect(again, kFtsRow);
  if (!retried) return std::vector<ListRow>{};
  return std::move(*retried);
}

// Merges the lists by chunk id and orders the result by fused rank. With vector rows 7, 3 and
// full-text rows 3, 9 the hits are 3, 7, 9 as items 0, 1, 2; the distance list then holds items 0
// and 1, the bm25 list items 0 and 2, and chunk 3 gains from both.
std::vector<DocSearchHit> fuse(const std::vector<ListRow>& vec_rows, const std::vector<ListRow>& fts_rows) {
  std::map<std::int64_t, DocSearchHit> by_id;
  for (const auto& r : vec_rows) {
    auto& h = by_id[r.chunk_id];
    h = DocSearchHit{r.chunk_id, r.doc_id, r.chunk_idx, r.text, r.score, std::nullopt};
  }
  for (const auto& r : fts_rows) {
    auto it = by_id.find(r.chunk_id);
    if (it != by_id.end()) it->second.bm25_rank = r.score;
    else by_id.emplace(r.chunk_id, DocSearchHit{r.chunk_id, r.doc_id, r.chunk_idx, r.text, std::nullopt, r.score});
  }
  // Each list ranked again from the merged hits; equal values, and equal
  // fused scores, by chunk id.
  std::vector<DocSearchHit> hits;
  hits.reserve(by_id.size());
  // std::map walks its keys in ascending order, so an item's index follows its chunk id; this is
  // what makes FusionTies::ItemOrder break ties by chunk id.
  for (auto& [id, h] : by_id) hits.push_back(std::move(h));
  std::vector<RankedValue> by_distance, by_bm25;
  for (std::size_t i = 0; i < hits.size(); ++i) {
    // A hit missing from a list is left out of that ranking, not given a worst value, so it earns
    // nothing there.
    if (hits[i].semantic_distance) by_distance.push_back({i, *hits[i].semantic_distance});
    if (hits[i].bm25_rank) by_bm25.push_back({i, *hits[i].bm25_rank});
  }
  std::vector<DocSearchHit> out;
  out.reserve(hits.size());
  // Each hit is moved out, so the loop counts on an item appearing once in the fused order.
  for (const auto& f : fuse_reciprocal_ranks({std::move(by_distance), std::move(by_bm25)}, FusionTies::ItemOrder))
    out.push_back(std::move(hits[f.item]));
  return out;
}

// ---- chunk store statements

// A new chunk takes the plain insert, whose statement compiles in a fraction
// of the upsert's (whose update path brings in the chunk table's triggers);
// a chunk stored before takes the upsert. Both answer the chunk's id.
constexpr std::string_view kInsertNewChunk =
    "INSERT INTO doc_chunks(doc_id, chunk_idx, text, range_start, range_end, added_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(doc_id, chunk_idx) DO NOTHING\n"
    "RETURNING id";
// Keeps the id, so the rows keyed by it in the other tables still belong to the chunk. added_at
// and context_blurb are not in the SET list and survive a replacement; clearing deleted_at brings
// a soft-deleted chunk back.
constexpr std::string_view kUpsertChunk =
    "INSERT INTO doc_chunks(doc_id, chunk_idx, text, range_start, range_end, added_at)\n"
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
    "ON CONFLICT(doc_id, chunk_idx) DO UPDATE SET\n"
    "text        = excluded.text,\n"
    "range_start = excluded.range_start,\n"
    "range_end   = excluded.range_end,\n"
    "deleted_at  = NULL\n"
    "RETURNING id";
// Does not look at deleted_at, so it finds soft-deleted chunks too.
constexpr std::string_view kChunkId = "SELECT id FROM doc_chunks WHERE doc_id = ?1 AND chunk_idx = ?2";
// FTS5 honours OR REPLACE on its rowid: an earlier row of the chunk is
// deleted and the new text inserted in one statement.
constexpr std::string_view kInsertFts = "INSERT OR REPLACE INTO doc_chunks_fts(rowid, text) VALUES (?1, ?2)";
constexpr std::string_view kQueueChunkJob =
    "INSERT INTO embed_jobs(entity_kind, entity_id, model_id, status, queued_at) VALUES ('doc_chunk', ?1, 0, "
    "'pending', ?2)";
constexpr std::string_view kModelId = "SELECT id FROM embed_model WHERE name = ?1 AND retired_at IS NULL";
constexpr std::string_view kInsertModel = "INSERT INTO embed_model(name, dim, added_at) VALUES (?1, ?2, ?3)";
// The test on deleted_at keeps the first deletion time and leaves chunks deleted earlier out of
// the count.
constexpr std::string_view kSoftDeleteDoc =
    "UPDATE doc_chunks SET deleted_at = ?1 WHERE doc_id = ?2 AND deleted_at IS NULL";
// substr compares exact characters, so "agent:a1:" leaves "agent:A1:x" alone and a % or _ in the
// prefix stands for itself. An empty prefix matches every live chunk.
constexpr std::string_view kSoftDeleteByPrefix =
    "UPDATE doc_chunks SET deleted_at = ?1 WHERE substr(doc_id, 1, length(?2)) = ?2 AND deleted_at IS NULL";
constexpr std::string_view kSetBlurb = "UPDATE doc_chunks SET context_blurb = ?1 WHERE id = ?2";
// Jobs already done go back to 'pending' as well, with their attempts and last error cleared.
constexpr std::string_view kRequeueChunkJobs =
    "UPDATE embed_jobs\n"
    "SET status = 'pending', attempts = 0, last_error = NULL,\n"
    "started_at = NULL, finished_at = NULL\n"
    "WHERE entity_kind = 'doc_chunk' AND entity_id = ?1";
constexpr std::string_view kDocIds =
    "SELECT DISTINCT doc_id FROM doc_chunks\n"
    "WHERE doc_id LIKE ?1 AND deleted_at IS NULL\n"
    "ORDER BY doc_id";
const std::string& chunks_for_doc_sql() {
  // Built on the first call, because doc_chunk_row() is not defined here and the order in which
  // separate source files initialise their globals is not fixed.
  static const std::string sql = "SELECT " + doc_chunk_row().select_list() +
                                 "\nFROM doc_chunks\n"
                                 "WHERE doc_id = ?1 AND deleted_at IS NULL\n"
                                 "ORDER BY chunk_idx";
  return sql;
}

// query_i64 through the connection's statement cache: add_chunk runs the same
// few statements for every chunk of a document.
template <class... A>
sql::Result<std::optional<std::int64_t>> cached_i64(sql::Db& db, std::string_view text, const A&... args) {
  auto st = HALM_TRY(db.prepare_cached(text));
  HALM_TRY_VOID(st.bind_all(args...));
  // No row is an empty optional, apart from an error. One step is enough even for INSERT ...
  // RETURNING, since SQLite makes all the changes before it hands out the first row.
  if (!HALM_TRY(st.step())) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(HALM_TRY(st.col_i64(0)));
}

// A failed step of a multi-step write: the step's name and SQLite's own text.
StorageError step_failed(const std::string& step, const sql::Error& e) {
  return StorageError::internal(step + ": " + e.message);
}

}  // namespace

// Walks the text one character at a time, opening a quote at a token's first character and closing
// it at the next white space or the end. The input say "hi" becomes "say" """hi""": inside an FTS5
// string a quote is written twice, and the outer pair encloses the token.
std::string quote_fts_tokens(std::string_view query) {
  std::string out;
  std::size_t i = 0;
  bool in_token = false;
  while (i < query.size()) {
    const std::size_t start = i;
    // Any bytes: an ill-formed sequence is part of a token, never a separator.
    if (text::is_white_space(text::decode_char(query, i))) {
      if (in_token) out += '"';
      in_token = false;
      continue;
    }
    if (!in_token) {
      if (!out.empty()) out += ' ';
      out += '"';
      in_token = true;
    }
    for (char c : query.substr(start, i - start)) {
      if (c == '"') out += '"';
      out += c;
    }
  }
  if (in_token) out += '"';
  return out;
}

StorageResult<std::vector<DocSearchHit>> docs_search(std::string_view query, std::int64_t k,
                                                     const std::optional<DocPrefix>& prefix, storage::StorePool& p,
                                                     Embedder& e, Reranker& reranker) {
  // Besides bounding the work, the lower limit keeps a negative k away from LIMIT, where SQLite
  // would read it as no limit at all.
  const std::int64_t kk = std::clamp<std::int64_t>(k, 1, 100);
  // The hash fallback's vectors mean nothing: its nearest neighbours would
  // only pad the answer with unrelated chunks, so only the keyword half runs.
  const bool semantic = !is_stub(e);
  std::string blob;
  if (semantic) {
    // The model runs before with_conn, so the docs connection is not held meanwhile. A failed
    // embedding fails the whole search; it does not fall back to keywords.
    auto v = e.embed(query);
    if (!v) return std::unexpected(StorageError::internal("embed: " + v.error().message()));
    blob = vector_blob(*v);
  }
  return p.with_conn(Domain::Docs, [&](sql::Db& db) -> StorageResult<std::vector<DocSearchHit>> {
    const auto filter = filter_param(prefix);
    std::vector<ListRow> vec_rows;
    if (semantic) {
      const sql::Blob b{blob};
      auto st = HALM_TRY(prepare_list(db, with_filter(kVecQuery, prefix, kVecOrder), &b, query, 2 * kk, filter));
      auto rows = sql::collect(st, kVecRow);
      if (!rows) return std::unexpected(StorageError(rows.error()));
      vec_rows = std::move(*rows);
    }
    auto fts_rows = HALM_TRY(fts_list(db, query, 2 * kk, prefix));
    auto fused = fuse(vec_rows, fts_rows);
    // k = 5 gives a pool of 25 and k = 20 gives 50, as does any larger k, so an answer holds at
    // most 50 hits. Taking the minimum with fused.size() means that resize only ever shrinks.
    const std::size_t pool_size = std::min<std::size_t>(fused.size(), static_cast<std::size_t>(std::min<std::int64_t>(5 * kk, 50)));
    fused.resize(pool_size);
    const auto want = static_cast<std::size_t>(kk);
    // Reranking can only change which hits survive the cut, so it is skipped when all of them fit.
    // The order of the tests matters: use_reranker reads the photos store, and this saves that
    // read.
    if (fused.size() > want && use_reranker(p)) {
      std::vector<RerankCandidate> cands;
      cands.reserve(fused.size());
      for (const auto& h : fused) cands.push_back({h.chunk_id, h.text});
      auto order = reranker.rerank(query, cands);
      // A reranker that fails costs nothing but its order: the code falls through to the fused
      // one.
      if (order) {
        std::vector<DocSearchHit> out;
        for (const auto& [id, score] : *order) {
          if (out.size() >= want) break;
          // Ids that are not in the pool are dropped, and the hits keep the scores they had before
          // reranking.
          auto it = std::find_if(fused.begin(), fused.end(), [&](const DocSearchHit& h) { return h.chunk_id == id; });
          if (it != fused.end()) out.push_back(*it);
        }
        return out;
      }
    }
    if (fused.size() > want) fused.resize(want);
    return fused;
  });
}

StorageResult<std::vector<DocSearchHit>> docs_search_hybrid_entry(std::string_view query, std::int64_t k,
                                                                  const std::optional<std::string>& prefix) {
  std::optional<DocPrefix> p;
  if (prefix) p = DocPrefix{*prefix, DocPrefix::Match::Like};
  return docs_search(query, k, p, storage::pool(), embedder(), reranker());
}

sql::Result<std::int64_t> ensure_embed_model_row(sql::Db& db, std::string_view model_name) {
  // Only an id that was found returns here; anything else goes on to the insert.
  if (auto id = cached_i64(db, kModelId, model_name); id && *id) return **id;
  if (auto ins = db.execute(kInsertModel, model_name, static_cast<std::int64_t>(EMBED_DIM), clock::now_ms()); !ins)
    return std::unexpected(ins.error());
  auto id = HALM_TRY(cached_i64(db, kModelId, model_name));
  if (!id) return std::unexpected(sql::Error{SQLITE_NOTFOUND, "query", "Query returned no rows"});
  return *id;
}

StorageResult<std::int64_t> add_chunk(const NewDocChunk& c, std::int64_t now_ms, storage::StorePool& p) {
  return p.with_conn(Domain::Docs, [&](sql::Db& db) -> StorageResult<std::int64_t> {
    // One transaction, so that a chunk is not stored without its full-text row and its job. An
    // error returned by any step ends it.
    return sql::with_transaction(
        db,
        [&]() -> StorageResult<std::int64_t> {
          auto id = cached_i64(db, kInsertNewChunk, c.doc_id, c.chunk_idx, c.text, c.range_start, c.range_end, now_ms);
          // DO NOTHING returns no row on a conflict, so an empty answer without an error means
          // that this doc_id and chunk_idx are already stored, perhaps soft-deleted. The upsert
          // then replaces the chunk and answers its existing id.
          if (id && !*id)
            id = cached_i64(db, kUpsertChunk, c.doc_id, c.chunk_idx, c.text, c.range_start, c.range_end, now_ms);
          if (!id) return std::unexpected(step_failed("add_chunk INSERT doc_chunks", id.error()));
          if (!*id) return std::unexpected(StorageError::internal("add_chunk SELECT id: Query returned no rows"));
          const std::int64_t chunk_id = **id;
          if (auto r = db.execute_cached(kInsertFts, chunk_id, c.text); !r)
            return std::unexpected(step_failed(
                "add_chunk INSERT FTS rowid=" + std::to_string(chunk_id) + " text_len=" + std::to_string(c.text.size()),
                r.error()));
          if (auto r = ensure_embed_model_row(db, embedder().name()); !r)
            return std::unexpected(step_failed("add_chunk ensure_embed_model_row", r.error()));
          if (auto r = db.execute_cached(kQueueChunkJob, chunk_id, now_ms); !r)
            return std::unexpected(step_failed("add_chunk INSERT embed_jobs id=" + std::to_string(chunk_id), r.error()));
          return chunk_id;
        },
        [](std::string_view step, const sql::Error& e) {
          // A failed BEGIN keeps its own storage error; a later failure of the transaction itself
          // is reported as the commit.
          return step == "begin" ? StorageError(e) : step_failed("add_chunk commit", e);
        },
        "BEGIN DEFERRED");
  });
}

// The update fires the soft-delete trigger for each chunk, which removes its vector, its full-text
// row and its jobs that are not done. A document with no live chunk answers 0.
StorageResult<std::uint64_t> soft_delete_doc(std::string_view doc_id, std::int64_t now_ms, storage::StorePool& p) {
  return p.with_conn(Domain::Docs, [&](sql::Db& db) -> StorageResult<std::uint64_t> {
    auto n = HALM_TRY(db.execute(kSoftDeleteDoc, now_ms, doc_id));
    return static_cast<std::uint64_t>(n);
  });
}

StorageResult<std::uint64_t> soft_delete_by_prefix(std::string_view prefix, storage::StorePool& p) {
  const std::int64_t now = clock::now_ms();
  return p.with_conn(Domain::Docs, [&](sql::Db& db) -> StorageResult<std::uint64_t> {
    auto n = HALM_TRY(db.execute(kSoftDeleteByPrefix, now, prefix));
    return static_cast<std::uint64_t>(n);
  });
}

StorageResult<void> set_context_blurb(std::string_view doc_id, std::int64_t chunk_idx, std::string_view blurb,
                                      storage::StorePool& p) {
  return p.with_conn(Domain::Docs, [&](sql::Db& db) -> StorageResult<void> {
    return sql::with_transaction(
        db,
        [&]() -> StorageResult<void> {
          auto id = db.query_i64(kChunkId, doc_id, chunk_idx);
          if (!id || !*id) return {};  // nothing to change; the transaction just ends
          // Blurb and requeue share the transaction, so a new blurb is not kept without its jobs
          // being set back.
          HALM_TRY_VOID(db.execute(kSetBlurb, blurb, **id));
          HALM_TRY_VOID(db.execute(kRequeueChunkJobs, **id));
          return {};
        },
        [](std::string_view, const sql::Error& e) { return StorageError(e); }, "BEGIN DEFERRED");
  });
}

StorageResult<std::vector<std::string>> list_doc_ids_by_prefix(std::string_view like_pattern, storage::StorePool& p) {
  return p.with_conn(Domain::Docs, [&](sql::Db& db) -> StorageResult<std::vector<std::string>> {
    auto st = HALM_TRY(db.prepare(kDocIds));
    HALM_TRY_VOID(st.bind(1, like_pattern));
    std::vector<std::string> out;
    for (;;) {
      // An error part way through returns at once, and the ids read so far are dropped.
      bool more = HALM_TRY(st.step());
      if (!more) return out;
      out.push_back(HALM_TRY(st.col_text(0)));
    }
  });
}

StorageResult<std::vector<DocChunkRow>> list_chunks_for_doc(std::string_view doc_id, storage::StorePool& p) {
  return p.with_conn(Domain::Docs, [&](sql::Db& db) -> StorageResult<std::vector<DocChunkRow>> {
    return sql::query_all(db, chunks_for_doc_sql(), doc_chunk_row(), doc_id);
  });
}

}  // namespace halm::search
