/*
 * Keeps the photo library in SQLite: photo rows, their tags, thumbnail state, embedding jobs and
 * vector search. Database operations run on a Photos connection from the pool, and HALM_TRY
 * returns the first error to the caller. A photo enters through add_photo, is handed out by
 * next_pending while it has no thumbnail, and leaves that queue through complete_thumbnail, which
 * also queues its embedding job, or through set_thumb_error. Deletion only sets deleted_at, and
 * adding the same folder and relative path again clears it. The similarity queries read the vector
 * table and join back to live photos.
 */
#include "photos/store.h"

#include <algorithm>

#include "common/try.h"

namespace halm::photos {

namespace {

using storage::StorageError;

// Used where a missing row is a failure, as in preview_source; get_photo and find_by_path answer
// an empty optional instead.
sql::Error no_rows() {
  sql::Error e;
  e.code = SQLITE_DONE;
  e.message = "Query returned no rows";
  return e;
}

// A second insert of the same folder and relative path updates the stored row. COALESCE keeps
// known values when the new one is NULL: stored width 4000 and incoming NULL leave 4000. Clearing
// deleted_at revives a soft-deleted row, while added_at is not assigned and so keeps its first
// value. The text ends in a comma and must be completed with a thumb_path assignment, as the two
// variants below do.
constexpr const char* kUpsertHead =
    "INSERT INTO photos (watched_dir, relpath, abspath, mtime, size_bytes, width, height, exif_date, phash, "
    "thumb_path, added_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
    "ON CONFLICT(watched_dir, relpath) DO UPDATE SET abspath = excluded.abspath, mtime = excluded.mtime, "
    "size_bytes = excluded.size_bytes, width = COALESCE(excluded.width, photos.width), "
    "height = COALESCE(excluded.height, photos.height), exif_date = COALESCE(excluded.exif_date, photos.exif_date), "
    "phash = COALESCE(excluded.phash, photos.phash), deleted_at = NULL, ";
const std::string kUpsertMerge = std::string(kUpsertHead) + "thumb_path = COALESCE(excluded.thumb_path, photos.thumb_path)";
// The assignments see the stored row's old values, so the comparison is with
// what was there before this upsert.
const std::string kUpsertResetOnChange =
    std::string(kUpsertHead) +
    "thumb_path = CASE WHEN photos.mtime IS NOT excluded.mtime OR photos.size_bytes IS NOT excluded.size_bytes "
    "THEN NULL ELSE COALESCE(excluded.thumb_path, photos.thumb_path) END";
// Has no deleted_at condition, because add_photo uses it to find out whether the row is
// soft-deleted.
constexpr const char* kSelectDeletedAt = "SELECT deleted_at FROM photos WHERE watched_dir=?1 AND relpath=?2";
constexpr const char* kSelectIdThumb = "SELECT id, thumb_path FROM photos WHERE watched_dir=?1 AND relpath=?2";

// Built during static initialisation from the row spec, so the selected columns and the mapper
// stay in step. This works across files because the spec is a function-local static, made on first
// call.
const std::string kGetPhoto = "SELECT " + photo_row_spec().select_list() + " FROM photos WHERE id = ?1 AND deleted_at IS NULL";
const std::string kFindByPath = "SELECT " + photo_row_spec().select_list() +
                                " FROM photos WHERE watched_dir=?1 AND relpath=?2 AND deleted_at IS NULL";
constexpr const char* kAllLiveIds = "SELECT id FROM photos WHERE deleted_at IS NULL";
constexpr const char* kCountLive = "SELECT COUNT(*) FROM photos WHERE deleted_at IS NULL";
const std::string kCountByDir = "SELECT " + photo_dir_count_spec().select_list() +
                                " FROM photos WHERE deleted_at IS NULL GROUP BY watched_dir ORDER BY n DESC";
// The deleted_at condition keeps the time of the first deletion when the same photo is deleted
// again.
constexpr const char* kSoftDelete = "UPDATE photos SET deleted_at = ?1 WHERE id = ?2 AND deleted_at IS NULL";
constexpr const char* kDirLiveIds = "SELECT id FROM photos WHERE watched_dir = ?1 AND deleted_at IS NULL";
constexpr const char* kSoftDeleteDir =
    "UPDATE photos SET deleted_at = ?1 WHERE watched_dir = ?2 AND deleted_at IS NULL";
// A tag that would break a uniqueness constraint is skipped without an error, and the row already
// there keeps its source and added_at.
constexpr const char* kInsertTag =
    "INSERT OR IGNORE INTO photo_tags(photo_id, tag, source, added_at) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kPreviewSource = "SELECT abspath, phash FROM photos WHERE id = ?1 AND deleted_at IS NULL";
// Rows of folders known to be missing are skipped (?2: a JSON array of folder texts).
constexpr const char* kNextPending =
    "SELECT id, abspath, watched_dir, mtime, size_bytes FROM photos WHERE deleted_at IS NULL AND (thumb_path IS NULL OR thumb_path = '') "
    "AND watched_dir NOT IN (SELECT value FROM json_each(?2)) ORDER BY COALESCE(exif_date, mtime) DESC LIMIT ?1";
constexpr const char* kSetThumbnail =
    "UPDATE photos SET width = ?1, height = ?2, phash = ?3, thumb_path = ?4 WHERE id = ?5";
// The marker is neither NULL nor empty, so kNextPending passes over the row and a failing photo is
// not tried again on each round.
constexpr const char* kSetThumbError = "UPDATE photos SET thumb_path = '__error__' WHERE id = ?1";
// Matches only while the row still has the mtime and size the thumbnail was made from; otherwise
// it changes no row.
constexpr const char* kSetThumbnailSeen =
    "UPDATE photos SET width = ?1, height = ?2, phash = ?3, thumb_path = ?4 WHERE id = ?5 AND mtime = ?6 AND "
    "size_bytes = ?7";
constexpr const char* kSetThumbErrorSeen =
    "UPDATE photos SET thumb_path = '__error__' WHERE id = ?1 AND mtime = ?2 AND size_bytes = ?3";

constexpr const char* kVectorOf = "SELECT embedding FROM photo_vec WHERE rowid = ?1";
// k limits the neighbours taken from the vector table before the join drops the photo itself and
// soft-deleted rows, so the answer can hold fewer than k rows.
const std::string kSimilar = "SELECT " + photo_row_spec_aliased().select_list() +
                             " FROM photo_vec v JOIN photos p ON p.id = v.rowid WHERE v.embedding MATCH ?1 AND "
                             "k = ?3 AND p.deleted_at IS NULL AND p.id != ?2 ORDER BY v.distance";
const std::string kNearest = "SELECT " + photo_row_spec_aliased().select_list() +
                             " FROM photo_vec v JOIN photos p ON p.id = v.rowid WHERE v.embedding MATCH ?1 AND "
                             "k = ?2 AND p.deleted_at IS NULL ORDER BY v.distance";
// Finished or failed jobs do not count as live, so a photo can be queued again later.
constexpr const char* kLiveJob =
    "SELECT id FROM embed_jobs WHERE entity_kind = 'photo' AND entity_id = ?1 AND status IN ('pending', 'running')";
constexpr const char* kInsertJob =
    "INSERT INTO embed_jobs(entity_kind, entity_id, model_id, status, queued_at) VALUES ('photo', ?1, 0, 'pending', ?2)";

// Passes a view of v's bytes, so v has to live until the statement has run; the callers here pass
// vectors owned by their own arguments.
sql::Blob blob_of(const std::vector<std::uint8_t>& v) {
  return sql::Blob{std::string_view(reinterpret_cast<const char*>(v.data()), v.size())};
}

// An absent hash is bound as NULL, which the upsert's COALESCE turns into "keep the stored phash".
std::optional<sql::Blob> opt_blob(const std::optional<std::vector<std::uint8_t>>& v) {
  if (!v) return std::nullopt;
  return blob_of(*v);
}

StorageError sql_error(std::string_view, const sql::Error& e) { return StorageError(e); }

// thumb_path has three states: NULL or empty is pending, '__error__' is failed, and anything else
// is a thumbnail. The first test must agree with the condition in kNextPending.
bool is_thumbnail_file(const std::optional<std::string>& t) { return t && !t->empty() && *t != "__error__"; }

// The columns must stay in the order of the handwritten SELECT in kNextPending. mtime and
// size_bytes are included so that a result can later be checked against the row as it was when
// handed out.
const sql::RowSpec<Pending, StrictReads>& pending_spec() {
  static const auto s = sql::RowSpec<Pending, StrictReads>()
                            .col("id", &Pending::id)
                            .col("abspath", &Pending::abspath)
                            .col("watched_dir", &Pending::watched_dir)
                            .col("mtime", &Pending::mtime)
                            .col("size_bytes", &Pending::size_bytes);
  return s;
}

const sql::RowSpec<PreviewSource, StrictReads>& preview_source_spec() {
  static const auto s =
      sql::RowSpec<PreviewSource, StrictReads>().col("abspath", &PreviewSource::abspath).col("phash", &PreviewSource::phash);
  return s;
}

StorageResult<std::vector<std::int64_t>> ids_of(sql::Db& db, std::string_view q, const std::string& arg) {
  auto st = HALM_TRY(db.prepare(q));
  HALM_TRY_VOID(st.bind(1, arg));
  std::vector<std::int64_t> ids;
  for (;;) {
    bool more = HALM_TRY(st.step());
    if (!more) return ids;
    ids.push_back(HALM_TRY(st.col_i64(0)));
  }
}

}  // namespace

// Returns the id of a pending or running job if there is one, so repeated calls do not pile up
// jobs. It works on the caller's connection and thus inside any transaction the caller has open.
StorageResult<std::int64_t> enqueue_photo_embed_job_on(sql::Db& db, std::int64_t photo_id, std::int64_t now) {
  // A failed check counts as "no live job": the insert below then decides.
  if (auto live = db.query_i64(kLiveJob, photo_id); live && *live) return **live;
  HALM_TRY(db.execute(kInsertJob, photo_id, now));
  // The last rowid is kept per connection, so it is read here, straight after the insert and on
  // the same db.
  return db.last_insert_rowid();
}

StorageResult<std::int64_t> add_photo(const NewPhoto& p, std::int64_t now, Upsert mode, StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<std::int64_t> {
    return sql::with_transaction(db, [&]() -> StorageResult<std::int64_t> {
      auto before = HALM_TRY(db.prepare(kSelectDeletedAt));
      HALM_TRY_VOID(before.bind_all(p.watched_dir, p.relpath));
      // Must be read before the upsert, which clears deleted_at. A path not stored yet gives no
      // row and counts as not deleted.
      const bool was_deleted = HALM_TRY(before.step()) && !before.is_null(0);
      // Merge keeps the old thumbnail unless a new one is given. The other mode compares file
      // facts first: stored mtime 100 against incoming 200 sets thumb_path to NULL, even if p
      // carries one, and the photo becomes pending again.
      const std::string& upsert = mode == Upsert::Merge ? kUpsertMerge : kUpsertResetOnChange;
      HALM_TRY(db.execute(upsert, p.watched_dir, p.relpath, p.abspath, p.mtime, p.size_bytes, p.width,
                                        p.height, p.exif_date, opt_blob(p.phash), p.thumb_path, now));
      // The id is looked up by path because SQLite does not update the last insert rowid when an
      // upsert takes its update branch.
      auto after = HALM_TRY(db.prepare(kSelectIdThumb));
      HALM_TRY_VOID(after.bind_all(p.watched_dir, p.relpath));
      if (!HALM_TRY(after.step())) return std::unexpected(StorageError(no_rows()));
      const std::int64_t id = HALM_TRY(after.col_i64(0));
      auto thumb = HALM_TRY(after.col_opt_text(1));
      // A revived photo that still has its thumbnail is not pending, so complete_thumbnail would
      // not come round to queue its job; it is queued here instead. Without a thumbnail, the
      // normal pending path does it.
      if (was_deleted && is_thumbnail_file(thumb)) HALM_TRY(enqueue_photo_embed_job_on(db, id, now));
      return id;
    }, sql_error);
  });
}

