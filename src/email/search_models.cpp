// The mail search's view of the shared embedder and reranker.
#include "email/hybrid_search.h"
#include "search/embed.h"

namespace halm::email {

// The callables look up the shared embedder and reranker at each call, not when the bundle is
// made. use_reranker holds a reference to pool, so the pool must outlive the returned
// SearchModels.
SearchModels search_models(storage::StorePool& pool) {
  SearchModels m;
  m.embed = [](std::string_view text) -> std::expected<std::vector<float>, std::string> {
    auto v = search::embedder().embed(text);
    if (!v) return std::unexpected(v.error().message());
    return std::move(*v);
  };
  m.is_fallback = [] { return search::is_stub(search::embedder()); };
  m.use_reranker = [&pool] { return search::use_reranker(pool); };
  m.rerank = [](std::string_view query, const std::vector<std::pair<std::int64_t, std::string>>& candidates)
      -> std::expected<std::vector<std::pair<std::int64_t, double>>, std::string> {
    // Copies ids and texts into the reranker's own candidate type, keeping their order.
    std::vector<search::RerankCandidate> c;
    c.reserve(candidates.size());
    for (const auto& [id, text] : candidates) c.push_back({id, text});
    return search::reranker().rerank(query, c);
  };
  return m;
}

}  // namespace halm::email
