/*
 * Keeps the photo table in step with the watched folders on disk. File-change callbacks and scan
 * threads turn files into messages on one channel, and the ingest loop takes them off in batches
 * and does the photo writes. A start-up scan sends its done message after its upserts on that same
 * channel, so a folder is stamped only once its files have been handled. The current sender,
 * notifier and roots sit in one mutex-guarded state, which start_dir_watcher fills and
 * stop_dir_watcher empties. The receiver that start_dir_watcher returns must go to
 * spawn_ingest_thread, or nothing reaches the store.
 */
#include "photos/dir_watcher.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "app/hostlog.h"
#include "common/clock.h"
#include "common/metrics.h"
#include "common/os_io.h"
#include "common/text.h"
#include "common/threads.h"
#include "common/try.h"
#include "common/walk.h"
#include "photos/watched_dirs.h"
#include "storage/init.h"

namespace halm::photos {

namespace fs = std::filesystem;

namespace {

// Lower case, without the dot, and at most four letters: is_photo_path drops longer extensions
// before it compares, so a longer entry here would need its limit and buffer to grow too.
constexpr const char* kPhotoExtensions[] = {"jpg", "jpeg", "png", "gif", "bmp", "webp", "heic", "heif", "tiff"};

// A dependency left unset falls back to the real one: the process's pool, the clock, a thread
// sleep.
StorePool& pool_of(const WatcherDeps& d) { return d.pool ? *d.pool : storage::pool(); }
std::int64_t now_of(const WatcherDeps& d) { return d.now_ms ? d.now_ms() : clock::now_ms(); }
void pause_of(const WatcherDeps& d, std::chrono::milliseconds ms) {
  if (d.sleep) d.sleep(ms);
  else std::this_thread::sleep_for(ms);
}

// Path components without the empty one a trailing separator leaves.
std::vector<fs::path> parts(const fs::path& p) {
  // "/a/b/" iterates as "/", "a", "b" and an empty part; without the filter it would not compare
  // equal to the start of "/a/b/c.jpg".
  std::vector<fs::path> v;
  for (const auto& c : p)
    if (!c.empty()) v.push_back(c);
  return v;
}

// UTF-8 check with a quick pass for plain ASCII, the usual case of file names.
bool is_utf8(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return text::validate_utf8(s).has_value();
  return true;
}

// What the scan thread needs from a folder's row, copied so that the thread does not read the list
// again. An empty last_scanned makes the scan queue every photo.
struct ScanJob {
  fs::path root;
  std::string watched_dir;
  std::int64_t id = 0;
  std::optional<std::int64_t> last_scanned;
};

// The same folder twice: root as a path for walking and prefix matching, watched_dir as the row's
// exact text, which the messages carry as the key into the store.
struct Watched {
  fs::path root;
  std::string watched_dir;
};

// The process-wide watcher: the channel's first sender, the notifier with its
// watches and the roots it watches. Empty until start_dir_watcher fills it.
struct State {
  // Guards the fields below. It is not recursive, so code holding it must not call
  // rescan_watched_roots or watch_dir_now.
  std::mutex mu;
  // Empty means not started or stopped; rescan_watched_roots and watch_dir_now then do nothing.
  std::optional<IngestChannel::Sender> tx;
  std::unique_ptr<Notifier> notifier;
  std::vector<Watched> roots;
  WatcherDeps deps;
};
State& state() {
  static auto* s = new State();  // never destroyed: threads outlive main
  return *s;
}

// Starts at 1 because scan number 0 marks messages that belong to no stamped scan: those of file
// events and full scans.
std::atomic<std::uint64_t> g_next_scan{1};

// The lambda is not mutable, so its captures are const inside it. Behind a shared pointer the
// sender is still reachable as the non-const reference handle_fs_event takes, and copies of the
// callback share that one sender.
Notifier::Callback callback_for(IngestChannel::Sender tx, std::string watched_dir, fs::path root) {
  auto shared = std::make_shared<IngestChannel::Sender>(std::move(tx));
  return [shared, watched_dir = std::move(watched_dir), root = std::move(root)](const FsEvent& e) {
    handle_fs_event(*shared, e, watched_dir, root);
  };
}

// Skipped subfolders do not fail the watch; the log gives their number and the first reason.
void log_skipped(const std::string& watched_dir, const fs::path& root, const Notifier::WatchReport& r) {
  if (r.skipped == 0) return;
  hostlog::line("[halm:dir-watcher] root_id=" + hostlog::path_id(watched_dir) + " name=" + hostlog::elide_path(root) +
                " — " + std::to_string(r.skipped) + " subfolder(s) could not be watched and are not followed (" +
                r.first_skip_error + ")");
}

// A scan that queues every photo file (a folder added while running, or a
// rescan after lost events); it stamps nothing.
void spawn_full_scan(IngestChannel::Sender tx, std::vector<Watched> roots, WatcherDeps deps) {
  spawn_named("halm-photo-scan", [tx = std::move(tx), roots = std::move(roots), deps = std::move(deps)]() mutable {
    for (const auto& r : roots) {
      // Without a last-scan time every photo is queued, and scan number 0 keeps a failed write out
      // of failed_scans. A closed channel also ends the scan of the remaining roots.
      if (initial_scan(r.root, r.watched_dir, tx, std::nullopt, 0, deps).disconnected) return;
    }
  });
}

}  // namespace

// The notifier's handler for lost events: since nobody knows which files changed, every root is
// walked again. The thread gets copies of the sender, roots and dependencies, so the lock is not
// held during the walk.
void rescan_watched_roots() {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.tx) return;
  hostlog::line("[halm:dir-watcher] change events were lost (queue overflow) — rescanning " +
                std::to_string(s.roots.size()) + " watched folder(s)");
  spawn_full_scan(*s.tx, s.roots, s.deps);
}