StorageResult<std::optional<PhotoRow>> get_photo(std::int64_t id, StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<std::optional<PhotoRow>> {
    return sql::query_one(db, kGetPhoto, photo_row_spec(), id);
  });
}

StorageResult<std::optional<PhotoRow>> find_by_path(const std::string& watched_dir, const std::string& relpath,
                                                    StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<std::optional<PhotoRow>> {
    return sql::query_one(db, kFindByPath, photo_row_spec(), watched_dir, relpath);
  });
}

// The query has no ORDER BY, so callers must not rely on the order of the ids.
StorageResult<std::vector<std::int64_t>> all_live_ids(StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<std::vector<std::int64_t>> {
    auto st = HALM_TRY(db.prepare(kAllLiveIds));
    std::vector<std::int64_t> ids;
    while (HALM_TRY(st.step())) ids.push_back(HALM_TRY(st.col_i64(0)));
    return ids;
  });
}

StorageResult<std::int64_t> count_live(StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<std::int64_t> {
    auto n = HALM_TRY(db.query_i64(kCountLive));
    return n.value_or(0);
  });
}

// Folders whose photos are all soft-deleted do not appear, rather than appearing with count 0. The
// order among equal counts is unspecified.
StorageResult<std::vector<PhotoDirCount>> count_by_dir(StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<std::vector<PhotoDirCount>> {
    return sql::query_all(db, kCountByDir, photo_dir_count_spec());
  });
}

