/*
 * Wraps one run of a tool's work in timing, metrics and an audit row, and turns its ToolResult
 * into a command outcome; the summary goes to the audit row alone.
 */
#include "agent/audited_call.h"

#include <chrono>

#include "audit/audit.h"
#include "common/metrics.h"

namespace halm::agent::tools {

cmd::Outcome audited_call(storage::StorePool& pool, std::string_view tool, std::string_view agent_id,
                          std::string_view args_json, const std::function<ToolResult()>& work) {
  const auto start = std::chrono::steady_clock::now();
  ToolResult r = work();
  const std::uint64_t ms = audit::elapsed_ms(start);
  const std::string name(tool);
  metrics::counter("agent_tool.calls." + name);
  metrics::histogram("agent_tool.duration_ms." + name, static_cast<double>(ms));
  if (!r) metrics::counter("agent_tool.failures." + name);
  audit::record_audit(pool, agent_id, tool, args_json, r ? r->summary : std::optional<std::string>(r.error()),
                      ms, r.has_value());
  // The moves start here, so the metrics and the audit row must read r first.
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->json);
}

}  // namespace halm::agent::tools