bool is_photo_path(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file, not an extension: ".jpg" is no photo, "a.b.JPG" is one.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = name.substr(dot + 1);
  // The length must be checked before the copy below, which writes into four bytes. An empty
  // extension, as in "a.", passes here and matches nothing.
  if (ext.size() > 4 || !is_utf8(ext)) return false;
  char lower[4];
  for (std::size_t i = 0; i < ext.size(); ++i) lower[i] = text::ascii_lower(ext[i]);
  const std::string_view l(lower, ext.size());
  for (const char* e : kPhotoExtensions)
    if (l == e) return true;
  return false;
}

// Splits a path into the text below the root and the full path. Gives nothing for the root itself,
// a path outside it, a folder path or a name that is not UTF-8.
std::optional<FileFacts> file_facts(const fs::path& root, std::string_view path) {
  FileFacts f;
  // The common case: the path is the root's text, a separator and the rest.
  std::string_view r = root.native(), p = path;
  while (r.size() > 1 && r.back() == '/') r.remove_suffix(1);
  // Root "/p/pics/" is trimmed to "/p/pics", so "/p/pics/a/b.jpg" gives "a/b.jpg". The separator
  // test keeps out "/p/pics2/b.jpg", which shares the prefix only as text. Doubled separators and
  // dot parts go to the slower comparison below.
  if (p.size() > r.size() + 1 && p.starts_with(r) && (p[r.size()] == '/' || r == "/") &&
      p.find("//") == std::string_view::npos && p.find("/./") == std::string_view::npos &&
      p.find("/../") == std::string_view::npos) {
    f.relpath = std::string(p.substr(r == "/" ? 1 : r.size() + 1));
  } else {
    const auto rp = parts(root), pp = parts(fs::path(path));
    // Compared part by part, so "/p//pics/b.jpg" still lies under "/p/pics". The path needs at
    // least one part more than the root.
    if (pp.size() <= rp.size() || !std::equal(rp.begin(), rp.end(), pp.begin())) return std::nullopt;
    fs::path rel;
    for (std::size_t i = rp.size(); i < pp.size(); ++i) rel /= pp[i];
    f.relpath = rel.native();
  }
  if (f.relpath.empty() || f.relpath.back() == '/') return std::nullopt;
  f.abspath = std::string(path);
  // A name that is not UTF-8 would be stored as U+FFFD text that names no
  // file: the row would then loop between soft delete and revival.
  if (!is_utf8(f.abspath)) return std::nullopt;
  return f;
}

// Whole milliseconds, the rest cut off: 5 s and 7900000 ns give 5007. Times before 1970 become 0.
std::int64_t file_time_ms(std::int64_t sec, std::int64_t nsec) {
  if (sec < 0) return 0;
  return sec * 1000 + nsec / 1000000;
}

