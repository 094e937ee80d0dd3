/*
 * Answers a mail query from two ranked lists, nearest vectors and full-text matches, merged by
 * email id and cut to the requested count. The query is embedded before the mail connection is
 * taken; both lists are then read over that one connection at twice the clamped count, which gives
 * fusion more candidates than it returns. fuse_hits touches no database itself and reaches the
 * reranker through a callback.
 */
#include "email/hybrid_search.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "common/json_writer.h"
#include "email/store.h"
#include "search/docs.h"
#include "search/embed.h"
#include "search/rank_fusion.h"

namespace halm::email {

namespace {

using storage::Domain;
using storage::StorageError;
using storage::StorageResult;

// Both list queries share one layout that read_list depends on: row id in column 0, score in
// column 1, email columns from 2 on.
const std::string kVectorQuery = "SELECT v.rowid, v.distance, " + email_row_spec_joined().select_list() +
                                 " FROM email_vec v JOIN emails e ON e.id = v.rowid"
                                 " WHERE v.embedding MATCH ?1 AND k = ?2 AND e.deleted_at IS NULL"
                                 " ORDER BY v.distance";
// FTS5's bm25 gives better matches smaller values, so ascending order puts the best first, just as
// it does for distances.
const std::string kFtsQuery = "SELECT f.rowid, bm25(emails_fts) AS rank, " + email_row_spec_joined().select_list() +
                              " FROM emails_fts f JOIN emails e ON e.id = f.rowid"
                              " WHERE emails_fts MATCH ?1 AND e.deleted_at IS NULL ORDER BY rank LIMIT ?2";

// Steps a prepared, bound list query to its end.
sql::Result<std::vector<ListedRow>> read_list(sql::Stmt& st) {
  // Errors leave here as plain sql::Error, since fts_attempt still has to look at their code and
  // op.
  std::vector<ListedRow> out;
  for (;;) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return out;
    ListedRow r;
    auto id = st.col_i64(0);
    if (!id) return std::unexpected(std::move(id.error()));
    auto value = st.col_f64(1);
    if (!value) return std::unexpected(std::move(value.error()));
    auto row = email_row_from(st, 2);
    if (!row) return std::unexpected(std::move(row.error()));
    out.push_back({*id, *value, std::move(*row)});
  }
}

StorageResult<std::vector<ListedRow>> vector_list(sql::Db& db, const std::string& blob, std::int64_t n) {
  auto st = db.prepare(kVectorQuery);
  if (!st) return std::unexpected(StorageError(st.error()));
  if (auto b = st->bind_all(sql::Blob{blob}, n); !b) return std::unexpected(StorageError(b.error()));
  return read_list(*st);
}

// Unreadable is an outcome rather than an error, so that fts_list can try again with a quoted
// query.
enum class FtsOutcome { Rows, Unreadable };

// The full-text list for one query text. A query FTS5 cannot read (a syntax
// error, a column it lacks: SQLITE_ERROR while stepping) is "unreadable";
// every other failure is the search's.
StorageResult<std::pair<FtsOutcome, std::vector<ListedRow>>> fts_attempt(sql::Db& db, std::string_view q,
                                                                          std::int64_t n) {
  auto st = db.prepare(kFtsQuery);
  if (!st) return std::unexpected(StorageError(st.error()));
  if (auto b = st->bind_all(q, n); !b) return std::unexpected(StorageError(b.error()));
  auto rows = read_list(*st);
  if (rows) return std::pair{FtsOutcome::Rows, std::move(*rows)};
  // The mask reduces an extended SQLite code to its primary one: 257 & 0xFF is 1, SQLITE_ERROR.
  // The op test keeps failures outside stepping as real errors.
  if ((rows.error().code & 0xFF) == SQLITE_ERROR && rows.error().op == "step")
    return std::pair{FtsOutcome::Unreadable, std::vector<ListedRow>{}};
  return std::unexpected(StorageError(rows.error()));
}

// The text is tried as typed first, so FTS5 operators in it work. Only when FTS5 cannot read it
// are the tokens quoted and the search run once more.
StorageResult<std::vector<ListedRow>> fts_list(sql::Db& db, std::string_view query, std::int64_t n) {
  auto first = fts_attempt(db, query, n);
  if (!first) return std::unexpected(std::move(first.error()));
  if (first->first == FtsOutcome::Rows) return std::move(first->second);
  const std::string quoted = search::quote_fts_tokens(query);
  // With no tokens left, or a text equal to the one that just failed, a second attempt could find
  // nothing new.
  if (quoted.empty() || quoted == query) return std::vector<ListedRow>{};
  auto second = fts_attempt(db, quoted, n);
  if (!second) return std::unexpected(std::move(second.error()));
  return std::move(second->second);  // still unreadable: no full-text hits
}

std::string rerank_text(const EmailRow& r) { return r.subject.value_or("") + " " + r.snippet.value_or(""); }

}  // namespace

