// The photo library's records: what the page sends (NewPhoto, ListFilter), what
// the store answers (PhotoRow, PhotoDirCount, WatchedDir), with their readers,
// row mappers and writers. The keys are the snake_case column names.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/record.h"
#include "common/sqlite_row.h"

namespace halm::photos {

struct NewPhoto {
  std::string watched_dir;
  std::string relpath;
  std::string abspath;
  std::int64_t mtime = 0;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> exif_date;
  std::optional<std::vector<std::uint8_t>> phash;
  std::optional<std::string> thumb_path;
};

struct ListFilter {
  std::optional<std::int64_t> date_from;
  std::optional<std::int64_t> date_to;
  std::optional<bool> by_exif_date;
  std::optional<std::string> sort;
  std::optional<std::string> search;
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

struct PhotoRow {
  std::int64_t id = 0;
  std::string watched_dir;
  std::string relpath;
  std::string abspath;
  std::int64_t mtime = 0;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  std::optional<std::int64_t> exif_date;
  std::optional<std::string> thumb_path;
  std::int64_t added_at = 0;
  std::optional<std::vector<std::uint8_t>> phash;  // read only by the filtered list
};

struct PhotoDirCount {
  std::string abspath;
  std::int64_t count = 0;
};

struct WatchedDir {
  std::int64_t id = 0;
  std::string domain;
  std::string abspath;
  std::optional<std::string> label;
  std::int64_t added_at = 0;
  std::optional<std::int64_t> last_scanned;
};

// ---- readers: object or array form, keys in document order (a repeated key
// is "duplicate field `k`"), unknown keys skipped.
const wire::RecordSpec<NewPhoto>& new_photo_spec();
const wire::RecordSpec<ListFilter>& list_filter_spec();
std::expected<NewPhoto, std::string> read_new_photo(const wire::Value& v);
std::expected<ListFilter, std::string> read_list_filter(const wire::Value& v);

// ---- rows, read strictly: integers must be integers, texts valid UTF-8 text,
// phash a blob; any other stored type fails the whole read.
struct StrictReads : sql::TypedReads {
  using sql::TypedReads::read;
  static sql::Result<std::string> read(const sql::Stmt& st, int i, std::type_identity<std::string>);
  static sql::Result<std::optional<std::string>> read(const sql::Stmt& st, int i,
                                                      std::type_identity<std::optional<std::string>>);
  static sql::Result<std::optional<std::vector<std::uint8_t>>> read(
      const sql::Stmt& st, int i, std::type_identity<std::optional<std::vector<std::uint8_t>>>);
};
using PhotoRowSpec = sql::RowSpec<PhotoRow, StrictReads>;
// id .. added_at: the eleven columns every read but the filtered list uses.
const PhotoRowSpec& photo_row_spec();
// The same eleven, then phash.
const PhotoRowSpec& photo_row_with_phash_spec();
// The eleven columns prefixed with a table alias ("p.id, p.watched_dir, ...").
const PhotoRowSpec& photo_row_spec_aliased();
const sql::RowSpec<PhotoDirCount, StrictReads>& photo_dir_count_spec();
const sql::RowSpec<WatchedDir, StrictReads>& watched_dir_spec();

// ---- writers (compact JSON, keys in declared order, every key written)
std::string serialize_photo(const PhotoRow& p);
std::string serialize_photo_dir_count(const PhotoDirCount& d);
std::string serialize_list_filter(const ListFilter& f);
std::string serialize_watched_dir(const WatchedDir& d);
// Command answers.
std::string ipc_json_opt_photo(const std::optional<PhotoRow>& p);
std::string ipc_json_photo_list(const std::vector<PhotoRow>& rows);
std::string ipc_json_photo_dir_counts(const std::vector<PhotoDirCount>& dirs);
std::string ipc_json_watched_dirs(const std::vector<WatchedDir>& dirs);
std::string ipc_json_ids(const std::vector<std::int64_t>& ids);

}  // namespace halm::photos
