/*
 * Runs an agent's document search under the audit wrapper. query_doc first fixes the logged
 * arguments and the search scope, then gives audited_call a callback that returns either the hits
 * as JSON with a short summary or the error's message. The callback captures by reference, so it
 * must run before query_doc returns.
 */
#include "agent/doc_tools.h"

#include "agent/audited_call.h"
#include "common/json_writer.h"
#include "search/docs.h"
#include "search/embed.h"
#include "search/records.h"

namespace halm::agent::tools {

std::string query_doc_args_json(std::string_view query, std::int64_t k, const std::optional<std::string>& prefix) {
  return wire::json_object([&](wire::ObjectWriter& o) {
    // The length is in bytes, so "é" in UTF-8 counts as 2.
    o.field("q_len", static_cast<std::uint64_t>(query.size())).field("k", k).field("prefix", prefix);
  });
}

cmd::Outcome query_doc(std::string_view agent_id, std::string_view query, std::int64_t k,
                       const std::optional<std::string>& prefix, storage::StorePool& p) {
  using search::DocPrefix;
  const std::string args = query_doc_args_json(query, k, prefix);
  // Without a prefix an agent searches its own corpus only, matched exactly.
  const DocPrefix scope = prefix ? DocPrefix{*prefix, DocPrefix::Match::Like}
                                 : DocPrefix{"agent:" + std::string(agent_id) + ":", DocPrefix::Match::Exact};
  return audited_call(p, "agent_query_doc", agent_id, args, [&]() -> ToolResult {
    auto hits = search::docs_search(query, k, scope, p, search::embedder(), search::reranker());
    if (!hits) return std::unexpected(hits.error().message());
    return ToolSuccess{search::doc_search_hits_to_json(*hits), "returned " + std::to_string(hits->size()) + " chunks"};
  });
}

}  // namespace halm::agent::tools
