// The problem-report outbox: one row per exception signature in the
// agent-audit store, waiting for delivery; a soft cap of 1000 rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/records.h"
#include "storage/registry.h"

namespace halm::diagnostics::bug_report {

inline constexpr std::int64_t kOutboxSoftCap = 1000;
inline constexpr std::string_view kEndpointMetaKey = "policy.bug_reports.endpoint";
inline constexpr std::string_view kReportPath = "/report_bugs/bug_report/v1/reports";

// Queues the report (evicting given-up rows past the soft cap first) and
// answers the id of its row, also when an existing row of the signature was
// replaced and re-queued.
storage::StorageResult<std::int64_t> enqueue(storage::StorePool& pool, const BugReportPayload& payload);

// The built-in endpoint: the report service's base address (a build setting) + kReportPath.
std::string builtin_endpoint();
// Whether an override from the meta key may be used: an https URL with a host,
// or plain http to a loopback host while test_mode.
bool usable_endpoint_override(std::string_view value, bool test_mode);
// The endpoint in use: the photos store's override when usable, else the
// built-in one (an unusable override is logged once per value). Never fails.
std::string endpoint(storage::StorePool& pool);

// Newest created_at first; limit none = 50, negative = all.
storage::StorageResult<std::vector<OutboxRow>> outbox_list(storage::StorePool& pool, std::optional<std::int64_t> limit);
// Deletes every row; answers how many.
storage::StorageResult<std::int64_t> outbox_clear(storage::StorePool& pool);

}  // namespace halm::diagnostics::bug_report
