// The frame of every audited agent tool: the work is timed, the tool's metrics
// are emitted and one audit row is written, then the work's answer goes to
// the page unchanged.
//
//   return agent::tools::audited_call(pool, "agent_get_photo", agent_id, args_json, [&]() -> agent::tools::ToolResult {
//     auto row = HALM_TRY_OR(...);
//     return agent::tools::ToolSuccess{json, "returned 1 photo"};
//   });
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/command.h"
#include "storage/registry.h"

namespace halm::agent::tools {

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

}  // namespace halm::agent::tools
