/*
 * Runs the background loop that takes photos from pending to having a thumbnail. cycle checks the
 * gates and picks a batch size, batch fetches the pending rows and sorts failures into retry or
 * mark, and process does the work for one row. missing_dirs_ links the last two: process adds a
 * folder it cannot find, and the next batch keeps that folder's rows out of its query until the
 * folder is back. A static initialiser registers the starter, so nothing here has to be called by
 * name.
 */
#include "photos/tier1_worker.h"

#include <cerrno>
#include <thread>

#include "app/atomic_write.h"
#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/clock.h"
#include "common/metrics.h"
#include "common/os_io.h"
#include "common/threads.h"
#include "imaging/encode.h"
#include "imaging/resize.h"
#include "photos/thumbs.h"
#include "storage/init.h"
#include "storage/policy.h"

namespace halm::photos {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Matched as substrings of the logged error text, so rewording an error message can turn a retried
// failure into one marked on the row.
constexpr const char* kTransientMarks[] = {"No space left", "disk is full", "tempfile:", "sips spawn:"};

bool is_transient(std::string_view text) {
  for (const char* m : kTransientMarks)
    if (text.find(m) != std::string_view::npos) return true;
  return false;
}

std::expected<void, std::string> atomic_write_file(const fs::path& p, std::string_view bytes) {
  auto r = atomic_write(p, bytes, WriteOptions{.secret = true});
  if (!r) return std::unexpected(os_io::os_error_text(r.error()));
  return {};
}

}  // namespace

Tier1Worker::Tier1Worker(fs::path thumbs, Tier1Deps deps) : thumbs_(std::move(thumbs)), deps_(std::move(deps)) {}

// The shared pool is looked up at each call, not in the constructor, so a worker can be built
// without touching it.
StorePool& Tier1Worker::pool() const { return deps_.pool ? *deps_.pool : storage::pool(); }
std::int64_t Tier1Worker::now() const { return deps_.now_ms ? deps_.now_ms() : clock::now_ms(); }
void Tier1Worker::pause(std::chrono::milliseconds ms) const {
  if (deps_.sleep) deps_.sleep(ms);
  else std::this_thread::sleep_for(ms);
}

// The thumbnail is written before the row is completed, so a row never points at a file that was
// not written. If the database step fails the photo stays pending, and a retry on the same picture
// overwrites the same path, since hash and id give the same name.
PhotoResult<bool> Tier1Worker::process(const Pending& row) {
  const fs::path src = row.abspath;
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) {
    // A missing file goes only when its folder is there; a folder that is not
    // there (an unplugged drive) keeps its rows pending, out of the queue.
    if (!fs::is_directory(fs::path(row.watched_dir), ec)) {
      missing_dirs_.insert(row.watched_dir);
      return false;
    }
    // A deleted row answers true as well: it is dealt with and counts as processed in batch.
    HALM_TRY_VOID(soft_delete(now(), row.id, pool()));
    return true;
  }
  auto decoded = HALM_TRY(decode_image(fs::path(row.watched_dir), src, kThumbBox));
  const std::uint64_t hash = average_hash(decoded.image);  // the stored pixel grid, not the upright one
  auto [tw, th] = imaging::fit_within(decoded.width, decoded.height, kThumbBox);
  imaging::Image thumb = imaging::resize_triangle(decoded.image, tw, th);
  // Turned only after the resize, because tw and th were computed for the stored grid: a 256 x 192
  // target with a quarter turn becomes 192 x 256. Turning first would squeeze the picture into the
  // wrong shape.
  thumb = imaging::apply_orientation(std::move(thumb), decoded.orientation);
  const fs::path file = stem_path(thumbs_, file_stem(hash, row.id), ".webp");
  if (!platform_dirs::create_private_dirs(file.parent_path()))
    return std::unexpected(PhotoError::io(file.parent_path().string() + ": " + os_io::os_error_text(errno)));
  auto bytes = imaging::encode_webp_lossless(thumb, 40960);
  if (!bytes) return std::unexpected(PhotoError::encode(bytes.error()));
  const auto write = deps_.write_file ? deps_.write_file : atomic_write_file;
  if (auto w = write(file, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())); !w)
    return std::unexpected(PhotoError::io("write " + file.string() + ": " + w.error()));
  HALM_TRY_VOID(complete_thumbnail(decoded.width, decoded.height, hash_bytes(hash), path_text(file), row.id, now(), pool(),
                                   FileSeen{row.mtime, row.size_bytes}));
  return true;
}