// Walks one root and queues its photos, or only those changed since last_scanned when that is
// above 0. The result tells three endings apart: disconnected when the channel closed, complete
// when everything could be read, and neither when something could not. Only a complete scan may be
// stamped by the caller.
ScanCounts initial_scan(const fs::path& root, const std::string& watched_dir, IngestChannel::Sender& tx,
                        std::optional<std::int64_t> last_scanned, std::uint64_t scan, const WatcherDeps& deps) {
  const std::int64_t since = last_scanned.value_or(0);
  ScanCounts c;
  bool stopped = false;
  std::string first_unreadable;
  auto unreadable = [&](const std::string& path, const std::string& why) {
    if (c.unreadable++ == 0) first_unreadable = hostlog::elide_path(path) + ": " + why;
  };
  // Messages go in stretches: one hand-over per stretch instead of one per file.
  std::vector<IngestMsg> pending;
  pending.reserve(kScanPauseEvery);
  // False only when the channel is closed; an empty stretch succeeds, so the final call after the
  // walk can be unconditional. Nothing here clears pending: the code counts on send_all taking the
  // messages out, which is why the size is read first.
  auto flush = [&] {
    const std::size_t n = pending.size();
    if (n == 0) return true;
    if (!tx.send_all(pending)) return false;
    c.queued += n;
    return true;
  };
  walk::Options opts;
  // Only a comparison with the last scan needs the metadata here; without one
  // the ingest thread reads it, beside its far costlier store write.
  if (since > 0) opts.stat_files = [](std::string_view name) { return is_photo_path(name); };
  walk::walk(
      root, opts,
      [&](const walk::Entry& e) {
        // Counts every entry, folders and other files included, so a tree with few photos pauses
        // as well. Flushing before the pause gives the ingest thread work while this one sleeps.
        if (++c.walked % kScanPauseEvery == 0) {
          if (!flush()) {
            stopped = true;
            return walk::Visit::Stop;
          }
          pause_of(deps, kScanPause);
        }
        if (e.kind != walk::Kind::File || !is_photo_path(e.path)) return walk::Visit::Continue;
        ++c.photos;
        std::int64_t mtime = 0, size = 0;
        if (since > 0) {
          // Counted as unreadable rather than passed over, which leaves the folder unstamped. A
          // newer stamp would make a later scan take this file for unchanged.
          if (!e.stat) {
            unreadable(e.path, "metadata could not be read");
            return walk::Visit::Continue;
          }
          mtime = file_time_ms(e.stat->mtime_sec, e.stat->mtime_nsec);
          const std::int64_t ctime = file_time_ms(e.stat->ctime_sec, e.stat->ctime_nsec);
          // ctime counts too: a copy that keeps an old mtime is still new here.
          if (std::max(mtime, ctime) <= since) {
            // The later of the two times decides, and equality is unchanged: with a last scan at
            // 5000, a file at 5000 is left out and one at 5001 is queued.
            ++c.unchanged;
            return walk::Visit::Continue;
          }
          size = e.stat->size;
        }
        auto facts = file_facts(root, e.path);
        if (!facts) return walk::Visit::Continue;
        // Without a last scan, mtime and size are still 0 here; the last field then tells
        // ingest_one to read them itself.
        pending.push_back(UpsertMsg{watched_dir, std::move(facts->relpath), std::move(facts->abspath), mtime,
                                    static_cast<std::uint64_t>(size), scan, since == 0});
        // Reached when a whole stretch of entries was photos; otherwise the flush by walked count
        // comes first.
        if (pending.size() >= kScanPauseEvery && !flush()) {
          stopped = true;
          return walk::Visit::Stop;
        }
        return walk::Visit::Continue;
      },
      [&](const walk::Error& err) { unreadable(err.path.string(), err.text); });
  // After a stop the channel is known to be closed, so no further flush is tried; otherwise this
  // sends the last, partly filled stretch.
  if (stopped || !flush()) {
    c.disconnected = true;
    return c;
  }
  hostlog::line("[halm:dir-watcher] initial-scan root_id=" + hostlog::path_id(watched_dir) +
                " name=" + hostlog::elide_path(root) + " — walked=" + std::to_string(c.walked) +
                " photos=" + std::to_string(c.photos) + " queued=" + std::to_string(c.queued) +
                " unchanged=" + std::to_string(c.unchanged));
  if (c.unreadable > 0) {
    hostlog::line("[halm:dir-watcher] initial-scan root_id=" + hostlog::path_id(watched_dir) + " name=" +
                  hostlog::elide_path(root) + " — " + std::to_string(c.unreadable) +
                  " folder(s) or file(s) could not be read (first: " + first_unreadable +
                  "); the folder is not stamped, so the next scan looks again");
  }
  c.complete = c.unreadable == 0;
  return c;
}

