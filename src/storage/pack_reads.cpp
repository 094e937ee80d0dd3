#include "storage/pack_reads.h"

#include <chrono>
#include <thread>

#include "app/hostlog.h"
#include "storage/init.h"

namespace halm::storage {

namespace {

// Where a pack lives now, by its physical id. A tombstone is not a location;
// pack_id is not unique across workspaces, so this can yield several rows.
constexpr std::string_view kLocatePack = "SELECT ws_id FROM packs WHERE pack_id = ?1 AND deleted = 0";
// Existence and freshness of one live row without reading its body.
constexpr std::string_view kProbePackRow =
    "SELECT updated_at, save_seq FROM packs WHERE ws_id = ?1 AND pack_id = ?2 AND deleted = 0";

// The text is built on first use and then kept, as in the four builders below. There is no filter
// on deleted, so tombstones are loaded too.
const std::string& select_all_packs() {
  static const std::string sql = "SELECT " + pack_row_columns().select_list() + " FROM packs";
  return sql;
}
const std::string& select_workspace_packs() {
  static const std::string sql = "SELECT " + pack_row_columns().select_list() + " FROM packs WHERE ws_id = ?1";
  return sql;
}
const std::string& select_workspaces() {
  static const std::string sql = "SELECT " + workspace_row_columns().select_list() + " FROM workspaces";
  return sql;
}
const std::string& select_workspace_row() {
  static const std::string sql = "SELECT " + workspace_row_columns().select_list() + " FROM workspaces WHERE ws_id = ?1";
  return sql;
}
// Leases currently held in one workspace; a vacated row has no run_id.
const std::string& select_held_leases() {
  // Only run_id decides: a lease past its expires_at_ms is still listed until it is released or
  // taken over.
  static const std::string sql = "SELECT " + lease_row_columns().select_list() +
                                 " FROM pack_leases WHERE ws_id = ?1 AND run_id IS NOT NULL ORDER BY pack_id";
  return sql;
}

}  // namespace

StorageResult<std::optional<std::string>> find_pack_workspace(sql::Db& db, std::string_view pack_id) {
  // When the id lives in several workspaces this answers one of them, and the statement sets no
  // order between them.
  return db.query_text(kLocatePack, pack_id);
}

StorageResult<std::optional<std::pair<std::int64_t, std::int64_t>>> probe_pack(sql::Db& db, std::string_view ws_id,
                                                                                 std::string_view pack_id) {
  using P = std::optional<std::pair<std::int64_t, std::int64_t>>;
  auto st = HALM_TRY(db.prepare(kProbePackRow));
  HALM_TRY_VOID(st.bind_all(ws_id, pack_id));
  // No row means the pack is absent or tombstoned, which is an answer and not an error. Otherwise
  // the pair is updated_at, then save_seq.
  if (!HALM_TRY(st.step())) return P();
  std::int64_t a = HALM_TRY(st.col_i64(0));
  std::int64_t b = HALM_TRY(st.col_i64(1));
  return P(std::pair{a, b});
}

StorageResult<std::vector<WorkspaceRow>> load_workspaces(sql::Db& db) {
  return sql::query_all(db, select_workspaces(), workspace_row_columns());
}

StorageResult<std::vector<PackRow>> load_all_packs(sql::Db& db) {
  return sql::query_all(db, select_all_packs(), pack_row_columns());
}

StorageResult<std::vector<PackLeaseRow>> load_held_leases(sql::Db& db, std::string_view ws_id) {
  return sql::query_all(db, select_held_leases(), lease_row_columns(), ws_id);
}

// Runs two separate statements. A missing workspace row leaves meta empty and does not fail the
// load, so packs can come back without their workspace.
StorageResult<WorkspaceLoad> load_workspace(sql::Db& db, std::string_view ws_id) {
  WorkspaceLoad out;
  out.packs = HALM_TRY(sql::query_all(db, select_workspace_packs(), pack_row_columns(), ws_id));
  out.meta = HALM_TRY(sql::query_one(db, select_workspace_row(), workspace_row_columns(), ws_id));
  return out;
}

StorageResult<void> checkpoint_passive(sql::Db& db) {
  // PASSIVE copies what it can without waiting for readers or writers, so some of the log may stay
  // for a later run.
  auto st = HALM_TRY(db.prepare("PRAGMA wal_checkpoint(PASSIVE)"));
  HALM_TRY(st.step());  // busy flag and page counts are not needed
  return {};
}

StorageResult<std::vector<std::pair<std::string, std::string>>> read_pragmas(sql::Db& db) {
  static constexpr const char* kStatements[] = {
      "PRAGMA journal_mode",       "PRAGMA synchronous", "PRAGMA fullfsync",        "PRAGMA checkpoint_fullfsync",
      "PRAGMA wal_autocheckpoint", "PRAGMA auto_vacuum", "PRAGMA journal_size_limit"};
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* text : kStatements) {
    auto st = HALM_TRY(db.prepare(text));
    if (!HALM_TRY(st.step())) {
      sql::Error e{SQLITE_DONE, "step", "query returned no rows"};
      return std::unexpected(StorageError(e));
    }
    std::string value;
    // journal_mode answers with a word such as wal, the numeric settings with an integer; both end
    // up as text.
    if (st.column_type(0) == SQLITE_TEXT) value = HALM_TRY(st.col_text(0));
    else value = std::to_string(HALM_TRY(st.col_i64(0)));
    out.emplace_back(std::string(text).substr(7), std::move(value));
  }
  return out;
}

StorageResult<void> packs_checkpoint(StorePool& pool) {
  return pool.with_packs([](sql::Db& db) { return checkpoint_passive(db); });
}

void run_packs_checkpoint_loop() {
  for (;;) {
    // Sleeping comes first, so the first checkpoint runs 30 seconds after the start. A failure is
    // logged and the next round tries again.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    if (auto r = packs_checkpoint(pool()); !r)
      hostlog::line("[halm:storage] packs checkpoint failed (non-fatal): " + r.error().log_text());
  }
}

std::string workspace_load_json(const WorkspaceLoad& w) {
  std::string out;
  wire::ObjectWriter o(out);
  // The key is written either way, with null for an absent workspace row.
  if (w.meta) o.field_with("meta", [&](std::string& s, wire::Layout, int) { write_workspace_row(s, *w.meta); });
  else o.field_null("meta");
  o.field_raw("packs", pack_rows_json(w.packs));
  // Closed by hand, since the writer's destructor would run only after `out` has been returned.
  o.end();
  return out;
}

std::string pragmas_json(const std::vector<std::pair<std::string, std::string>>& p) {
  std::string out;
  wire::ArrayWriter a(out);
  // Pairs in an array, not members of an object, so the order is kept:
  // [["journal_mode","wal"],...].
  for (const auto& [k, v] : p) {
    auto inner = a.array();
    inner.item(k).item(v);
  }
  a.end();
  return out;
}

}  // namespace halm::storage
