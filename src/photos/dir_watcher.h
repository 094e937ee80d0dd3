// Keeps the photo store in step with the watched folders: one notifier watch
// tree per folder, a scan thread that queues what changed since the folder's
// last scan, and the ingest thread, the single consumer of the bounded channel
// that turns each message into one store operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "photos/channel.h"
#include "photos/error.h"
#include "photos/notifier.h"
#include "photos/store.h"

namespace halm::photos {

// One message of the ingest channel.
struct UpsertMsg {
  std::string watched_dir;
  std::string relpath;
  std::string abspath;
  std::int64_t mtime_ms = 0;
  std::uint64_t size_bytes = 0;
  std::uint64_t scan = 0;  // the scan that queued it; 0 for a notifier event
  // A scan that compares nothing with a last scan leaves the file's metadata
  // to the ingest thread, which reads it just before the store write.
  bool metadata_pending = false;
};
struct RemoveMsg {
  std::string watched_dir;
  std::string relpath;
};
// Sent after a scan's last file: the ingest thread stamps the folder's
// last_scanned with the walk's start time, unless an upsert of that scan failed.
struct ScanDoneMsg {
  std::uint64_t scan = 0;
  std::int64_t folder_id = 0;
  std::int64_t started_ms = 0;
};
using IngestMsg = std::variant<UpsertMsg, RemoveMsg, ScanDoneMsg>;
using IngestChannel = Channel<IngestMsg>;

inline constexpr std::size_t kIngestCapacity = 10000;
inline constexpr std::size_t kScanPauseEvery = 256;
inline constexpr std::chrono::milliseconds kScanPause{40};

// What the watcher runs on; tests replace parts.
struct WatcherDeps {
  StorePool* pool = nullptr;  // the process-wide pool when null
  std::size_t capacity = kIngestCapacity;
  std::function<std::int64_t()> now_ms;                  // the system clock when empty
  std::function<void(std::chrono::milliseconds)> sleep;  // the scan's pause; a real sleep when empty
};

// A path is a photo when its extension (after the last "."; a name whose only
// "." is its first character has none) is valid UTF-8 and, lower-cased, one of
// jpg jpeg png gif bmp webp heic heif tiff.
bool is_photo_path(std::string_view path);

// The fields of a file at `path` below `root`, for the folder text `watched_dir`;
// none when the path is not below the root or its names are not valid UTF-8.
struct FileFacts {
  std::string relpath;
  std::string abspath;
};
std::optional<FileFacts> file_facts(const std::filesystem::path& root, std::string_view path);

// Milliseconds since the Unix epoch of a file time; 0 before the epoch.
std::int64_t file_time_ms(std::int64_t sec, std::int64_t nsec);

struct ScanCounts {
  std::uint64_t walked = 0, photos = 0, queued = 0, unchanged = 0;
  std::uint64_t unreadable = 0;  // folders and files the walk could not read
  // The walk reached its end, read everything and sent every message. Only a
  // complete scan may be stamped: a folder or file it could not read would
  // otherwise stay unseen once readable, its times being older than the stamp.
  bool complete = false;
  bool disconnected = false;  // the ingest side is gone
};
// Walks one folder and queues an Upsert for every photo file whose
// max(mtime, ctime) is after `last_scanned` (every one when it is absent);
// pauses after every 256 entries; writes the summary line unless the ingest
// side is gone, and one more line when something could not be read.
ScanCounts initial_scan(const std::filesystem::path& root, const std::string& watched_dir,
                        IngestChannel::Sender& tx, std::optional<std::int64_t> last_scanned, std::uint64_t scan,
                        const WatcherDeps& deps);

// One notifier event of the tree of `root` (folder text `watched_dir`) turned into messages.
void handle_fs_event(IngestChannel::Sender& tx, const FsEvent& e, const std::string& watched_dir,
                     const std::filesystem::path& root);

// The ingest thread's body: until every sender is gone.
void ingest_loop(IngestChannel::Receiver rx, const WatcherDeps& deps);

// Start-up: lists the live "photos" folders, watches each existing one, starts
// the scan thread for them and answers the channel's receiver. Fails when the
// listing fails or a folder's own watch cannot be made (nothing then runs).
PhotoResult<IngestChannel::Receiver> start_dir_watcher(const WatcherDeps& deps = {});
// Starts "halm-photo-ingest" on the receiver.
void spawn_ingest_thread(IngestChannel::Receiver rx, const WatcherDeps& deps = {});
// Watches and fully scans a folder added while running (nothing when the
// watcher is not running or the folder is not there).
PhotoResult<void> watch_dir_now(const std::string& abspath);
// Queues every photo file of every watched folder again (the notifier lost events).
void rescan_watched_roots();
// Drops the process-wide watcher state (tests).
void stop_dir_watcher();

// The command body of watched_dirs_add.
storage::StorageResult<std::int64_t> watched_dirs_add(const std::string& domain, const std::string& abspath,
                                                      const std::optional<std::string>& label);
// The command body of watched_dirs_remove.
storage::StorageResult<std::int64_t> watched_dirs_remove(const std::string& domain, const std::string& abspath);

// Who is told the live photo folders whenever they change (the shell's asset
// scope: the page shows originals from them). Told once the store is open, on
// every add and on every removal.
using PhotoRootsListener = std::function<void(const std::vector<std::filesystem::path>&)>;
void set_photo_roots_listener(PhotoRootsListener f);
// Hands the live photo folders to the listener (nothing without one, or when the listing fails).
void publish_photo_roots();

}  // namespace halm::photos
