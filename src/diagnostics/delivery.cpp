/*
 * Sends queued problem reports by HTTP POST and records the outcome on their rows. The sender
 * thread and direct callers meet in drain_outbox, which holds one mutex for the whole pass,
 * selects due rows and hands them in turn to deliver_row. That moves a row from "queued" to
 * "sending" before the request, then to "sent", "failed_permanent" or back to "queued" with a
 * retry time. Passes do not select rows in "sending", so spawn_outbox_sender returns interrupted
 * ones to the queue before its thread starts.
 */
#include "diagnostics/delivery.h"

#include <charconv>
#include <mutex>
#include <thread>

#include "app/hostlog.h"
#include "app/network.h"
#include "common/clock.h"
#include "common/metrics.h"
#include "common/threads.h"
#include "common/try.h"
#include "diagnostics/host_info.h"
#include "diagnostics/outbox.h"

namespace halm::diagnostics::bug_report {

namespace {

// A row without a retry time is due at once. The id breaks ties between equal creation times,
// which keeps the order stable, and due_row() supplies both the column list and the reader, so the
// two stay in step.
const std::string kSelectDue = "SELECT " + due_row().select_list() +
                               " FROM bug_report_outbox WHERE status = 'queued' AND"
                               " (next_retry_at IS NULL OR next_retry_at <= ?1)"
                               " ORDER BY created_at ASC, id ASC LIMIT ?2";
// Only the pass that moves the row out of "queued" sends it.
constexpr const char* kClaimRow =
    "UPDATE bug_report_outbox SET status = 'sending', last_attempt_at = ?2 WHERE id = ?1 AND status = 'queued'";
// A row re-queued by a new report while it was being sent keeps its new payload in the queue.
constexpr const char* kRecordOutcome = R"sql(
UPDATE bug_report_outbox SET status = ?2, attempts = ?3, last_error = ?4, last_attempt_at = ?5, next_retry_at = ?6,
  sent_at = ?7 WHERE id = ?1 AND status = 'sending')sql";
// Rows still waiting for their retry time count here too, unlike in kSelectDue.
constexpr const char* kOldestQueued =
    "SELECT created_at FROM bug_report_outbox WHERE status = 'queued' ORDER BY created_at ASC LIMIT 1";
constexpr const char* kRequeueStale = R"sql(
UPDATE bug_report_outbox SET status = 'queued'
WHERE status = 'sending' AND (last_attempt_at IS NULL OR last_attempt_at < ?1))sql";

// Signed overflow is undefined in C++, and a server's Retry-After can be any 64-bit number. Going
// through unsigned makes the result wrap modulo 2^64 instead.
std::int64_t wrapping_add(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrapping_mul(std::int64_t a, std::int64_t b) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

// The mutex is never destroyed, because the sender thread loops without end and may still lock it
// while the process is running its static destructors.
std::mutex& pass_mutex() {
  static auto* m = new std::mutex();
  return *m;
}

}  // namespace

DeliveryConfig default_delivery() {
  DeliveryConfig cfg;
  cfg.pool = &storage::pool();
  cfg.make_client = [] { return http::make_client(); };
  cfg.authorization = [] { return delivery_authorization(); };
  return cfg;
}

std::optional<std::int64_t> parse_retry_after(std::string_view v) {
  std::string_view digits = v;
  const bool negative = !v.empty() && v.front() == '-';
  // std::from_chars accepts a leading minus but not a plus, so the plus has to go. A lone sign
  // leaves no digits and reads as none.
  if (!v.empty() && (v.front() == '+' || v.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // With the sign kept, the most negative value still reads; anything past the range fails.
  std::string_view number = negative ? v : digits;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), out);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return out;
}

Verdict classify(const http::Result<http::Response>& answer) {
  if (!answer) return {"queued", "network: " + answer.error().text, std::nullopt};
  const long code = answer->status;
  if (code >= 200 && code <= 299) return {"sent", std::nullopt, std::nullopt};
  std::optional<std::int64_t> retry_after;
  if (auto h = answer->header("retry-after")) retry_after = parse_retry_after(*h);
  const std::string error = "HTTP " + std::to_string(code);
  // These four statuses end the retries. Other statuses outside 2xx re-queue the row: 503 with
  // "Retry-After: 120" gives "queued", "HTTP 503" and 120.
  if (code == 400 || code == 403 || code == 413 || code == 422) return {"failed_permanent", error, retry_after};
  return {"queued", error, retry_after};
}

std::int64_t backoff_minutes(std::int64_t attempts) {
  if (attempts <= 1) return 5;
  if (attempts == 2) return 30;
  if (attempts == 3) return 120;
  if (attempts == 4) return 360;
  return 1440;
}

std::int64_t jitter_percent(std::int64_t id) {
  // The remainder is 0 to 40, so the result is -20 to 20. For id 1 it is 26, giving 6 percent. The
  // same id always gets the same value, while rows that failed together spread out.
  const std::uint64_t mixed = static_cast<std::uint64_t>(id) * 2654435761ULL;  // modulo 2^64
  return static_cast<std::int64_t>(mixed % 41) - 20;
}

std::int64_t next_retry_at(std::int64_t now, std::int64_t id, std::int64_t attempts,
                           std::optional<std::int64_t> retry_after_s) {
  // The server's wait replaces both backoff and jitter: 120 seconds means now + 120,000 ms. Zero
  // or a small negative value makes the row due by the next pass.
  if (retry_after_s) return wrapping_add(now, wrapping_mul(*retry_after_s, 1000));
  const std::int64_t wait = backoff_minutes(attempts) * 60'000;
  // For id 1 after its first failure, wait is 300,000 ms and the jitter adds 18,000, so the row is
  // due after 318,000 ms.
  return wrapping_add(wrapping_add(now, wait), jitter_percent(id) * wait / 100);
}

