/*
 * Runs the mail search and the thread lookup as audited calls. Each function builds a small JSON
 * argument text first, then hands audited_call a closure that queries the mail store and turns
 * rows into JSON plus a short summary.
 */
#include "agent/mail_tools.h"

#include <fmt/format.h>

#include "agent/audited_call.h"
#include "common/json_writer.h"
#include "email/records.h"
#include "email/store.h"

namespace halm::agent::tools {

cmd::Outcome search_emails(storage::StorePool& pool, std::string_view agent_id, std::string_view query, std::int64_t k,
                           const email::SearchModels& models) {
  // Both values are numbers, so no JSON escaping is needed: query "invoice" with k 5 gives
  // {"q_len":7,"k":5}.
  const std::string args = fmt::format("{{\"q_len\":{},\"k\":{}}}", query.size(), k);
  return audited_call(pool, "agent_search_emails", agent_id, args, [&]() -> ToolResult {
    auto hits = email::emails_hybrid_search(pool, query, k, models);
    if (!hits) return std::unexpected(hits.error().message());
    return ToolSuccess{email::write_search_hits(*hits), fmt::format("returned {} emails", hits->size())};
  });
}

cmd::Outcome search_emails(storage::StorePool& pool, std::string_view agent_id, std::string_view query,
                           std::int64_t k) {
  return search_emails(pool, agent_id, query, k, email::search_models(pool));
}

cmd::Outcome get_thread(storage::StorePool& pool, std::string_view agent_id, const std::string& thread_id) {
  // The id is free text, so it goes through the JSON writer rather than fmt; unlike a query, it is
  // recorded whole.
  const std::string args = wire::json_object([&](wire::ObjectWriter& o) { o.field("thread_id", thread_id); });
  return audited_call(pool, "agent_get_thread", agent_id, args, [&]() -> ToolResult {
    auto rows = email::thread_emails(pool, thread_id);
    if (!rows) return std::unexpected(rows.error().message());
    // A lookup that yields no rows is still a success, with "returned 0 emails in thread".
    return ToolSuccess{email::write_email_rows(*rows), fmt::format("returned {} emails in thread", rows->size())};
  });
}

}  // namespace halm::agent::tools
