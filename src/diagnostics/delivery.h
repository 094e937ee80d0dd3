// Outbox delivery: passes that send due problem reports to the report
// service over HTTPS, one at a time, and schedule retries.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/http.h"
#include "diagnostics/records.h"
#include "storage/registry.h"

namespace halm::diagnostics::bug_report {

inline constexpr std::int64_t kMaxRowsPerPass = 10;

// What a pass reaches: the stores, an HTTP client per pass, the delivery
// credential, and its time limits.
struct DeliveryConfig {
  storage::StorePool* pool = nullptr;
  std::function<http::Result<std::unique_ptr<http::Client>>()> make_client;
  std::function<std::expected<std::string, std::string>()> authorization;
  std::chrono::milliseconds timeout{15'000};  // the whole request
  std::chrono::milliseconds period{60'000};   // between the end of a pass and the next
};
// The process's stores, libcurl, the per-install credential.
DeliveryConfig default_delivery();

// What one answer (or its absence) means for the row.
struct Verdict {
  std::string status;  // "sent", "failed_permanent" or "queued"
  std::optional<std::string> last_error;
  std::optional<std::int64_t> retry_after_s;  // only for answers outside 2xx
};
Verdict classify(const http::Result<http::Response>& answer);
// A whole signed 64-bit decimal ("+5", "-3", "120"); anything else (dates, blanks, overflow) is none.
std::optional<std::int64_t> parse_retry_after(std::string_view value);
// The wait after a failure, by the attempt count after it: 5, 30, 120, 360, then 1440 minutes.
std::int64_t backoff_minutes(std::int64_t attempts);
// The row's fixed jitter, -20..20 percent.
std::int64_t jitter_percent(std::int64_t id);
// When a re-queued row is due again (64-bit wrapping arithmetic).
std::int64_t next_retry_at(std::int64_t now, std::int64_t id, std::int64_t attempts,
                           std::optional<std::int64_t> retry_after_s);

// One attempt for one row of a pass: claimed only while still "queued", so
// no row is sent twice; the outcome is recorded on the row.
void deliver_row(const DeliveryConfig& cfg, http::Client& client, const std::string& url,
                 const std::string& authorization, const DueRow& row, std::int64_t now);

// One delivery pass (passes of the process run one at a time). Skipped while
// the network posture is unset or offline. Errors: the due-row query's, the
// client's or the credential's text.
std::expected<void, std::string> drain_outbox(const DeliveryConfig& cfg);
std::expected<void, std::string> drain_outbox();

// Rows a crash left "sending" for longer than older_than_ms go back to "queued".
storage::StorageResult<std::int64_t> requeue_stale_sending(storage::StorePool& pool, std::int64_t now,
                                                           std::int64_t older_than_ms);

// Re-queues the rows a crash left "sending", then starts the thread
// "halm-bug-outbox": a pass at once and after every period. Throws when the
// thread cannot be started.
void spawn_outbox_sender(DeliveryConfig cfg);
void spawn_outbox_sender();

}  // namespace halm::diagnostics::bug_report
