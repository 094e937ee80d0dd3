// The tier-1 worker: for each live photo without a thumbnail it decodes the
// file, stores the pixel size and the 64-bit average hash, writes a 256-pixel
// lossless WebP thumbnail and queues the photo's embedding job. It works only
// while photo indexing is on and the domain is under its cap, and paces itself
// by the indexer mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "photos/error.h"
#include "photos/store.h"
#include "search/indexer_supervisor.h"

namespace halm::photos {

// What the worker runs on; tests replace parts. Empty members take the real ones.
struct Tier1Deps {
  StorePool* pool = nullptr;
  std::function<std::int64_t()> now_ms;
  std::function<void(std::chrono::milliseconds)> sleep;
  std::function<search::IndexerMode()> mode;  // the indexer supervisor's when empty
  std::function<bool()> indexing_enabled;
  std::function<std::int64_t()> usage_mb;
  std::function<std::optional<std::int64_t>()> cap_mb;
  // Replaces a file through a temporary sibling; the error is the system's text.
  std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)> write_file;
};

inline constexpr std::uint32_t kThumbBox = 256;
inline constexpr std::int64_t kDefaultPhotosCapMb = 10240;

class Tier1Worker {
 public:
  Tier1Worker(std::filesystem::path thumbs, Tier1Deps deps);
  // One cycle of the loop: the gates, one batch by the mode, and the cycle's sleep.
  void cycle();
  [[noreturn]] void loop();
  // One batch: the number of photos completed, or the pending query's failure.
  storage::StorageResult<std::size_t> batch(std::int64_t limit);
  const std::filesystem::path& thumbs() const { return thumbs_; }

 private:
  struct Failure {
    std::string text;
  };
  // Completed (true), left pending for a missing folder (false), or a failure.
  PhotoResult<bool> process(const Pending& row);
  StorePool& pool() const;
  std::int64_t now() const;
  void pause(std::chrono::milliseconds ms) const;

  std::filesystem::path thumbs_;
  Tier1Deps deps_;
  std::set<std::string> missing_dirs_;  // watched folders found missing (an unplugged drive)
};

// The thumbnail folder: <app data>/blobs/photo-thumbs, or ./blobs/photo-thumbs without one.
std::filesystem::path thumbs_folder();
// Creates the folder and starts "halm-tier1-photos".
void spawn_tier1_worker(Tier1Deps deps = {});

}  // namespace halm::photos
