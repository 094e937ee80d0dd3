// Where problem reports come from: the reporting agent (recurring or
// critical exceptions), reports the user files, and payloads the page built.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/records.h"
#include "storage/registry.h"

namespace halm::diagnostics::bug_report {

inline constexpr std::int64_t kRowsPerReportingPass = 50;

// "high" (quota, invalid-state), "crit" (crash, panic), "low" (network) or
// "medium", by the first of those the class contains (case-sensitive).
std::string_view default_severity(std::string_view cls);

// The automatic report of an exception row (message and stack redacted).
BugReportPayload automatic_report(const ExceptionRow& row);

// One pass of the agent over the 50 least recently seen unreported rows that
// qualify (count above 2, or a critical class).
storage::StorageResult<void> reporting_pass(storage::StorePool& pool);

// A report the user files; answers the outbox row id.
storage::StorageResult<std::int64_t> report_user(storage::StorePool& pool, std::string_view cls,
                                                 std::string_view message,
                                                 const std::optional<std::string>& telemetry_json,
                                                 const std::optional<std::string>& severity);

// A whole payload from the page, redacted and queued; answers the outbox row
// id, or "invalid payload: …" / the store's error text.
std::expected<std::int64_t, std::string> report_submit(storage::StorePool& pool, std::string_view payload_json);

// Starts the thread "halm-bug-reporter": a pass 120 s after start, then every
// 1800 s. Throws when the thread cannot be started.
void spawn_reporting_agent();

}  // namespace halm::diagnostics::bug_report