// Takes now before id, the reverse of what soft_delete_dir does with its time. Both are 64-bit
// integers, so swapped arguments would still compile. An unknown or already deleted id changes
// nothing and still succeeds.
StorageResult<void> soft_delete(std::int64_t now, std::int64_t id, StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<void> {
    HALM_TRY(db.execute(kSoftDelete, now, id));
    return {};
  });
}

StorageResult<std::vector<std::int64_t>> soft_delete_dir(const std::string& watched_dir, std::int64_t now,
                                                         StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<std::vector<std::int64_t>> {
    // The ids are collected before the update, since afterwards the same rows no longer match
    // deleted_at IS NULL.
    auto ids = HALM_TRY(ids_of(db, kDirLiveIds, watched_dir));
    HALM_TRY(db.execute(kSoftDeleteDir, now, watched_dir));
    return ids;
  });
}

StorageResult<void> add_tags(std::int64_t photo_id, const std::vector<std::pair<std::string, std::string>>& tags,
                             std::int64_t now, StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<void> {
    // One transaction makes the tags all or nothing. BEGIN DEFERRED takes the write lock only at
    // the first insert, so an empty list does not take it.
    return sql::with_transaction(
        db,
        [&]() -> StorageResult<void> {
          for (const auto& [tag, source] : tags) HALM_TRY(db.execute(kInsertTag, photo_id, tag, source, now));
          return {};
        },
        sql_error, "BEGIN DEFERRED");
  });
}

