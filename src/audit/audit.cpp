/*
 * Writes audited tool calls to the agent_audit table and reads them back as JSON text. Both
 * directions run their SQL inside a with_conn callback on the AgentAudit domain. Reading uses one
 * column spec both to build the SELECT list and to fill AuditRow, and write_record then turns each
 * row into a JSON object. A failed write is invisible to the caller, while a failed read returns
 * its storage error.
 */
#include "audit/audit.h"

#include <algorithm>
#include <string>

#include "common/clock.h"
#include "common/json_writer.h"
#include "common/sqlite_row.h"

namespace halm::audit {

namespace {

using storage::StorageError;
using storage::StorageResult;

// Values bind by position, so the arguments of execute in record_audit must keep this column
// order.
constexpr std::string_view kInsertAudit =
    "INSERT INTO agent_audit(ts, agent_id, tool, args_json, result_summary, duration_ms, ok) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)";

// Must stay above the two SELECT strings: they call select_list() during static initialisation,
// which runs top to bottom within a source file.
const sql::RowSpec<AuditRow> kAuditRow = sql::RowSpec<AuditRow>()
                                             .col("ts", &AuditRow::ts)
                                             .col("agent_id", &AuditRow::agent_id)
                                             .col("tool", &AuditRow::tool)
                                             .col("args_json", &AuditRow::args_json)
                                             .col("result_summary", &AuditRow::result_summary)
                                             .col("duration_ms", &AuditRow::duration_ms)
                                             .col("ok", &AuditRow::ok);

const std::string kRecentAll = "SELECT " + kAuditRow.select_list() + " FROM agent_audit ORDER BY ts DESC LIMIT ?1";
// The agent id takes ?1 here and pushes the limit to ?2, unlike kRecentAll.
const std::string kRecentOfAgent =
    "SELECT " + kAuditRow.select_list() + " FROM agent_audit WHERE agent_id = ?1 ORDER BY ts DESC LIMIT ?2";

void write_record(wire::ObjectWriter& o, const AuditRow& r) {
  o.field("agent_id", r.agent_id)
      .field("args_json", r.args_json)
      .field("duration_ms", r.duration_ms)
      .field("ok", r.ok)
      .field("result_summary", r.result_summary)
      .field("tool", r.tool)
      .field("ts", r.ts);
}

}  // namespace

void record_audit(storage::StorePool& pool, std::string_view agent_id, std::string_view tool,
                  std::string_view args_json, const std::optional<std::string>& result_summary,
                  std::uint64_t duration_ms, bool ok) {
  // The column holds signed 64-bit integers, so a larger duration is capped at INT64_MAX before
  // the cast instead of turning negative.
  const auto duration = static_cast<std::int64_t>(std::min<std::uint64_t>(duration_ms, INT64_MAX));
  // The result is dropped on purpose: a missing audit row never changes a tool's answer.
  (void)pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) -> StorageResult<void> {
    const std::int64_t ts = clock::now_ms();  // read under the store's lock, just before the insert
    auto n = db.execute(kInsertAudit, ts, agent_id, tool, args_json, result_summary, duration, std::int64_t{ok ? 1 : 0});
    if (!n) return std::unexpected(StorageError(n.error()));
    return {};
  });
}

StorageResult<std::string> audit_recent(storage::StorePool& pool, const std::optional<std::string>& agent_id,
                                        std::int64_t limit) {
  return pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) -> StorageResult<std::string> {
    // Presence of the id picks the statement, not its content: an empty string still filters, for
    // rows whose agent_id is empty.
    auto rows = agent_id ? sql::query_all(db, kRecentOfAgent, kAuditRow, *agent_id, limit)
                         : sql::query_all(db, kRecentAll, kAuditRow, limit);
    if (!rows) return std::unexpected(StorageError(rows.error()));
    return wire::json_array_of(*rows, write_record);
  });
}

// For example 0 and -5 become 1, and 500 becomes 100. SQLite reads a negative LIMIT as no limit at
// all.
std::int64_t clamp_audit_limit(std::int64_t limit) { return std::clamp<std::int64_t>(limit, 1, 100); }

// `start` must come from an earlier steady_clock reading, since a negative difference would wrap
// to a huge unsigned value.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto d = std::chrono::steady_clock::now() - start;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

}  // namespace halm::audit