// Runs in the notifier's callback and only queues messages; the store is left to the ingest
// thread. Create and Modify need no telling apart, because both end in an upsert.
void handle_fs_event(IngestChannel::Sender& tx, const FsEvent& e, const std::string& watched_dir, const fs::path& root) {
  switch (e.kind) {
    case FsEvent::Kind::Create:
    case FsEvent::Kind::Modify:
      for (const auto& p : e.paths) {
        struct stat st {};
        // The file may be gone again by the time its event arrives; it is then skipped, as are
        // folders.
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !is_photo_path(p.native())) continue;
        auto facts = file_facts(root, p.native());
        if (!facts) continue;
        metrics::counter("dir_watcher.events.seen");
        tx.send(UpsertMsg{watched_dir, std::move(facts->relpath), std::move(facts->abspath),
                          file_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec), static_cast<std::uint64_t>(st.st_size), 0});
      }
      break;
    case FsEvent::Kind::Remove:
      for (const auto& p : e.paths) {
        // The file no longer exists, so the name alone decides. A removed folder called "x.jpg"
        // passes too, and does no harm if ingest_one finds no row for it.
        if (!is_photo_path(p.native())) continue;
        auto facts = file_facts(root, p.native());
        if (!facts) continue;
        metrics::counter("dir_watcher.events.removed");
        tx.send(RemoveMsg{watched_dir, std::move(facts->relpath)});
      }
      break;
    case FsEvent::Kind::Other: break;
  }
}

namespace {

// One message into one store operation; a failure is logged and the loop goes on.
void ingest_one(IngestMsg& msg, StorePool& pool, const WatcherDeps& deps,
                std::unordered_map<std::uint64_t, bool>& failed_scans) {
  if (auto* u = std::get_if<UpsertMsg>(&msg)) {
    if (u->metadata_pending) {
      struct stat st {};
      if (::lstat(u->abspath.c_str(), &st) != 0) {
        // Not a failure: the scan is not marked, so its folder can still be stamped.
        if (errno == ENOENT) return;  // gone since the walk
        hostlog::line("[halm:photo-ingest] " + hostlog::elide_path(u->abspath) + ": " + os_io::os_error_text(errno));
        if (u->scan) failed_scans[u->scan] = true;  // not stamped: the next scan looks again
        return;
      }
      if (!S_ISREG(st.st_mode)) return;
      u->mtime_ms = file_time_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
      u->size_bytes = static_cast<std::uint64_t>(st.st_size);
    }
    NewPhoto p;
    p.watched_dir = u->watched_dir;
    p.relpath = u->relpath;
    p.abspath = u->abspath;
    p.mtime = u->mtime_ms;
    p.size_bytes = static_cast<std::int64_t>(u->size_bytes);
    if (auto r = add_photo(p, now_of(deps), Upsert::ResetOnChange, pool); !r) {
      hostlog::line("[halm:photo-ingest] add_photo failed: " + r.error().log_text());
      // Marked by scan number, so a failed write holds back the stamp of its own folder and not
      // those of others.
      if (u->scan) failed_scans[u->scan] = true;
    }
  } else if (auto* d = std::get_if<RemoveMsg>(&msg)) {
    // The message names the file only by folder and relative path, so the row's id has to be
    // looked up first.
    auto row = find_by_path(d->watched_dir, d->relpath, pool);
    if (!row) {
      hostlog::line("[halm:photo-ingest] find_by_path failed: " + row.error().log_text());
      return;
    }
    // Never stored, so there is nothing to delete.
    if (!*row) return;
    if (auto r = soft_delete(now_of(deps), (*row)->id, pool); !r)
      hostlog::line("[halm:photo-ingest] soft_delete failed: " + r.error().log_text());
  } else if (auto* done = std::get_if<ScanDoneMsg>(&msg)) {
    // A scan with a failed upsert stamps nothing: the next start's scan queues its files again.
    if (failed_scans.erase(done->scan) > 0) return;
    // The stamp is the time the scan began, not the time it ended. With a start at 5000, a file
    // changed at 5300 behind the walk is newer than the stamp, so the next scan queues it.
    if (auto r = watched_dirs::mark_scanned(done->started_ms, done->folder_id, pool); !r)
      hostlog::line("[halm:dir-watcher] mark_scanned(" + std::to_string(done->folder_id) +
                    ") failed: " + r.error().log_text());
  }
}

}  // namespace