void deliver_row(const DeliveryConfig& cfg, http::Client& client, const std::string& url,
                 const std::string& authorization, const DueRow& row, std::int64_t now) {
  auto& pool = *cfg.pool;
  // The claim is written before the request and the connection is not held while the network is
  // busy. It also stamps last_attempt_at, which requeue_stale_sending later judges by.
  auto claimed = pool.with_conn(storage::Domain::AgentAudit,
                                [&](sql::Db& db) { return db.execute(kClaimRow, row.id, now); });
  if (!claimed || *claimed != 1) return;  // another pass has it, or it changed since the selection

  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", authorization}};
  req.body = row.payload_json;
  req.timeout = cfg.timeout;
  // Reports go out over HTTPS only; plain HTTP reaches only a loopback test
  // endpoint, which endpoint() admits in test mode alone.
  auto parts = http::parse_url(url);
  // A URL that cannot be parsed falls to "https", so plain HTTP needs an explicit "http" scheme.
  req.protocols = parts && parts->scheme == "http" ? "http" : "https";
  req.redirect_protocols = "https";
  req.discard_body = true;
  const Verdict v = classify(client.perform(req));

  const std::int64_t attempts = row.attempts + 1;
  // Stays empty for "sent" and "failed_permanent", which clears any retry time left from an
  // earlier attempt.
  std::optional<std::int64_t> next;
  if (v.status == "queued") next = next_retry_at(now, row.id, attempts, v.retry_after_s);
  std::optional<std::int64_t> sent_at;
  if (v.status == "sent") sent_at = now;
  (void)pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) {
    return db.execute(kRecordOutcome, row.id, v.status, attempts, v.last_error, now, next, sent_at);
  });
  if (v.status == "sent")
    metrics::counter("bug_outbox.sent");
  else if (v.status == "failed_permanent")
    metrics::counter("bug_outbox.failed_permanent");
  else
    metrics::counter("bug_outbox.retry");
}

std::expected<void, std::string> drain_outbox(const DeliveryConfig& cfg) {
  // Held through the requests as well, so a second caller waits for the whole pass and then
  // selects afresh.
  std::lock_guard one_pass(pass_mutex());
  const auto posture = network::network_mode();
  if (!posture || *posture == network::NetworkMode::Offline) return {};
  auto& pool = *cfg.pool;
  // One time stamp serves the whole pass: the due check, the claims and the retry times. Waits
  // therefore count from the start of the pass, not from the end of a request.
  const std::int64_t now = clock::now_ms();

  auto rows = pool.with_conn(storage::Domain::AgentAudit, [&](sql::Db& db) {
    return sql::query_all(db, kSelectDue, due_row(), now, kMaxRowsPerPass);
  });
  if (!rows) return std::unexpected(rows.error().message());
  metrics::gauge("bug_outbox.depth", static_cast<double>(rows->size()));

  auto client = cfg.make_client();
  if (!client) return std::unexpected(client.error().text);
  std::string authorization;
  // The credential is fetched when there is something to send, so a failure to get it cannot fail
  // an empty pass.
  if (!rows->empty()) {
    authorization = HALM_TRY(cfg.authorization());
  }
  const std::string url = endpoint(pool);
  for (const auto& row : *rows) deliver_row(cfg, **client, url, authorization, row, now);

  auto oldest = pool.with_conn(storage::Domain::AgentAudit,
                               [&](sql::Db& db) { return db.query_i64(kOldestQueued); });
  // The outer level is empty when the query failed, the inner one when no row is queued; both
  // report an age of 0.
  const std::int64_t age = oldest && *oldest ? (now - **oldest) / 60'000 : 0;
  metrics::gauge("bug_outbox.oldest_age_minutes", static_cast<double>(age));
  return {};
}

std::expected<void, std::string> drain_outbox() { return drain_outbox(default_delivery()); }

storage::StorageResult<std::int64_t> requeue_stale_sending(storage::StorePool& pool, std::int64_t now,
                                                           std::int64_t older_than_ms) {
  // With now at 100,000 and an age of 15,000, rows last attempted before 85,000 are re-queued; one
  // stamped exactly 85,000 stays.
  return pool.with_conn(storage::Domain::AgentAudit,
                        [&](sql::Db& db) { return db.execute(kRequeueStale, now - older_than_ms); });
}

void spawn_outbox_sender(DeliveryConfig cfg) {
  // The process that left these rows "sending" is gone: their attempt never
  // finished. Done before the thread's first pass, so that pass can take them.
  if (auto r = requeue_stale_sending(*cfg.pool, clock::now_ms(), cfg.timeout.count()); !r)
    hostlog::line("[halm:bug-outbox] re-queue of interrupted reports failed: " + r.error().log_text());
  // The thread owns its configuration from here on, so cfg must not be used after the move. The
  // pool is held by pointer and must outlive the thread.
  spawn_named("halm-bug-outbox", [cfg = std::move(cfg)] {
    for (;;) {
      // A failed pass is logged and the loop goes on, so its rows get another chance after the
      // period.
      if (auto r = drain_outbox(cfg); !r) hostlog::line("[halm:bug-outbox] drain failed: " + r.error());
      std::this_thread::sleep_for(cfg.period);
    }
  });
}

void spawn_outbox_sender() { spawn_outbox_sender(default_delivery()); }

}  // namespace halm::diagnostics::bug_report
