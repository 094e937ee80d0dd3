// Hybrid search over the stored mail: the vector list (email_vec) and the
// full-text list (emails_fts, bm25) fused by reciprocal rank, the pool then
// optionally reranked.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "email/records.h"
#include "storage/error.h"
#include "storage/registry.h"

namespace halm::email {

// What the search needs of the embedding side, so tests can choose vectors
// and failures.
struct SearchModels {
  // The query's vector, or the embedder's error text ("model: ...").
  std::function<std::expected<std::vector<float>, std::string>(std::string_view)> embed;
  // The hash fallback serves: its vectors carry no meaning, so the vector list is skipped.
  std::function<bool()> is_fallback;
  std::function<bool()> use_reranker;
  // (id, score) in the reranker's order, or its error.
  std::function<std::expected<std::vector<std::pair<std::int64_t, double>>, std::string>(
      std::string_view, const std::vector<std::pair<std::int64_t, std::string>>&)>
      rerank;
};
// The process-wide embedder, its fallback test, the reranker policy (read
// from the photos store of `pool`) and the reranker.
SearchModels search_models(storage::StorePool& pool);

// One row of either list: the email id, its distance or rank, the row.
struct ListedRow {
  std::int64_t id = 0;
  double value = 0;
  EmailRow row;
};

// 1..100.
std::int64_t clamp_k(std::int64_t k);

// Merge, rank, fuse (1 / (60 + r) per list), pool (min(5k', 50)), then
// rerank the pool when asked and it holds more than k' hits; else the first
// k' hits of the pool. `rerank` failing falls back to the pool.
using RerankFn = std::function<std::expected<std::vector<std::pair<std::int64_t, double>>, std::string>(
    const std::vector<std::pair<std::int64_t, std::string>>&)>;
std::vector<EmailSearchHit> fuse_hits(const std::vector<ListedRow>& vector_rows,
                                      const std::vector<ListedRow>& fts_rows, std::int64_t k_clamped,
                                      bool rerank_on, const RerankFn& rerank);

storage::StorageResult<std::vector<EmailSearchHit>> emails_hybrid_search(storage::StorePool& pool,
                                                                         std::string_view query, std::int64_t k,
                                                                         const SearchModels& models);
storage::StorageResult<std::vector<EmailSearchHit>> emails_hybrid_search(storage::StorePool& pool,
                                                                         std::string_view query, std::int64_t k);

}  // namespace halm::email
