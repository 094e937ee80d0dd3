/*
 * Builds the SQL for pages and counts of live photos from fixed fragments, with the caller's
 * dates, search text, limit and offset bound as named parameters. list_photos normalises the
 * filter through list_query, then list_filtered composes, binds and reads rows until none is left.
 * The count shares where_clause and bind_conditions, so it covers the same rows the pages are cut
 * from. Text and binding must be told alike whether a pattern exists.
 */
#include "photos/listing.h"

#include <algorithm>

#include "common/text.h"
#include "common/try.h"

namespace halm::photos {

namespace {

constexpr std::int64_t kDefaultLimit = 200;
constexpr std::int64_t kMaxLimit = 5000000;
constexpr std::size_t kMaxReserve = 8192;

std::string where_clause(const ListFilter& f, bool with_pattern) {
  // The photos indexes on date, mtime and name are partial, on this very condition, so SQLite can
  // use them only while it stays in the statement.
  std::string w = "deleted_at IS NULL";
  if (f.date_from) w += " AND COALESCE(exif_date, mtime) >= :from";
  if (f.date_to) w += " AND COALESCE(exif_date, mtime) <= :to";
  if (with_pattern) w += " AND relpath LIKE :search";
  return w;
}

// An index of 0 means the statement has no such parameter and counts as success, so a misspelt
// name leaves the real parameter NULL instead of failing.
sql::Result<void> bind_named(sql::Stmt& st, const char* name, auto value) {
  int idx = sqlite3_bind_parameter_index(st.raw(), name);
  if (idx == 0) return {};
  return st.bind(idx, value);
}

sql::Result<void> bind_conditions(sql::Stmt& st, const ListFilter& f, const std::optional<std::string>& pattern) {
  if (f.date_from) HALM_TRY_VOID(bind_named(st, ":from", *f.date_from));
  if (f.date_to) HALM_TRY_VOID(bind_named(st, ":to", *f.date_to));
  if (pattern) HALM_TRY_VOID(bind_named(st, ":search", std::string_view(*pattern)));
  return {};
}

}  // namespace

// The sort expressions are spelt as in the schema's indexes; another COALESCE or collation would
// make SQLite sort the rows itself.
std::string_view order_clause(Order o) {
  switch (o) {
    case Order::NameAsc: return "relpath COLLATE NOCASE ASC";
    case Order::SortKeyDesc: return "COALESCE(exif_date, mtime) DESC";
    case Order::MtimeDesc: return "mtime DESC";
    case Order::SortKeyAsc: return "COALESCE(exif_date, mtime) ASC";
  }
  return "COALESCE(exif_date, mtime) DESC";
}

// "  cat " becomes "%cat%", while text of only white space gives no pattern and so adds no LIKE
// condition.
std::optional<std::string> search_pattern(const std::optional<std::string>& search) {
  if (!search) return std::nullopt;
  std::string_view t = text::trim(*search);
  if (t.empty()) return std::nullopt;
  return "%" + std::string(t) + "%";
}

ListQuery list_query(const ListFilter& f) {
  ListQuery q;
  // A limit of 0 or -5 becomes 1 and 9000000 becomes 5000000; SQLite would take a negative LIMIT
  // as no limit at all.
  q.limit = f.limit ? std::clamp<std::int64_t>(*f.limit, 1, kMaxLimit) : kDefaultLimit;
  q.offset = f.offset && *f.offset > 0 ? *f.offset : 0;
  const std::string_view sort = f.sort ? std::string_view(*f.sort) : std::string_view();
  // An unknown keyword falls through to by_exif_date, whose absence counts as true: "size" alone
  // gives SortKeyDesc.
  if (f.sort && sort == "name") q.order = Order::NameAsc;
  else if (f.sort && sort == "exif") q.order = Order::SortKeyDesc;
  else if (f.sort && sort == "mtime") q.order = Order::MtimeDesc;
  else if (f.sort && sort == "oldest") q.order = Order::SortKeyAsc;
  else q.order = f.by_exif_date.value_or(true) ? Order::SortKeyDesc : Order::MtimeDesc;
  q.pattern = search_pattern(f.search);
  return q;
}

std::string list_sql(const ListFilter& f, bool with_pattern, Order order) {
  return "SELECT " + photo_row_with_phash_spec().select_list() + " FROM photos WHERE " + where_clause(f, with_pattern) +
         " ORDER BY " + std::string(order_clause(order)) + " LIMIT :limit OFFSET :offset";
}

std::string count_sql(const ListFilter& f, bool with_pattern) {
  return "SELECT COUNT(*) FROM photos WHERE " + where_clause(f, with_pattern);
}

StorageResult<std::vector<PhotoRow>> list_filtered(const ListFilter& f, const std::optional<std::string>& pattern,
                                                   Order order, std::int64_t limit, std::int64_t offset,
                                                   StorePool& pool) {
  const std::string q = list_sql(f, pattern.has_value(), order);
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<std::vector<PhotoRow>> {
    auto st = HALM_TRY(db.prepare(q));
    HALM_TRY_VOID(bind_named(st, ":limit", limit));
    HALM_TRY_VOID(bind_named(st, ":offset", offset));
    HALM_TRY_VOID(bind_conditions(st, f, pattern));
    std::vector<PhotoRow> rows;
    // For a limit of 5000000 only 8192 places are reserved up front; the vector grows if more rows
    // come.
    rows.reserve(static_cast<std::size_t>(std::min<std::int64_t>(limit, kMaxReserve)));
    for (;;) {
      if (!HALM_TRY(st.step())) return rows;
      rows.push_back(HALM_TRY(photo_row_with_phash_spec().read(st)));
    }
  });
}

StorageResult<std::int64_t> count_filtered(const ListFilter& f, const std::optional<std::string>& pattern,
                                           StorePool& pool) {
  const std::string q = count_sql(f, pattern.has_value());
  return pool.with_conn(storage::Domain::Photos, [&](sql::Db& db) -> StorageResult<std::int64_t> {
    auto st = HALM_TRY(db.prepare(q));
    HALM_TRY_VOID(bind_conditions(st, f, pattern));
    // COUNT(*) without GROUP BY yields one row even when nothing matches, so the step's answer is
    // not tested.
    HALM_TRY(st.step());
    return HALM_TRY(st.col_i64(0));
  });
}

StorageResult<std::vector<PhotoRow>> list_photos(const ListFilter& f, StorePool& pool) {
  const ListQuery q = list_query(f);
  return list_filtered(f, q.pattern, q.order, q.limit, q.offset, pool);
}

StorageResult<std::int64_t> count_photos_filtered(const ListFilter& f, StorePool& pool) {
  return count_filtered(f, search_pattern(f.search), pool);
}

}  // namespace halm::photos
