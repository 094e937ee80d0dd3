// The audited agent tools over the stored mail: the hybrid search and one
// thread's messages. The query itself never reaches the audit log, only its
// length in bytes.
//
//   auto hits = agent::tools::search_emails(pool, "agent-7", "quarterly numbers", 10);
//   auto mails = agent::tools::get_thread(pool, "agent-7", thread_id);
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/command.h"
#include "email/hybrid_search.h"
#include "storage/registry.h"

namespace halm::agent::tools {

cmd::Outcome search_emails(storage::StorePool& pool, std::string_view agent_id, std::string_view query, std::int64_t k,
                           const email::SearchModels& models);
cmd::Outcome search_emails(storage::StorePool& pool, std::string_view agent_id, std::string_view query, std::int64_t k);
cmd::Outcome get_thread(storage::StorePool& pool, std::string_view agent_id, const std::string& thread_id);

}  // namespace halm::agent::tools