StorageResult<PreviewSource> preview_source(std::int64_t id, StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<PreviewSource> {
    auto row = HALM_TRY(sql::query_one(db, kPreviewSource, preview_source_spec(), id));
    if (!row) return std::unexpected(StorageError(no_rows()));
    return std::move(*row);
  });
}

// The folders travel as one JSON text because a statement has a fixed number of parameters: /a and
// /b become ["/a","/b"]. An empty list becomes [], and NOT IN over no values excludes nothing.
// Photos come newest first by exif_date, or by mtime where that is NULL. SQLite treats a negative
// limit as no limit.
StorageResult<std::vector<Pending>> next_pending(std::int64_t limit, const std::vector<std::string>& missing_dirs,
                                                 StorePool& pool) {
  std::string missing = "[";
  for (std::size_t i = 0; i < missing_dirs.size(); ++i) {
    if (i) missing += ',';
    missing += wire::json_string(missing_dirs[i]);
  }
  missing += ']';
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<std::vector<Pending>> {
    return sql::query_all(db, kNextPending, pending_spec(), limit, missing);
  });
}

// Stores the result without checking the file facts and without queueing an embedding job;
// complete_thumbnail does both.
StorageResult<void> set_thumbnail(std::int64_t width, std::int64_t height, const std::vector<std::uint8_t>& phash,
                                  const std::string& thumb_path, std::int64_t id, StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<void> {
    HALM_TRY(db.execute(kSetThumbnail, width, height, blob_of(phash), thumb_path, id));
    return {};
  });
}

