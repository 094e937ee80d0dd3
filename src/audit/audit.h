// The agent audit log: one agent_audit row per audited tool call, written only
// through audited_call (which times the call, emits the tool's metrics and
// writes the row) or, for a tool that frames its call itself, record_audit.
//
//   return agent_tools::audited_call("agent_get_photo", agent_id, args_json, [&]() -> agent_tools::ToolResult {
//     auto row = HALM_TRY_OR(...);
//     return agent_tools::ToolSuccess{json, "returned 1 photo"};
//   });
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command.h"
#include "storage/error.h"
#include "storage/registry.h"

namespace halm::agent_tools {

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
void record_audit(std::string_view agent_id, std::string_view tool, std::string_view args_json,
                  const std::optional<std::string>& result_summary, std::uint64_t duration_ms, bool ok);

// The newest rows (by ts), of one agent (compared exactly) or of all, as the
// JSON text of an array of records {agent_id, args_json, duration_ms, ok,
// result_summary, tool, ts}. The caller clamps `limit`.
storage::StorageResult<std::string> audit_recent(storage::StorePool& pool, const std::optional<std::string>& agent_id,
                                                 std::int64_t limit);
// The command's clamp of `limit`: 1..100.
std::int64_t clamp_audit_limit(std::int64_t limit);

// What a tool's work answers on success: the JSON answer for the page and the
// one-line summary for the log ("returned 3 photos").
struct ToolSuccess {
  std::string json;
  std::optional<std::string> summary;
};
// On failure the error's display text, which is both the answer and the summary.
using ToolResult = std::expected<ToolSuccess, std::string>;

// The audited call: start instant, the work, the elapsed whole milliseconds,
// the metrics "agent_tool.calls.<tool>", "agent_tool.duration_ms.<tool>" and
// (failures) "agent_tool.failures.<tool>", the audit row, then the answer.
// The answer never depends on the audit write.
cmd::Outcome audited_call(storage::StorePool& pool, std::string_view tool, std::string_view agent_id,
                          std::string_view args_json, const std::function<ToolResult()>& work);
cmd::Outcome audited_call(std::string_view tool, std::string_view agent_id, std::string_view args_json,
                          const std::function<ToolResult()>& work);

// Whole milliseconds since `start` on the monotonic clock, truncated.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start);

}  // namespace halm::agent_tools