// Runs until recv_batch reports the end. failed_scans lives here and is used by this thread alone,
// so it needs no lock; it must outlast a batch, since a scan's upserts and its done message may
// arrive in different ones.
void ingest_loop(IngestChannel::Receiver rx, const WatcherDeps& deps) {
  StorePool& pool = pool_of(deps);
  std::unordered_map<std::uint64_t, bool> failed_scans;
  std::vector<IngestMsg> batch;
  while (rx.recv_batch(batch, kScanPauseEvery)) {
    for (IngestMsg& m : batch) ingest_one(m, pool, deps, failed_scans);
    batch.clear();
  }
}

// Sets the watches before the scan starts, so a file that appears during the walk is caught by its
// event even if the walk has passed its folder; a file seen twice is just upserted twice. An error
// returns before the shared state is touched, which leaves an earlier watcher in place.
PhotoResult<IngestChannel::Receiver> start_dir_watcher(const WatcherDeps& deps) {
  auto [tx, rx] = IngestChannel::make(deps.capacity);
  const auto rows = HALM_TRY(watched_dirs::list_by_domain("photos", pool_of(deps)));
  auto notifier = Notifier::create(rescan_watched_roots);
  if (!notifier) return std::unexpected(PhotoError::notify(notifier.error()));
  std::vector<ScanJob> jobs;
  std::vector<Watched> roots;
  for (const WatchedDir& row : rows) {
    const fs::path root = row.abspath;
    std::error_code ec;
    if (!fs::is_directory(root, ec)) continue;  // not there now (an unplugged drive): no watch, no scan
    auto report = (*notifier)->watch_tree(root, callback_for(tx, row.abspath, root));
    if (!report) return std::unexpected(PhotoError::notify(report.error()));
    log_skipped(row.abspath, root, *report);
    jobs.push_back(ScanJob{root, row.abspath, row.id, row.last_scanned});
    roots.push_back(Watched{root, row.abspath});
  }
  if (!jobs.empty()) {
    try {
      // The thread gets its own copy of the sender, because the original is moved into the state
      // below.
      spawn_named("halm-photo-scan", [tx = tx, jobs = std::move(jobs), deps]() mutable {
        for (const ScanJob& j : jobs) {
          const std::uint64_t scan = g_next_scan.fetch_add(1);
          const std::int64_t started = now_of(deps);
          const ScanCounts c = initial_scan(j.root, j.watched_dir, tx, j.last_scanned, scan, deps);
          if (c.disconnected) return;
          if (!c.complete) continue;  // the walk could not finish: nothing is stamped
          if (!tx.send(ScanDoneMsg{scan, j.id, started})) return;
        }
      });
    } catch (const std::system_error& e) {
      // Only the scan is lost: the watches are already set, so new changes are still followed.
      hostlog::line(std::string("[halm:dir-watcher] failed to spawn scan thread (non-fatal): ") + e.what());
    }
  }
  State& s = state();
  // Declared outside the locked block so that the old notifier is destroyed after the lock is
  // released. Its overflow handler takes the same mutex, and destroying it under the lock could
  // deadlock.
  std::unique_ptr<Notifier> old;
  {
    std::lock_guard lk(s.mu);
    old = std::move(s.notifier);
    s.tx = std::move(tx);
    s.notifier = std::move(*notifier);
    s.roots = std::move(roots);
    s.deps = deps;
  }
  return std::move(rx);
}

// deps is copied into the thread because ingest_loop holds it by reference for its whole run. The
// receiver is moved out of the shared pointer, so the function object may run only once.
void spawn_ingest_thread(IngestChannel::Receiver rx, const WatcherDeps& deps) {
  auto shared = std::make_shared<IngestChannel::Receiver>(std::move(rx));
  spawn_named("halm-photo-ingest", [shared, deps] { ingest_loop(std::move(*shared), deps); });
}