StorageResult<void> complete_thumbnail(std::int64_t width, std::int64_t height, const std::vector<std::uint8_t>& phash,
                                       const std::string& thumb_path, std::int64_t id, std::int64_t now,
                                       StorePool& pool, std::optional<FileSeen> seen) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<void> {
    // The thumbnail and the job are committed together. A stored thumbnail takes the row out of
    // the pending list, so if the job insert failed alone, no later pass would queue it.
    return sql::with_transaction(db, [&]() -> StorageResult<void> {
      const std::int64_t changed =
          seen ? HALM_TRY(db.execute(kSetThumbnailSeen, width, height, blob_of(phash), thumb_path, id,
                                                   seen->mtime, seen->size_bytes))
               : HALM_TRY(db.execute(kSetThumbnail, width, height, blob_of(phash), thumb_path, id));
      // The file changed since it was read: the row is pending again and its
      // next thumbnail brings the job.
      if (seen && changed == 0) return {};
      HALM_TRY(enqueue_photo_embed_job_on(db, id, now));
      return {};
    }, sql_error);
  });
}

// With seen, a row whose mtime or size has moved on is left as it is and the call still succeeds,
// so an old failure does not mark a newer file. A failed photo becomes pending again when a
// ResetOnChange upsert sees a changed file.
StorageResult<void> set_thumb_error(std::int64_t id, StorePool& pool, std::optional<FileSeen> seen) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<void> {
    if (seen)
      HALM_TRY(db.execute(kSetThumbErrorSeen, id, seen->mtime, seen->size_bytes));
    else
      HALM_TRY(db.execute(kSetThumbError, id));
    return {};
  });
}

StorageResult<std::vector<PhotoRow>> find_similar_photos(std::int64_t photo_id, std::int64_t k, StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<std::vector<PhotoRow>> {
    auto st = HALM_TRY(db.prepare(kVectorOf));
    HALM_TRY_VOID(st.bind(1, photo_id));
    // A photo that has no vector yet is reported as the no-rows error, not as an empty list.
    if (!HALM_TRY(st.step())) return std::unexpected(StorageError(no_rows()));
    const std::string vec = HALM_TRY(st.col_blob(0));
    // The photo's own vector is among its nearest neighbours and is then left
    // out, so the vector table is asked for one more than the answer holds.
    const std::int64_t wanted = std::max<std::int64_t>(k, 0);
    auto rows = HALM_TRY(
        sql::query_all(db, kSimilar, photo_row_spec_aliased(), sql::Blob{vec}, photo_id, wanted + 1));
    // With k = 5, six neighbours are requested. If the photo's own vector is not among them, for
    // example because of equal distances, six rows remain and the last is cut. A k of 0 or below
    // asks for one neighbour and returns none.
    if (rows.size() > static_cast<std::size_t>(wanted)) rows.resize(static_cast<std::size_t>(wanted));
    return rows;
  });
}

// query holds the vector's raw bytes in the form the embedding column is matched against. No photo
// is left out as the starting point here, so k is passed on without the extra one.
StorageResult<std::vector<PhotoRow>> search_photos_by_vector(const std::string& query, std::int64_t k, StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<std::vector<PhotoRow>> {
    return sql::query_all(db, kNearest, photo_row_spec_aliased(), sql::Blob{query}, k);
  });
}

// For callers that hold no connection. add_photo and complete_thumbnail call the _on form
// directly, so that the job joins their transaction.
StorageResult<std::int64_t> enqueue_photo_embed_job(std::int64_t photo_id, std::int64_t now, StorePool& pool) {
  return pool.with_conn(storage::Domain::Photos,
                        [&](sql::Db& db) { return enqueue_photo_embed_job_on(db, photo_id, now); });
}

// Reserves 512 KiB but leaves the size at 0, so bytes must be appended, not written by index. A
// larger JPEG still fits, at the cost of a reallocation.
std::vector<std::uint8_t> preview_jpeg_buffer() {
  std::vector<std::uint8_t> b;
  b.reserve(524288);
  return b;
}

}  // namespace halm::photos
