// The photo store: every read and write of `photos`, `photo_tags`, the photo
// vectors and the photo embedding jobs. Each operation is one piece of work on
// the photos connection (one hold of its lock) and fails with a StorageError.
// "now" is milliseconds since the Unix epoch, passed by the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "photos/records.h"
#include "storage/error.h"
#include "storage/registry.h"

namespace halm::photos {

using storage::StorageResult;
using storage::StorePool;

// How an existing row takes the values of an upsert.
enum class Upsert {
  // The page's photos_add: absent values keep the stored ones.
  Merge,
  // The folder ingest: as Merge, but when mtime or size_bytes differ from the
  // stored row the thumbnail is reset to pending, so an edited or half-copied
  // file gets a new thumbnail, hash and vector.
  ResetOnChange,
};

// Inserts or updates the row of (watched_dir, relpath) and answers its id; a
// soft-deleted row is revived under its id. A revived row whose thumbnail is a
// file gets its embedding job queued in the same transaction (the soft delete
// dropped its vector, and nothing else would queue it again; a failed enqueue
// undoes the revival, so the next upsert revives it again).
StorageResult<std::int64_t> add_photo(const NewPhoto& p, std::int64_t now, Upsert mode = Upsert::Merge,
                                      StorePool& pool = storage::pool());
StorageResult<std::optional<PhotoRow>> get_photo(std::int64_t id, StorePool& pool = storage::pool());
StorageResult<std::optional<PhotoRow>> find_by_path(const std::string& watched_dir, const std::string& relpath,
                                                    StorePool& pool = storage::pool());
StorageResult<std::vector<std::int64_t>> all_live_ids(StorePool& pool = storage::pool());
StorageResult<std::int64_t> count_live(StorePool& pool = storage::pool());
StorageResult<std::vector<PhotoDirCount>> count_by_dir(StorePool& pool = storage::pool());
StorageResult<void> soft_delete(std::int64_t now, std::int64_t id, StorePool& pool = storage::pool());
StorageResult<std::vector<std::int64_t>> soft_delete_dir(const std::string& watched_dir, std::int64_t now,
                                                         StorePool& pool = storage::pool());
StorageResult<void> add_tags(std::int64_t photo_id, const std::vector<std::pair<std::string, std::string>>& tags,
                             std::int64_t now, StorePool& pool = storage::pool());

struct PreviewSource {
  std::string abspath;
  std::optional<std::vector<std::uint8_t>> phash;
};
// The live photo's file and hash; no live row is "Query returned no rows".
StorageResult<PreviewSource> preview_source(std::int64_t id, StorePool& pool = storage::pool());

struct Pending {
  std::int64_t id = 0;
  std::string abspath;
  std::string watched_dir;
  std::int64_t mtime = 0;
  std::int64_t size_bytes = 0;
};
// The file as the row described it when tier-1 took it. A file still being
// written when tier-1 read it is upserted again when it is closed, and that
// resets the row; the result of the partial read must then not stick, so
// tier-1's writes land only while the row still says the same.
struct FileSeen {
  std::int64_t mtime = 0;
  std::int64_t size_bytes = 0;
};
// Live rows without a thumbnail, newest first by COALESCE(exif_date, mtime).
// Rows of the folders in `missing_dirs` (a watched folder that is not there
// now, such as an unplugged drive) are left out, so they cannot block the queue.
StorageResult<std::vector<Pending>> next_pending(std::int64_t limit, const std::vector<std::string>& missing_dirs = {},
                                                 StorePool& pool = storage::pool());
StorageResult<void> set_thumbnail(std::int64_t width, std::int64_t height, const std::vector<std::uint8_t>& phash,
                                  const std::string& thumb_path, std::int64_t id, StorePool& pool = storage::pool());
StorageResult<void> set_thumb_error(std::int64_t id, StorePool& pool = storage::pool(),
                                    std::optional<FileSeen> seen = std::nullopt);
// Tier-1's end of a photo: set_thumbnail and the photo's embedding job in one
// transaction, so a thumbnail never lands without the job that makes its vector
// (nothing else would queue it) and a failed enqueue leaves the photo pending.
StorageResult<void> complete_thumbnail(std::int64_t width, std::int64_t height, const std::vector<std::uint8_t>& phash,
                                       const std::string& thumb_path, std::int64_t id, std::int64_t now,
                                       StorePool& pool = storage::pool(), std::optional<FileSeen> seen = std::nullopt);

// ---- vectors and jobs

inline constexpr std::size_t kVectorBytes = 2048;  // 512 little-endian floats

// The k of a nearest-photo search as the page's commands take it: 1..200.
inline std::int64_t clamp_search_k(std::int64_t k) { return k < 1 ? 1 : k > 200 ? 200 : k; }

// The live photos nearest to the photo's own stored vector, without the photo
// itself, nearest first; a photo without a vector is "Query returned no rows".
StorageResult<std::vector<PhotoRow>> find_similar_photos(std::int64_t photo_id, std::int64_t k,
                                                         StorePool& pool = storage::pool());
// The live photos nearest to the query vector blob, nearest first.
StorageResult<std::vector<PhotoRow>> search_photos_by_vector(const std::string& query, std::int64_t k,
                                                             StorePool& pool = storage::pool());
// The photo's live ('pending' or 'running') job, or a new pending one.
StorageResult<std::int64_t> enqueue_photo_embed_job(std::int64_t photo_id, std::int64_t now,
                                                    StorePool& pool = storage::pool());
// The preview encoder's output buffer: empty, with 512 KiB reserved.
std::vector<std::uint8_t> preview_jpeg_buffer();

// The pieces above as steps on a connection already held (for callers that
// join them with other statements under one hold).
StorageResult<std::int64_t> enqueue_photo_embed_job_on(sql::Db& db, std::int64_t photo_id, std::int64_t now);

}  // namespace halm::photos