std::int64_t clamp_k(std::int64_t k) { return std::clamp<std::int64_t>(k, 1, 100); }

std::vector<EmailSearchHit> fuse_hits(const std::vector<ListedRow>& vector_rows,
                                      const std::vector<ListedRow>& fts_rows, std::int64_t kc, bool rerank_on,
                                      const RerankFn& rerank) {
  // The hit table, in the order hits were met.
  std::vector<EmailSearchHit> hits;
  // Email id to index in hits. Indexes stay valid because hits is only appended to.
  std::map<std::int64_t, std::size_t> at;
  for (const auto& r : vector_rows) {
    // The list is nearest first, so a repeated id keeps its smallest distance.
    if (at.count(r.id)) continue;
    at[r.id] = hits.size();
    hits.push_back({r.row, r.value, std::nullopt});
  }
  for (const auto& r : fts_rows) {
    auto it = at.find(r.id);
    if (it != at.end()) {
      // An email found by both lists stays one hit that carries both scores, which lets fusion add
      // up its two ranks.
      hits[it->second].bm25_rank = r.value;
      continue;
    }
    at[r.id] = hits.size();
    hits.push_back({r.row, std::nullopt, r.value});
  }

  // Equal fused scores keep the order the hits were first ranked in.
  std::vector<search::RankedValue> v, f;
  // The index into hits serves as the item key, and scores[i].item leads back through it.
  for (std::size_t i = 0; i < hits.size(); ++i) {
    if (hits[i].semantic_distance) v.push_back({i, *hits[i].semantic_distance});
    if (hits[i].bm25_rank) f.push_back({i, *hits[i].bm25_rank});
  }
  const auto scores = search::fuse_reciprocal_ranks({std::move(v), std::move(f)}, search::FusionTies::FirstRanked);

  // kc must already be clamped: a negative value would wrap to a huge size here.
  const std::size_t k = static_cast<std::size_t>(kc);
  // With k = 3 and 40 fused hits the pool is min(40, 15, 50) = 15. From k = 10 on the cap of 50
  // applies, and it bounds the result too.
  const std::size_t pool_size = std::min<std::size_t>({scores.size(), 5 * k, 50});
  std::vector<EmailSearchHit> pool;
  for (std::size_t i = 0; i < pool_size; ++i) pool.push_back(hits[scores[i].item]);

  if (rerank_on && pool.size() > k) {
    std::vector<std::pair<std::int64_t, std::string>> candidates;
    for (const auto& h : pool) candidates.emplace_back(h.email.id, rerank_text(h.email));
    auto ranked = rerank(candidates);
    if (ranked) {
      std::vector<EmailSearchHit> out;
      for (const auto& [id, score] : *ranked) {
        if (out.size() == k) break;
        // Ids the pool does not hold are skipped, and pool hits the reranker leaves out are
        // dropped, so fewer than k may come back.
        auto it = std::find_if(pool.begin(), pool.end(), [&](const EmailSearchHit& h) { return h.email.id == id; });
        if (it != pool.end()) out.push_back(*it);
      }
      return out;
    }
  }
  if (pool.size() > k) pool.resize(k);
  return pool;
}

StorageResult<std::vector<EmailSearchHit>> emails_hybrid_search(storage::StorePool& pool, std::string_view query,
                                                                std::int64_t k, const SearchModels& models) {
  const std::int64_t kc = clamp_k(k);
  // The hash fallback's vectors are noise: its neighbours would outrank real matches.
  const bool vectors = !models.is_fallback();
  std::string blob;
  if (vectors) {
    auto v = models.embed(query);
    // An embedding failure fails the whole search; it does not fall back to full text alone.
    if (!v) return std::unexpected(StorageError::internal("embed: " + v.error()));
    blob = search::vector_blob(*v);
  }
  return pool.with_conn(Domain::Mail, [&](sql::Db& db) -> StorageResult<std::vector<EmailSearchHit>> {
    std::vector<ListedRow> vrows;
    if (vectors) vrows = HALM_TRY(vector_list(db, blob, 2 * kc));
    std::vector<ListedRow> frows = HALM_TRY(fts_list(db, query, 2 * kc));
    const bool rerank_on = models.use_reranker();  // under the mail lock: mail, then photos
    return fuse_hits(vrows, frows, kc, rerank_on,
                     [&](const std::vector<std::pair<std::int64_t, std::string>>& c) { return models.rerank(query, c); });
  });
}

StorageResult<std::vector<EmailSearchHit>> emails_hybrid_search(storage::StorePool& pool, std::string_view query,
                                                                std::int64_t k) {
  return emails_hybrid_search(pool, query, k, search_models(pool));
}

}  // namespace halm::email