// Follows a folder added while the watcher runs. A folder that is not there, or a watcher that is
// not running, counts as success, since start_dir_watcher goes through the stored rows anyway.
PhotoResult<void> watch_dir_now(const std::string& abspath) {
  const fs::path root = abspath;
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};
  State& s = state();
  std::lock_guard lk(s.mu);
  if (!s.tx || !s.notifier) return {};
  auto report = s.notifier->watch_tree(root, callback_for(*s.tx, abspath, root));
  if (!report) return std::unexpected(PhotoError::notify(report.error()));
  log_skipped(abspath, root, *report);
  // Recorded so that a rescan after lost events covers this folder too.
  s.roots.push_back(Watched{root, abspath});
  try {
    spawn_full_scan(*s.tx, {Watched{root, abspath}}, s.deps);
  } catch (const std::system_error&) {
    return std::unexpected(PhotoError::spawn("failed to spawn thread"));
  }
  return {};
}

// As in start_dir_watcher, the notifier leaves the state under the lock and is destroyed outside
// it. Only the state's own sender is dropped here; running scans hold their own copies.
void stop_dir_watcher() {
  State& s = state();
  std::unique_ptr<Notifier> n;
  {
    std::lock_guard lk(s.mu);
    n = std::move(s.notifier);
    s.tx.reset();
    s.roots.clear();
  }
}

// The row comes first and decides the result. A failure to watch is logged and the id still
// returned, because the next start picks the folder up from its row. Other domains are only
// stored.
storage::StorageResult<std::int64_t> watched_dirs_add(const std::string& domain, const std::string& abspath,
                                                      const std::optional<std::string>& label) {
  auto id = watched_dirs::add(domain, abspath, label, clock::now_ms());
  if (!id) return id;
  if (domain == "photos") {
    publish_photo_roots();
    if (auto r = watch_dir_now(abspath); !r)
      hostlog::line("[halm:watched_dirs] runtime watch_dir_now failed (non-fatal): " + r.error().log_text());
  }
  return id;
}

storage::StorageResult<std::int64_t> watched_dirs_remove(const std::string& domain, const std::string& abspath) {
  auto n = watched_dirs::remove(clock::now_ms(), domain, abspath);
  // Tests that the removal succeeded, not how many rows it touched, so a count of 0 publishes as
  // well.
  if (n && domain == "photos") publish_photo_roots();
  return n;
}

namespace {

std::mutex g_roots_mu;
PhotoRootsListener g_roots_listener;

}  // namespace

// Does not call the listener; it first hears the roots at the next publish_photo_roots.
void set_photo_roots_listener(PhotoRootsListener f) {
  std::lock_guard lk(g_roots_mu);
  g_roots_listener = std::move(f);
}

// The lock is held from reading the list to the end of the listener's call, so two publishers
// cannot deliver an older list after a newer one. The listener must therefore not call back into
// this function or set_photo_roots_listener.
void publish_photo_roots() {
  std::lock_guard lk(g_roots_mu);
  if (!g_roots_listener) return;
  auto dirs = watched_dirs::list_by_domain("photos");
  if (!dirs) {
    hostlog::line("[halm:watched_dirs] listing the photo folders for the asset scope failed: " + dirs.error().log_text());
    return;
  }
  std::vector<std::filesystem::path> roots;
  for (const auto& d : *dirs) roots.emplace_back(d.abspath);
  // Receives the full list each time, not the change; after a failed listing it is not called and
  // keeps what it last got.
  g_roots_listener(roots);
}

namespace {

// The constant exists for its initialiser, which registers the starter during static
// initialisation.
const bool kRegistered = [] {
  storage::add_worker_starter("directory watcher", 10, [] {
    // Published first, so the listener has the roots even when the watcher fails to start.
    publish_photo_roots();
    auto rx = start_dir_watcher();
    if (!rx) {
      hostlog::line("[halm:storage] dir watcher start failed (non-fatal): " + rx.error().log_text());
      return;
    }
    spawn_ingest_thread(std::move(*rx));
  });
  return true;
}();

}  // namespace

}  // namespace halm::photos
