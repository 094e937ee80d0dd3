// Previews (JPEG, at most 2048 pixels a side, made once per photo) and the
// files of the page's photo migration.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>

#include "photos/store.h"

namespace halm::photos {

// A counting semaphore that serves waiters in the order they arrived
// (std::counting_semaphore promises no order).
class FairSemaphore {
 public:
  explicit FairSemaphore(std::size_t permits) : available_(permits) {}
  void acquire();
  void release();
  std::size_t waiting() const;

  // Holds one permit for its lifetime.
  class Permit {
   public:
    explicit Permit(FairSemaphore& s) : s_(&s) { s_->acquire(); }
    ~Permit() { s_->release(); }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

   private:
    FairSemaphore* s_;
  };

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t available_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

// The process-wide bound on previews being made at once: three permits.
FairSemaphore& preview_semaphore();

inline constexpr std::uint32_t kPreviewBox = 2048;
inline constexpr int kPreviewQuality = 82;

// The preview's path (made first when it is not there yet), or the failure's text.
std::expected<std::string, std::string> ensure_preview(std::int64_t photo_id,
                                                       const std::filesystem::path& app_data_dir,
                                                       StorePool& pool = storage::pool());
// The command body: the data directory from the environment.
std::expected<std::string, std::string> photos_ensure_preview(std::int64_t photo_id);

// Removes the temporaries a preview write left behind when the process ended
// mid-write (".<name>.<digits>.tmp" in the preview folder and its shards):
// nothing else writes there before start-up ends, so every one is stale.
// Answers how many were removed; links and folders are left alone.
std::size_t sweep_preview_temporaries(const std::filesystem::path& app_data_dir);

// Writes the bytes of the Base64 text to <app data>/blobs/migrated-photos/<name>;
// the name must be one plain segment without control characters.
std::expected<std::string, std::string> migration_write_blob(const std::string& filename, const std::string& base64_text,
                                                             const std::filesystem::path& app_data_dir);
std::expected<std::string, std::string> photos_migration_write_blob(const std::string& filename,
                                                                    const std::string& base64_text);

}  // namespace halm::photos
