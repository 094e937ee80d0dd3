/*
 * Keeps the list of watched folders in the index database. Each function runs its statements
 * inside one with_conn call on the index domain. Removal only stamps removed_at, listing filters
 * on it, and add clears it again, so an id given out once stays with its folder.
 */
#include "photos/watched_dirs.h"

#include "common/try.h"

namespace halm::photos::watched_dirs {

namespace {

// IGNORE passes over a row that breaks a uniqueness constraint, so the existing row's label and
// added_at stay as they were.
constexpr const char* kInsert =
    "INSERT OR IGNORE INTO watched_dirs(domain, abspath, label, added_at) VALUES (?1, ?2, ?3, ?4)";
constexpr const char* kRevive = "UPDATE watched_dirs SET removed_at = NULL WHERE domain = ?1 AND abspath = ?2";
constexpr const char* kIdOf = "SELECT id FROM watched_dirs WHERE domain = ?1 AND abspath = ?2";
// The columns come from the same spec that decodes the rows in list_by_domain, so the two cannot
// drift apart.
const std::string kList = "SELECT " + watched_dir_spec().select_list() +
                          " FROM watched_dirs WHERE domain = ?1 AND removed_at IS NULL ORDER BY added_at ASC";
// The removed_at condition makes a second removal change 0 rows and keep the first time stamp.
constexpr const char* kRemove =
    "UPDATE watched_dirs SET removed_at = ?1 WHERE domain = ?2 AND abspath = ?3 AND removed_at IS NULL";
constexpr const char* kMarkScanned = "UPDATE watched_dirs SET last_scanned = ?1 WHERE id = ?2";

}  // namespace

StorageResult<std::int64_t> add(const std::string& domain, const std::string& abspath,
                                const std::optional<std::string>& label, std::int64_t added_at, StorePool& pool) {
  return pool.with_conn(storage::Domain::Index, [&](sql::Db& db) -> StorageResult<std::int64_t> {
    HALM_TRY(db.execute(kInsert, domain, abspath, label, added_at));
    HALM_TRY(db.execute(kRevive, domain, abspath));
    // Selected by key, since an ignored insert creates no row whose id could be taken.
    auto id = HALM_TRY(db.query_i64(kIdOf, domain, abspath));
    if (!id) {
      sql::Error e;
      e.message = "Query returned no rows";
      return std::unexpected(storage::StorageError(e));
    }
    return *id;
  });
}

StorageResult<std::vector<WatchedDir>> list_by_domain(const std::string& domain, StorePool& pool) {
  return pool.with_conn(storage::Domain::Index, [&](sql::Db& db) -> StorageResult<std::vector<WatchedDir>> {
    return sql::query_all(db, kList, watched_dir_spec(), domain);
  });
}

StorageResult<std::int64_t> remove(std::int64_t removed_at, const std::string& domain, const std::string& abspath,
                                   StorePool& pool) {
  return pool.with_conn(storage::Domain::Index, [&](sql::Db& db) -> StorageResult<std::int64_t> {
    return db.execute(kRemove, removed_at, domain, abspath);
  });
}

StorageResult<std::int64_t> mark_scanned(std::int64_t last_scanned, std::int64_t id, StorePool& pool) {
  return pool.with_conn(storage::Domain::Index, [&](sql::Db& db) -> StorageResult<std::int64_t> {
    // An unknown id is not an error: it changes 0 rows.
    return db.execute(kMarkScanned, last_scanned, id);
  });
}

}  // namespace halm::photos::watched_dirs
