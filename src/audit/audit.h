// The agent audit log: one agent_audit row per audited tool call, written
// through record_audit (the agent tools' audited_call frames each call with it)
// and read back newest first.
//
//   audit::record_audit(pool, "agent-7", "agent_get_photo", R"({"id":42})", "returned 1 photo", ms, true);
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/error.h"
#include "storage/registry.h"

namespace halm::audit {

// One row as written.
struct AuditRow {
  std::int64_t ts = 0;
  std::string agent_id;
  std::string tool;
  std::string args_json;
  std::optional<std::string> result_summary;
  std::optional<std::int64_t> duration_ms;
  bool ok = false;
};

// Writes one row stamped with the wall clock now. Every failure (storage not
// initialised, no agent-audit store, a poisoned lock, the insert) is dropped:
// the call is then missing from the log and nothing else changes.
void record_audit(storage::StorePool& pool, std::string_view agent_id, std::string_view tool,
                  std::string_view args_json, const std::optional<std::string>& result_summary,
                  std::uint64_t duration_ms, bool ok);

// The newest rows (by ts), of one agent (compared exactly) or of all, as the
// JSON text of an array of records {agent_id, args_json, duration_ms, ok,
// result_summary, tool, ts}. The caller clamps `limit`.
storage::StorageResult<std::string> audit_recent(storage::StorePool& pool, const std::optional<std::string>& agent_id,
                                                 std::int64_t limit);
// The command's clamp of `limit`: 1..100.
std::int64_t clamp_audit_limit(std::int64_t limit);

// Whole milliseconds since `start` on the monotonic clock, truncated.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace halm::audit
