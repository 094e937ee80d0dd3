// The audited agent tool over the document chunks: the hybrid search over the
// agent's own corpus (ids beginning exactly "agent:" + agent id + ":") unless
// a LIKE prefix is given, and one agent_audit row per call ({"q_len", "k",
// "prefix"} as its arguments, never the query itself).
//
//   auto hits = agent::tools::query_doc("agent-7", "budget", 5, std::nullopt);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.h"
#include "storage/registry.h"

namespace halm::agent::tools {

cmd::Outcome query_doc(std::string_view agent_id, std::string_view query, std::int64_t k,
                       const std::optional<std::string>& prefix, storage::StorePool& p = storage::pool());
std::string query_doc_args_json(std::string_view query, std::int64_t k, const std::optional<std::string>& prefix);

}  // namespace halm::agent::tools
