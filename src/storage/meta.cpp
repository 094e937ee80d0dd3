/*
 * Reads and writes single keys in the meta table of a store, and gathers each store's schema
 * version, file sizes and row total into one JSON object. The key functions come in two forms: the
 * text form parses the domain name and hands over to the typed one, which picks either the packs
 * entry points or the plain connection. The storage summary walks the domains in order, sizes the
 * database file and its log, runs the schema inspection on that store's connection, and stops at
 * the first store that fails.
 */
#include "storage/meta.h"

#include <fmt/format.h>

#include <vector>

#include "common/text.h"
#include "common/try.h"
#include "common/wire.h"
#include "storage/migrations.h"

namespace halm::storage {

namespace {

// A file that cannot be sized counts as 0 bytes, so a store with no -wal file shows wal_size 0 and
// not an error.
std::uint64_t file_len(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : static_cast<std::uint64_t>(n);
}

StorageResult<std::optional<std::string>> read_meta(sql::Db& db, std::string_view key) {
  auto v = db.query_text("SELECT value FROM meta WHERE key = ?1", key);
  if (!v) return std::optional<std::string>{};  // a failed read answers none
  return std::move(*v);
}

}  // namespace

StorageResult<std::optional<std::string>> meta_get(StorePool& p, Domain d, std::string_view key) {
  if (d == Domain::Packs) return p.with_packs([&](sql::Db& db) { return read_meta(db, key); });
  return p.with_conn(d, [&](sql::Db& db) { return read_meta(db, key); });
}

StorageResult<void> meta_set(StorePool& p, Domain d, std::string_view key, std::string_view value) {
  // A packs write goes through the handle, because packs_meta_set takes a PacksHandle and not the
  // bare connection that reads use.
  if (d == Domain::Packs)
    return p.with_packs_handle([&](PacksHandle& h) { return packs_meta_set(h, key, value); });
  return p.with_conn(d, [&](sql::Db& db) -> StorageResult<void> {
    HALM_TRY_VOID(db.execute("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)", key, value));
    return {};
  });
}

StorageResult<SchemaSummary> inspect_schema(sql::Db& db) {
  SchemaSummary out;
  // A missing, unreadable or non-numeric stamp is shown as version 0 here, while migrate_with
  // refuses a non-numeric one.
  if (auto v = db.query_text("SELECT value FROM meta WHERE key='schema_version'"); v && *v)
    out.schema_version = parse_u32_decimal(**v).value_or(0);
  std::vector<std::string> tables;
  {
    // The names are collected first and the statement ends with this block, so the listing is no
    // longer open while the tables are counted.
    auto st = HALM_TRY(db.prepare(
        "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%' AND name != 'meta'"));
    for (;;) {
      if (!HALM_TRY(st.step())) break;
      tables.push_back(HALM_TRY(st.col_text(0)));
    }
  }
  for (const auto& t : tables) {
    // The names come from the file itself; quote them so no name can change
    // what the count statement does.
    char* q = sqlite3_mprintf("SELECT COUNT(*) FROM \"%w\"", t.c_str());
    if (!q) return std::unexpected(StorageError({SQLITE_NOMEM, "prepare", "out of memory"}));
    // The buffer belongs to the caller, so it is copied and freed before the query, whose failure
    // returns from the function at once.
    std::string sql_text(q);
    sqlite3_free(q);
    auto n = HALM_TRY(db.query_i64(sql_text));
    out.row_count_total += static_cast<std::uint64_t>(n.value_or(0));
  }
  return out;
}

StorageResult<std::optional<std::string>> meta_get(StorePool& p, std::string_view domain, std::string_view key) {
  const Domain d = HALM_TRY(parse_domain(domain));
  return meta_get(p, d, key);
}

StorageResult<void> meta_set(StorePool& p, std::string_view domain, std::string_view key, std::string_view value) {
  const Domain d = HALM_TRY(parse_domain(domain));
  return meta_set(p, d, key, value);
}

std::expected<StorageInfo, std::string> read_storage_info(StorePool& p, const std::optional<std::filesystem::path>& dir) {
  if (!dir) return std::unexpected(std::string("app_data_dir failed: ") + kNoAppDataDir);
  StorageInfo out;
  out.app_data_dir = *dir;
  for (Domain d : kAllDomains) {
    DomainFileInfo f;
    f.domain = d;
    f.path = domain_db_path(d, *dir);
    f.file_size = file_len(f.path);
    f.wal_size = file_len(std::filesystem::path(f.path.string() + "-wal"));
    auto work = [](sql::Db& db) { return inspect_schema(db); };
    auto s = d == Domain::Packs ? p.with_packs(work) : p.with_conn(d, work);
    // One failing store ends the whole summary, and the domain key in front of the message tells
    // which one it was.
    if (!s) return std::unexpected(fmt::format("{}: {}", domain_key(d), s.error().message()));
    f.schema_version = s->schema_version;
    f.row_count_total = s->row_count_total;
    out.domains.push_back(std::move(f));
  }
  return out;
}

std::string write_storage_info(const StorageInfo& info) {
  std::string out =
      "{\"app_data_dir\":" + wire::json_string(text::lossy_utf8(info.app_data_dir.string())) + ",\"domains\":[";
  bool first = true;
  for (const auto& f : info.domains) {
    if (!first) out += ',';
    first = false;
    out += fmt::format(
        "{{\"domain\":{},\"path\":{},\"schema_version\":{},\"file_size\":{},\"wal_size\":{},\"row_count_total\":{}}}",
        wire::json_string(domain_key(f.domain)), wire::json_string(text::lossy_utf8(f.path.string())),
        f.schema_version, f.file_size, f.wal_size, f.row_count_total);
  }
  out += "]}";
  return out;
}

}  // namespace halm::storage