storage::StorageResult<std::size_t> Tier1Worker::batch(std::int64_t limit) {
  // A folder that came back is served again.
  for (auto it = missing_dirs_.begin(); it != missing_dirs_.end();) {
    std::error_code ec;
    // erase answers the following iterator, so the loop never steps from a removed element. A
    // folder that cannot be queried counts as still missing.
    it = fs::is_directory(fs::path(*it), ec) ? missing_dirs_.erase(it) : std::next(it);
  }
  auto rows = HALM_TRY(next_pending(limit, std::vector<std::string>(missing_dirs_.begin(), missing_dirs_.end()), pool()));
  metrics::gauge("tier1.queue_depth", static_cast<double>(rows.size()));
  std::size_t processed = 0, transient = 0;
  for (const Pending& row : rows) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = process(row);
    if (r) {
      // Other rows of that folder already in this batch end here too; the query leaves them out
      // from the next batch on.
      if (!*r) continue;  // left pending: its folder is missing
      metrics::counter("tier1.processed");
      metrics::histogram("tier1.duration_ms",
                         std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      ++processed;
      continue;
    }
    metrics::counter("tier1.failed");
    const std::string text = r.error().log_text();
    hostlog::line("[halm:tier1] photo id=" + std::to_string(row.id) + " name=" + hostlog::elide_path(row.abspath) +
                  " failed: " + text);
    // A transient failure leaves the row untouched, so a later batch picks it up again. Other
    // failures are marked on the row, with the size and mtime it was fetched with.
    if (is_transient(text)) {
      ++transient;
    } else {
      (void)set_thumb_error(row.id, pool(), FileSeen{row.mtime, row.size_bytes});
    }
  }
  // One completed photo is enough to skip the long pause. With none, the 30 s come on top of the 2
  // s that cycle waits after an empty result.
  if (processed == 0 && transient > 0) {
    hostlog::line("[halm:tier1] " + std::to_string(transient) + " transient failure(s) (disk full?) — backing off 30s");
    pause(30s);
  }
  return processed;
}

void Tier1Worker::cycle() {
  const bool enabled = deps_.indexing_enabled ? deps_.indexing_enabled()
                                              : storage::policy_indexing_enabled(storage::PolicyDomain::Photos, pool());
  if (!enabled) return pause(10s);
  const std::int64_t usage = deps_.usage_mb ? deps_.usage_mb() : storage::domain_usage_mb(storage::PolicyDomain::Photos);
  const std::int64_t cap = (deps_.cap_mb ? deps_.cap_mb() : storage::policy_cap_mb("policy.cap.photos_mb", pool()))
                               .value_or(kDefaultPhotosCapMb);
  // Reaching the cap exactly already stops the work.
  if (usage >= cap) return pause(10s);
  const search::IndexerMode mode = deps_.mode ? deps_.mode() : search::current_indexer_mode();
  if (mode != search::IndexerMode::Full && mode != search::IndexerMode::Throttled) return pause(5s);
  const bool full = mode == search::IndexerMode::Full;
  // Full mode takes ten photos with 50 ms between batches; throttled mode takes one and then rests
  // a second.
  auto r = batch(full ? 10 : 1);
  if (!r) {
    hostlog::write_line(std::string("[halm:tier1] batch failed (") + (full ? "full" : "throttled") +
                        "): " + r.error().log_text());
    return pause(2s);
  }
  if (*r > 0) return pause(full ? 50ms : 1s);
  pause(2s);
}

void Tier1Worker::loop() {
  for (;;) cycle();
}

fs::path thumbs_folder() {
  auto dir = platform_dirs::app_data_dir();
  return (dir ? *dir : fs::path(".")) / "blobs" / "photo-thumbs";
}

void spawn_tier1_worker(Tier1Deps deps) {
  const fs::path t = thumbs_folder();
  platform_dirs::create_private_dirs(t);  // a failure shows when a thumbnail is written
  // The thread's closure holds the shared pointer, which keeps the worker alive after this
  // function returns.
  auto worker = std::make_shared<Tier1Worker>(t, std::move(deps));
  spawn_named("halm-tier1-photos", [worker] { worker->loop(); });
}

namespace {

// The constant exists only so that its initialiser runs at program start and registers the worker.
const bool kRegistered = [] {
  storage::add_worker_starter("tier-1 photo worker", 40, [] { spawn_tier1_worker(); });
  return true;
}();

}  // namespace

}  // namespace halm::photos
