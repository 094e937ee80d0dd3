// The audited agent tools over the photo library and its index: each call
// builds its args JSON, runs its work inside audited_call (timing, metrics,
// one audit row) and answers the work's JSON or its error text.
//
//   auto r = agent::tools::get_photo("agent-7", 42);      // {"id":42} in the log
//   auto s = agent::tools::index_status("agent-7");
//
// The agent id is recorded as sent and never checked; results are not
// narrowed by it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agent/records.h"
#include "app/command.h"
#include "photos/records.h"
#include "search/indexer_supervisor.h"
#include "storage/registry.h"

namespace halm::agent::tools {

// ---- photo tools

// The page's filter is logged as received; the listing uses a copy whose limit
// is min(limit, 200), or 50 when none was given.
cmd::Outcome search_photos(std::string_view agent_id, const photos::ListFilter& filter,
                           storage::StorePool& pool = storage::pool());
// k is clamped to 1..200 before anything else; the query itself is never logged, only its UTF-8 length.
cmd::Outcome search_photos_text(std::string_view agent_id, std::string_view query, std::int64_t k,
                                storage::StorePool& pool = storage::pool());
cmd::Outcome find_similar_photos(std::string_view agent_id, std::int64_t photo_id, std::int64_t k,
                                 storage::StorePool& pool = storage::pool());
// A missing or soft-deleted photo answers null and is a success.
cmd::Outcome get_photo(std::string_view agent_id, std::int64_t id, storage::StorePool& pool = storage::pool());

// The listing copy of the filter (limit min(limit, 200), else 50).
photos::ListFilter agent_list_filter(const photos::ListFilter& received);

// ---- index health, status and the reindex proposal

// Where the status reads the indexer supervisor; the process's own by default.
struct IndexerView {
  std::function<std::optional<search::IndexerDecision>()> latest_decision = search::latest_indexer_decision;
  std::function<search::IndexerMode()> current_mode = search::current_indexer_mode;
};

inline constexpr std::int64_t kDayMs = 86'400'000;
inline constexpr std::string_view kNotEvaluated = "supervisor not yet evaluated";

// Failed photo jobs of the last 24 hours before `now_ms` (the boundary itself
// not counted), the newest failure text, '__error__' thumbnails (soft-deleted
// photos included) and the live watched photo folders.
std::expected<IndexHealth, std::string> compute_index_health(std::int64_t now_ms, storage::StorePool& pool);
// Six counts under one hold of the photos store, then the supervisor's mode.
std::expected<IndexStatus, std::string> compute_index_status(storage::StorePool& pool, const IndexerView& view);

cmd::Outcome index_health(std::string_view agent_id, storage::StorePool& pool = storage::pool());
cmd::Outcome index_status(std::string_view agent_id, storage::StorePool& pool = storage::pool(),
                          const IndexerView& view = {});

// "~N seconds|minutes|hours" at 6 photos a second, rounded half away from zero.
std::string reindex_cost_label(std::int64_t photo_count);
// Changes nothing: answers the proposal echoed with the estimate for the live photos.
cmd::Outcome request_reindex(std::string_view agent_id, const ReindexProposal& proposal,
                             storage::StorePool& pool = storage::pool());

}  // namespace halm::agent::tools
