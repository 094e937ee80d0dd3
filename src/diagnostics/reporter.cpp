#include "diagnostics/reporter.h"

#include <openssl/rand.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/hostlog.h"
#include "common/clock.h"
#include "common/hash.h"
#include "common/metrics.h"
#include "common/threads.h"
#include "common/wire.h"
#include "diagnostics/exceptions.h"
#include "diagnostics/host_info.h"
#include "diagnostics/outbox.h"
#include "diagnostics/redact.h"

namespace halm::diagnostics::bug_report {

namespace {

// Only rows that qualify are taken, so rows that never recur cannot fill
// every pass. The class test is default_severity's "crit" row: it contains
// "crash" or "panic" and none of the words of the row before it.
const std::string kSelectQualifying = "SELECT " + exception_row().select_list() + R"sql(
FROM exception_events
WHERE reported_to_outbox = 0
  AND (count > 2 OR ((instr(class, 'crash') > 0 OR instr(class, 'panic') > 0)
                     AND instr(class, 'quota') = 0 AND instr(class, 'invalid-state') = 0))
ORDER BY last_seen ASC, id ASC LIMIT ?1)sql";
constexpr const char* kMarkReported = "UPDATE exception_events SET reported_to_outbox = 1 WHERE id = ?1";

constexpr auto kFirstPassDelay = std::chrono::seconds(120);
constexpr auto kPassPeriod = std::chrono::seconds(1800);

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

VersionInfo version_info(std::string build) { return VersionInfo{std::move(build), std::nullopt, channel()}; }

// 16 hex digits that make a user report's signature its own.
std::string report_nonce() {
  unsigned char raw[8];
  if (RAND_bytes(raw, sizeof raw) != 1) {
    static std::atomic<std::uint64_t> counter{0};
    const std::uint64_t n =
        counter.fetch_add(1) ^ static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    for (int i = 0; i < 8; ++i) raw[i] = static_cast<unsigned char>(n >> (8 * i));
  }
  return hash::hex(std::string_view(reinterpret_cast<const char*>(raw), sizeof raw));
}

}  // namespace

std::string_view default_severity(std::string_view cls) {
  if (contains(cls, "quota") || contains(cls, "invalid-state")) return "high";
  if (contains(cls, "crash") || contains(cls, "panic")) return "crit";
  if (contains(cls, "network")) return "low";
  return "medium";
}

BugReportPayload automatic_report(const ExceptionRow& row) {
  BugReportPayload p;
  p.version = version_info(row.build_sha.value_or("unknown"));
  p.host = host_info();
  p.exception.cls = row.cls;
  p.exception.message = redact(row.message);
  p.exception.first_seen = row.first_seen;
  p.exception.last_seen = row.last_seen;
  p.exception.count = row.count;
  if (row.first_stack) p.exception.first_stack = redact(*row.first_stack);
  p.exception.signature_hash = row.signature_hash;
  p.telemetry = wire::Value(wire::Object{});
  p.severity = std::string(default_severity(row.cls));
  p.trigger = "auto";
  return p;
}

storage::StorageResult<void> reporting_pass(storage::StorePool& pool) {
  auto rows = HALM_TRY(pool.with_conn(storage::Domain::AgentAudit, [](sql::Db& db) {
    return sql::query_all(db, kSelectQualifying, exception_row(), kRowsPerReportingPass);
  }));
  for (const auto& row : rows) {
    if (!enqueue(pool, automatic_report(row))) continue;  // looked at again next pass
    (void)pool.with_conn(storage::Domain::AgentAudit,
                         [&](sql::Db& db) { return db.execute(kMarkReported, row.id); });
    metrics::counter("bug_report.queued");
  }
  return {};
}

storage::StorageResult<std::int64_t> report_user(storage::StorePool& pool, std::string_view cls,
                                                 std::string_view message,
                                                 const std::optional<std::string>& telemetry_json,
                                                 const std::optional<std::string>& severity) {
  const std::int64_t now = clock::now_ms();
  wire::Value telemetry;  // null unless given and valid JSON
  if (telemetry_json) {
    if (auto parsed = wire::parse(*telemetry_json)) {
      telemetry = std::move(*parsed);
      redact_json(telemetry);
    }
  }
  const std::string redacted = redact(message);
  // The whole message's hash, the time and a nonce: two reports never share a row.
  const std::string sig =
      signature_hash(cls, hash::sha256_hex(redacted) + "@" + std::to_string(now) + "@" + report_nonce(), std::nullopt);

  BugReportPayload p;
  p.version = version_info(build_sha());
  p.host = host_info();
  p.exception.cls = std::string(cls);
  p.exception.message = redacted;
  p.exception.first_seen = now;
  p.exception.last_seen = now;
  p.exception.count = 1;
  p.exception.signature_hash = sig;
  p.telemetry = std::move(telemetry);
  p.severity = severity.value_or("medium");
  p.trigger = "user";
  auto id = HALM_TRY(enqueue(pool, p));
  metrics::counter("bug_report.user_filed");
  return id;
}

std::expected<std::int64_t, std::string> report_submit(storage::StorePool& pool, std::string_view payload_json) {
  auto parsed = wire::parse(payload_json);
  if (!parsed) return std::unexpected("invalid payload: " + parsed.error().message);
  redact_json(*parsed);
  auto payload = wire::read_value(wire::record(bug_report_payload_spec()), *parsed);
  if (!payload) return std::unexpected("invalid payload: " + payload.error());
  auto id = enqueue(pool, *payload);
  if (!id) return std::unexpected(id.error().message());
  return *id;
}

void spawn_reporting_agent() {
  spawn_named("halm-bug-reporter", [] {
    std::this_thread::sleep_for(kFirstPassDelay);
    for (;;) {
      if (auto r = reporting_pass(storage::pool()); !r)
        hostlog::line("[halm:bug-reporter] pass failed: " + r.error().log_text());
      std::this_thread::sleep_for(kPassPeriod);
    }
  });
}

}  // namespace halm::diagnostics::bug_report
