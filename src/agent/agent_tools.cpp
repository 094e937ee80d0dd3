/*
 * Answers the agent's questions about the photo library and its index, and estimates the cost of a
 * reindex. Each tool prepares its arguments as JSON, then gives audited_call a closure that does
 * the store work and returns either result JSON with a short summary or an error text. Health and
 * status are computed by separate functions that do no auditing and can be called on their own.
 * Store access goes through the pool, one domain at a time, and the supervisor is asked only after
 * the photos store has been released.
 */
#include "agent/agent_tools.h"

#include <cmath>
#include <limits>

#include "agent/audited_call.h"
#include "common/clock.h"
#include "common/json_writer.h"
#include "photos/clip_text.h"
#include "photos/listing.h"
#include "photos/store.h"
#include "search/embed_worker.h"

namespace halm::agent::tools {

namespace {

using storage::Domain;
using storage::StorageError;
using storage::StorageResult;

constexpr std::int64_t kAgentListDefault = 50;
constexpr std::int64_t kAgentListMax = 200;

// ---- the statements of the index tools

constexpr std::string_view kRecentFailures =
    "SELECT COUNT(*) FROM embed_jobs WHERE status = 'failed' AND finished_at > ?1";
// Has no time limit, unlike the count above, so a reason can be reported while the count of recent
// failures is 0.
constexpr std::string_view kLastFailure =
    "SELECT last_error FROM embed_jobs WHERE status = 'failed' ORDER BY finished_at DESC LIMIT 1";
constexpr std::string_view kStaleThumbs = "SELECT COUNT(*) FROM photos WHERE thumb_path = '__error__'";
constexpr std::string_view kWatchedPhotoDirs =
    "SELECT COUNT(*) FROM watched_dirs WHERE removed_at IS NULL AND domain = 'photos'";
constexpr std::string_view kLivePhotos = "SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL";
// An empty thumb_path is a photo still waiting for its thumbnail, as NULL is.
constexpr std::string_view kPhotosWithThumb =
    "SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL AND thumb_path IS NOT NULL AND thumb_path != '' "
    "AND thumb_path != '__error__'";
// Counts vector rows directly, without looking at whether their photo is soft-deleted, so it need
// not stay within the live photo count.
constexpr std::string_view kPhotoVectors = "SELECT COUNT(*) FROM photo_vec";
constexpr std::string_view kPendingJobs = "SELECT COUNT(*) FROM embed_jobs WHERE status = 'pending'";

// COUNT(*) always yields a row.
StorageResult<std::int64_t> count(sql::Db& db, std::string_view sql) {
  return HALM_TRY(db.query_i64(sql)).value_or(0);
}
// The same count with one value bound to ?1, which keeps the cutoff out of the SQL text.
template <class A>
StorageResult<std::int64_t> count(sql::Db& db, std::string_view sql, const A& arg) {
  return HALM_TRY(db.query_i64(sql, arg)).value_or(0);
}

std::string n_text(std::size_t n) { return std::to_string(n); }

// Shared ending for tools whose listing arrives as a store result: a store error becomes its
// message, and rows become JSON plus a summary. `what` must start with a space, as in "returned 3"
// + " similar".
ToolResult photo_list(StorageResult<std::vector<photos::PhotoRow>> rows, std::string_view what) {
  if (!rows) return std::unexpected(rows.error().message());
  return ToolSuccess{photos::ipc_json_photo_list(*rows), "returned " + n_text(rows->size()) + std::string(what)};
}

}  // namespace

// ---- photo tools

photos::ListFilter agent_list_filter(const photos::ListFilter& received) {
  // Works on a copy because the caller logs the filter as it came in. A limit of 500 becomes 200,
  // 20 stays 20, and none becomes 50.
  photos::ListFilter f = received;
  f.limit = received.limit ? std::min(*received.limit, kAgentListMax) : kAgentListDefault;
  return f;
}

cmd::Outcome search_photos(std::string_view agent_id, const photos::ListFilter& filter, storage::StorePool& pool) {
  // The log gets `filter` itself while the listing gets the capped copy, so an audit row may show
  // a limit of 500 for a call that returned at most 200.
  return audited_call(pool, "agent_search_photos", agent_id, photos::serialize_list_filter(filter), [&]() -> ToolResult {
    return photo_list(photos::list_photos(agent_list_filter(filter), pool), " photos");
  });
}

cmd::Outcome search_photos_text(std::string_view agent_id, std::string_view query, std::int64_t k,
                                storage::StorePool& pool) {
  // Clamped before the args are built, so the log shows the k that the search really used, not the
  // one sent.
  const std::int64_t kk = photos::clamp_search_k(k);
  const std::string args = wire::json_object([&](wire::ObjectWriter& o) { o.field("q_len", query.size()).field("k", kk); });
  return audited_call(pool, "agent_search_photos_text", agent_id, args, [&]() -> ToolResult {
    const auto rows = HALM_TRY(photos::search_photos_by_text(query, kk, pool));
    return ToolSuccess{photos::ipc_json_photo_list(rows), "returned " + n_text(rows.size()) + " matching photos"};
  });
}

cmd::Outcome find_similar_photos(std::string_view agent_id, std::int64_t photo_id, std::int64_t k,
                                 storage::StorePool& pool) {
  // As in the text search, the clamped k is both logged and used.
  const std::int64_t kk = photos::clamp_search_k(k);
  const std::string args =
      wire::json_object([&](wire::ObjectWriter& o) { o.field("photo_id", photo_id).field("k", kk); });
  return audited_call(pool, "agent_find_similar_photos", agent_id, args, [&]() -> ToolResult {
    return photo_list(photos::find_similar_photos(photo_id, kk, pool), " similar");
  });
}

cmd::Outcome get_photo(std::string_view agent_id, std::int64_t id, storage::StorePool& pool) {
  const std::string args = wire::json_object([&](wire::ObjectWriter& o) { o.field("id", id); });
  return audited_call(pool, "agent_get_photo", agent_id, args, [&]() -> ToolResult {
    // Two layers are unpacked here: a failed read is an error, while a read that finds no row is
    // an empty optional, which still ends as a success with its own summary.
    auto row = photos::get_photo(id, pool);
    if (!row) return std::unexpected(row.error().message());
    const std::string summary = *row ? "found photo " + std::to_string(id) : "photo " + std::to_string(id) + " not found";
    return ToolSuccess{photos::ipc_json_opt_photo(*row), summary};
  });
}

// ---- index health and status

std::expected<IndexHealth, std::string> compute_index_health(std::int64_t now_ms, storage::StorePool& pool) {
  // With now_ms 100,000,000 the cutoff is 13,600,000; a job finished at exactly that moment is
  // left out, because the statement uses ">".
  const std::int64_t cutoff = now_ms - kDayMs;
  IndexHealth h;
  auto jobs = pool.with_conn(Domain::Photos, [&](sql::Db& db) -> StorageResult<void> {
    h.recent_failures = HALM_TRY(count(db, kRecentFailures, cutoff));
    // The newest failure text is a hint only: an empty table, a NULL and a failed read all read as none.
    auto last = db.query_text(kLastFailure);
    // `last` is a result around an optional text, so both layers are tested before the double
    // dereference moves the string out.
    if (last && *last) h.last_failure_reason = std::move(**last);
    return {};
  });
  if (!jobs) return std::unexpected(jobs.error().message());
  // A separate hold of the photos store from the one above, so the two figures may come from
  // slightly different moments.
  auto stale = pool.with_conn(Domain::Photos, [&](sql::Db& db) { return count(db, kStaleThumbs); });
  if (!stale) return std::unexpected(stale.error().message());
  h.stale_thumb_errors = *stale;
  // The watched folders live in the Index domain. It is taken after the photos holds have ended,
  // so this function never nests one store inside another.
  auto dirs = pool.with_conn(Domain::Index, [&](sql::Db& db) { return count(db, kWatchedPhotoDirs); });
  if (!dirs) return std::unexpected(dirs.error().message());
  h.watched_dir_count = *dirs;
  return h;
}

std::expected<IndexStatus, std::string> compute_index_status(storage::StorePool& pool, const IndexerView& view) {
  IndexStatus s;
  // The closure fills `s` by reference and stops at the first failing count; the half-filled
  // status is then discarded, as the error is returned instead.
  auto counts = pool.with_conn(Domain::Photos, [&](sql::Db& db) -> StorageResult<void> {
    s.photos_indexed = HALM_TRY(count(db, kLivePhotos));
    s.photos_with_thumb = HALM_TRY(count(db, kPhotosWithThumb));
    s.photos_with_embedding = HALM_TRY(count(db, kPhotoVectors));
    s.embed_jobs_pending = HALM_TRY(count(db, kPendingJobs));
    s.embed_jobs_running = HALM_TRY(search::count_running_embed_jobs(db));
    s.embed_jobs_failed = HALM_TRY(search::count_failed_embed_jobs(db));
    return {};
  });
  if (!counts) return std::unexpected(counts.error().message());
  // Read after the store is released: no path holds a store and the supervisor's lock at once.
  if (auto d = view.latest_decision()) {
    // Mode and reason are taken from the same decision, so they cannot contradict each other.
    s.mode = d->mode;
    s.mode_reason = d->reason;
  } else {
    // Without a decision there is no reason to quote, so the current mode is paired with a fixed
    // text.
    s.mode = view.current_mode();
    s.mode_reason = std::string(kNotEvaluated);
  }
  return s;
}

cmd::Outcome index_health(std::string_view agent_id, storage::StorePool& pool) {
  return audited_call(pool, "agent_get_index_health", agent_id, "{}", [&]() -> ToolResult {
    // The clock is read here and passed in, which lets compute_index_health be run for any chosen
    // moment.
    const IndexHealth h = HALM_TRY(compute_index_health(clock::now_ms(), pool));
    return ToolSuccess{serialize_index_health(h), std::to_string(h.recent_failures) + " failed jobs (24h); " +
                                                       std::to_string(h.stale_thumb_errors) + " stale thumbs; " +
                                                       std::to_string(h.watched_dir_count) + " watched dirs"};
  });
}

cmd::Outcome index_status(std::string_view agent_id, storage::StorePool& pool, const IndexerView& view) {
  return audited_call(pool, "agent_get_index_status", agent_id, "{}", [&]() -> ToolResult {
    const IndexStatus s = HALM_TRY(compute_index_status(pool, view));
    return ToolSuccess{serialize_index_status(s), std::to_string(s.photos_indexed) + "/" +
                                                      std::to_string(s.photos_with_thumb) + " indexed; " +
                                                      std::to_string(s.embed_jobs_pending) + " pending embed"};
  });
}

// ---- reindex proposal

std::string reindex_cost_label(std::int64_t photo_count) {
  // The unit is chosen from the unrounded seconds and rounding comes last. 1000 photos are 166.7
  // seconds, or 2.78 minutes, and give "~3 minutes"; 359 photos are 59.8 seconds, still below the
  // minute limit, and give "~60 seconds".
  const double seconds = static_cast<double>(photo_count) / 6.0;
  double value = seconds;
  const char* unit = " seconds";
  if (seconds >= 3600) {
    value = seconds / 3600;
    unit = " hours";
  } else if (seconds >= 60) {
    value = seconds / 60;
    unit = " minutes";
  }
  const double rounded = std::round(value);  // halves away from zero
  std::int64_t n = std::numeric_limits<std::int64_t>::max();
  // The bound is 2 to the power of 63. Converting a double that large to a 64-bit integer is
  // undefined, so the cast is made only below it and n otherwise keeps the maximum.
  if (rounded < 9.2233720368547758e18) n = static_cast<std::int64_t>(rounded);
  return "~" + std::to_string(n) + unit;
}

cmd::Outcome request_reindex(std::string_view agent_id, const ReindexProposal& proposal, storage::StorePool& pool) {
  return audited_call(pool, "agent_request_reindex", agent_id, serialize_reindex_proposal(proposal),
                      [&]() -> ToolResult {
                        // Runs inside the audited closure, so a failed count is recorded as this
                        // call's error.
                        auto live = pool.with_conn(Domain::Photos, [&](sql::Db& db) { return count(db, kLivePhotos); });
                        if (!live) return std::unexpected(live.error().message());
                        // The estimate covers all live photos, whatever the proposal contains; the
                        // proposal is only echoed.
                        ReindexReply reply{proposal, reindex_cost_label(*live)};
                        return ToolSuccess{serialize_reindex_reply(reply),
                                           "proposed reindex of " + std::to_string(*live) + " photos"};
                      });
}

}  // namespace halm::agent::tools
