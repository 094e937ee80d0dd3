/*
 * Holds problem reports in a table until they are delivered, and decides which address they go to.
 * enqueue makes room when the table is at its cap, then upserts by exception signature, so a
 * repeated report replaces the payload of its row instead of adding one. The endpoint is looked up
 * separately on each call, from a stored override or the built-in address. Rows live in the
 * agent-audit store, the override in the photos store.
 */
#include "diagnostics/outbox.h"

#include <mutex>

#include "app/hostlog.h"
#include "app/http.h"
#include "app/startup.h"
#include "common/clock.h"
#include "storage/meta.h"

#ifndef HALM_REPORT_SERVICE_BASE
// Applies only when the build does not define the macro. The .invalid ending is reserved and never
// resolves, so a build that delivers reports to the built-in address must define its own base.
#define HALM_REPORT_SERVICE_BASE "https://reports.halm.invalid"
#endif

namespace halm::diagnostics::bug_report {

namespace {

constexpr const char* kCountRows = "SELECT COUNT(*) FROM bug_report_outbox";
// First choice for eviction: reports already given up on, oldest first, at most ?1 of them.
constexpr const char* kEvictGivenUp = R"sql(
DELETE FROM bug_report_outbox WHERE id IN (
  SELECT id FROM bug_report_outbox WHERE status = 'failed_permanent' ORDER BY created_at ASC, id ASC LIMIT ?1))sql";
// Second choice: rows still queued after five or more attempts. A queued row with fewer attempts
// is not evicted by either statement.
constexpr const char* kEvictExhausted = R"sql(
DELETE FROM bug_report_outbox WHERE id IN (
  SELECT id FROM bug_report_outbox WHERE status = 'queued' AND attempts >= 5 ORDER BY created_at ASC, id ASC LIMIT ?1))sql";
// RETURNING names the row itself, whether it was inserted or updated.
constexpr const char* kUpsertReport = R"sql(
INSERT INTO bug_report_outbox (payload_json, signature_hash, status, attempts, created_at, next_retry_at)
VALUES (?1, ?2, 'queued', 0, ?3, ?3)
ON CONFLICT(signature_hash) DO UPDATE SET payload_json = excluded.payload_json, status = 'queued',
  next_retry_at = excluded.next_retry_at, last_error = NULL
RETURNING id)sql";
const std::string kSelectList =
    "SELECT " + outbox_row().select_list() + " FROM bug_report_outbox ORDER BY created_at DESC, id DESC LIMIT ?1";
constexpr const char* kDeleteAll = "DELETE FROM bug_report_outbox";

storage::StorageResult<std::int64_t> count_rows(storage::StorePool& pool) {
  return pool.with_conn(storage::Domain::AgentAudit, [](sql::Db& db) -> storage::StorageResult<std::int64_t> {
    auto n = HALM_TRY(db.query_i64(kCountRows));
    return n.value_or(0);
  });
}

// n must be positive, since SQLite reads a negative LIMIT as no limit. The callers pass at least
// 1.
storage::StorageResult<void> evict(storage::StorePool& pool, const char* sql, std::int64_t n) {
  return pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) -> storage::StorageResult<void> {
    HALM_TRY_VOID(db.execute(sql, n));
    return {};
  });
}

// scheme://host:port of a refused value: its path, query and user info may
// carry a token.
std::string origin_for_log(std::string_view url) {
  auto p = http::parse_url(url);
  if (!p) return "<invalid url>";
  // Only an IPv6 host contains a colon; brackets keep it apart from the port.
  const bool v6 = p->host.find(':') != std::string::npos;
  return p->scheme + "://" + (v6 ? "[" + p->host + "]" : p->host) + ":" + std::to_string(p->port);
}

}  // namespace

storage::StorageResult<std::int64_t> enqueue(storage::StorePool& pool, const BugReportPayload& payload) {
  const std::string json = payload_json(payload);
  const std::string& key = payload.exception.signature_hash;
  const std::int64_t now = clock::now_ms();

  const std::int64_t n = HALM_TRY(count_rows(pool));
  if (n >= kOutboxSoftCap) {
    // Frees one place more than the excess, for the row about to come: 1003 rows evict 4, leaving
    // 999, and the insert makes 1000.
    HALM_TRY_VOID(evict(pool, kEvictGivenUp, n - (kOutboxSoftCap - 1)));
    const std::int64_t m = HALM_TRY(count_rows(pool));
    // Counted again because the first pass may have found too few rows. If this one does too, the
    // report is still queued and the table grows past the cap.
    if (m >= kOutboxSoftCap) HALM_TRY_VOID(evict(pool, kEvictExhausted, m - (kOutboxSoftCap - 1)));
  }
  return pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) -> storage::StorageResult<std::int64_t> {
    // On a conflict the row keeps its id and created_at, so a replaced report does not move to the
    // front of outbox_list.
    auto st = HALM_TRY(db.prepare(kUpsertReport));
    HALM_TRY_VOID(st.bind_all(json, key, now));
    // RETURNING yields a row for an insert and an update alike, so having none is an internal
    // error.
    if (!HALM_TRY(st.step()))
      return std::unexpected(storage::StorageError::internal("outbox upsert returned no row"));
    // The id is read while the statement still stands on its row, before run() moves it on.
    const std::int64_t id = HALM_TRY(st.col_i64(0));
    HALM_TRY_VOID(st.run());  // finishes the statement, so its write is complete
    return id;
  });
}

std::string builtin_endpoint() { return std::string(HALM_REPORT_SERVICE_BASE) + std::string(kReportPath); }

// Plain http needs both test mode and a loopback host; a value that does not parse or has another
// scheme is refused.
bool usable_endpoint_override(std::string_view value, bool test_mode) {
  auto url = http::parse_url(value);
  if (!url) return false;
  if (url->scheme == "https") return true;
  return url->scheme == "http" && test_mode && http::is_loopback_host(url->host);
}

std::string endpoint(storage::StorePool& pool) {
  auto value = storage::meta_get(pool, storage::Domain::Photos, kEndpointMetaKey);
  // A failed read and a missing override end the same way, so a storage error does not stop the
  // caller from getting an address.
  if (!value || !*value) return builtin_endpoint();
  if (usable_endpoint_override(**value, startup::test_mode())) return **value;
  // The panel asks every few seconds: say it once per value.
  static std::mutex mu;
  // Only the latest refused value is remembered, for the whole process: A, A, B, A logs three
  // lines.
  static std::string last_refused;
  std::lock_guard lk(mu);
  if (last_refused != **value) {
    last_refused = **value;
    hostlog::line("[halm:bug-outbox] report endpoint override ignored (only https URLs are used): " +
                  origin_for_log(**value));
  }
  return builtin_endpoint();
}

storage::StorageResult<std::vector<OutboxRow>> outbox_list(storage::StorePool& pool,
                                                           std::optional<std::int64_t> limit) {
  return pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) {
    // The default limit is bound like a given one, so a negative limit reaches SQLite and lifts
    // the bound.
    return sql::query_all(db, kSelectList, outbox_row(), limit.value_or(50));
  });
}

storage::StorageResult<std::int64_t> outbox_clear(storage::StorePool& pool) {
  return pool.with_conn(storage::Domain::AgentAudit, [](sql::Db& db) { return db.execute(kDeleteAll); });
}

}  // namespace halm::diagnostics::bug_report
