/*
 * Turns an exception into a signature and keeps one row per signature in the agent-audit store.
 * Ingest hashes first, then runs a single upsert that either inserts the row or raises its count,
 * and hands the signature back as the key for later work. The two readers filter on last_seen, so
 * an old exception counts as recent again once it repeats.
 */
#include "diagnostics/exceptions.h"

#include "common/clock.h"
#include "common/hash.h"
#include "common/metrics.h"
#include "common/text.h"
#include "diagnostics/host_info.h"

namespace halm::diagnostics::bug_report {

namespace {

// Limits only the hash input; the stored message stays whole. Messages that differ only after this
// point share a signature.
constexpr std::size_t kMessageHashBytes = 200;

// One statement, so concurrent ingests of one signature each add exactly 1.
constexpr const char* kUpsertException = R"sql(
INSERT INTO exception_events (signature_hash, class, message, first_stack, first_seen, last_seen, count, build_sha,
                              reported_to_outbox)
VALUES (?1, ?2, ?3, ?4, ?5, ?5, 1, ?6, 0)
ON CONFLICT(signature_hash) DO UPDATE SET last_seen = excluded.last_seen, count = count + 1)sql";

// The column list comes from the same spec that reads the rows, so the two cannot drift apart. id
// breaks ties between equal last_seen values.
const std::string kSelectRecent = "SELECT " + exception_summary_row().select_list() +
                                  " FROM exception_events WHERE last_seen >= ?1 ORDER BY last_seen DESC, id DESC LIMIT ?2";
constexpr const char* kCountSince = "SELECT COUNT(*) FROM exception_events WHERE last_seen >= ?1";

std::string_view first_stack_line(std::optional<std::string_view> stack) {
  if (!stack) return {};
  std::size_t pos = 0;
  while (pos < stack->size()) {
    // next_line moves pos past the line it returns, which is what ends the loop.
    auto line = text::trim(text::next_line(*stack, pos));
    if (!line.empty()) return line;
  }
  return {};
}

}  // namespace

std::string signature_hash(std::string_view cls, std::string_view message, std::optional<std::string_view> stack) {
  // The separators stay when a part is empty: class "E", message "m" and no stack hash as "E|m|".
  std::string input(cls);
  input += '|';
  input += text::cut_at_boundary(message, kMessageHashBytes);
  input += '|';
  input += first_stack_line(stack);
  return hash::sha256_hex(input);
}

storage::StorageResult<std::string> ingest_exception(storage::StorePool& pool, const ExceptionIngest& e) {
  const std::int64_t now = clock::now_ms();
  std::string sig = signature_hash(e.cls, e.message, e.stack);
  // A build named by the caller wins over the one from this process's environment.
  const std::string build = e.build_sha ? *e.build_sha : build_sha();
  HALM_TRY_VOID(pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) -> storage::StorageResult<void> {
    // On a repeat the bound message, stack and build are dropped: the row keeps those of the first
    // occurrence.
    HALM_TRY_VOID(db.execute(kUpsertException, sig, e.cls, e.message, e.stack, now, build));
    return {};
  }));
  metrics::counter("bug_report.exception_ingested");
  return sig;
}

storage::StorageResult<std::vector<ExceptionSummary>> exception_recent(storage::StorePool& pool, std::int64_t since_ms,
                                                                       std::optional<std::int64_t> limit) {
  return pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) {
    return sql::query_all(db, kSelectRecent, exception_summary_row(), since_ms, limit.value_or(20));
  });
}

storage::StorageResult<std::int64_t> exception_count(storage::StorePool& pool, std::int64_t since_ms) {
  return pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) -> storage::StorageResult<std::int64_t> {
    // Counts rows, not occurrences: a signature seen 500 times adds 1.
    auto n = HALM_TRY(db.query_i64(kCountSince, since_ms));
    return n.value_or(0);
  });
}

}  // namespace halm::diagnostics::bug_report
