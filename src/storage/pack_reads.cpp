#include "storage/pack_reads.h"

#include <chrono>
#include <thread>

#include "app/hostlog.h"
#include "storage/init.h"
#include "storage/packs.h"

namespace halm::storage {

namespace {

// A named statement, prepared afresh, with exactly the values it binds.
template <class... A>
StorageResult<sql::Stmt> named(sql::Db& db, std::string_view section, const A&... args) {
  auto text = HALM_TRY(pack_stmt(section));
  auto st = HALM_TRY(lift(db.prepare(text)));
  int want = sqlite3_bind_parameter_count(st.raw());
  if (want != static_cast<int>(sizeof...(A))) {
    sql::Error e;
    e.code = SQLITE_RANGE;
    e.op = "bind";
    e.message = "expected " + std::to_string(want) + " parameters, got " + std::to_string(sizeof...(A));
    return std::unexpected(StorageError::sqlite(e));
  }
  HALM_TRY_VOID(lift(st.bind_all(args...)));
  return st;
}

}  // namespace

StorageResult<std::optional<std::string>> find_pack_workspace(sql::Db& db, std::string_view pack_id) {
  auto st = HALM_TRY(named(db, "locate_pack", pack_id));
  if (!HALM_TRY(lift(st.step()))) return std::optional<std::string>();
  return std::optional<std::string>(HALM_TRY(lift(st.col_text(0))));
}

StorageResult<std::optional<std::pair<std::int64_t, std::int64_t>>> probe_pack(sql::Db& db, std::string_view ws_id,
                                                                                 std::string_view pack_id) {
  using P = std::optional<std::pair<std::int64_t, std::int64_t>>;
  auto st = HALM_TRY(named(db, "probe_pack_row", ws_id, pack_id));
  if (!HALM_TRY(lift(st.step()))) return P();
  std::int64_t a = HALM_TRY(lift(st.col_i64(0)));
  std::int64_t b = HALM_TRY(lift(st.col_i64(1)));
  return P(std::pair{a, b});
}

StorageResult<std::vector<WorkspaceRow>> load_workspaces(sql::Db& db) {
  auto st = HALM_TRY(named(db, "select_workspaces"));
  return collect_rows<WorkspaceRow>(st, workspace_row_from);
}

StorageResult<std::vector<PackRow>> load_all_packs(sql::Db& db) {
  auto st = HALM_TRY(named(db, "select_all_packs"));
  return collect_rows<PackRow>(st, pack_row_from);
}

StorageResult<std::vector<PackLeaseRow>> load_held_leases(sql::Db& db, std::string_view ws_id) {
  auto st = HALM_TRY(named(db, "select_held_leases", ws_id));
  return collect_rows<PackLeaseRow>(st, lease_row_from);
}

StorageResult<WorkspaceLoad> load_workspace(sql::Db& db, std::string_view ws_id) {
  WorkspaceLoad out;
  {
    auto st = HALM_TRY(named(db, "select_workspace_packs", ws_id));
    out.packs = HALM_TRY(collect_rows<PackRow>(st, pack_row_from));
  }
  auto st = HALM_TRY(named(db, "select_workspace_row", ws_id));
  if (HALM_TRY(lift(st.step()))) out.meta = HALM_TRY(workspace_row_from(st));
  return out;
}

StorageResult<void> checkpoint_passive(sql::Db& db) {
  auto st = HALM_TRY(lift(db.prepare("PRAGMA wal_checkpoint(PASSIVE)")));
  HALM_TRY(lift(st.step()));  // busy flag and page counts are not needed
  return {};
}

StorageResult<std::vector<std::pair<std::string, std::string>>> read_pragmas(sql::Db& db) {
  static constexpr const char* kStatements[] = {
      "PRAGMA journal_mode",       "PRAGMA synchronous", "PRAGMA fullfsync",        "PRAGMA checkpoint_fullfsync",
      "PRAGMA wal_autocheckpoint", "PRAGMA auto_vacuum", "PRAGMA journal_size_limit"};
  std::vector<std::pair<std::string, std::string>> out;
  for (const char* text : kStatements) {
    auto st = HALM_TRY(lift(db.prepare(text)));
    if (!HALM_TRY(lift(st.step()))) {
      sql::Error e{SQLITE_DONE, "step", "query returned no rows"};
      return std::unexpected(StorageError::sqlite(e));
    }
    std::string value;
    if (st.column_type(0) == SQLITE_TEXT) value = HALM_TRY(lift(st.col_text(0)));
    else value = std::to_string(HALM_TRY(lift(st.col_i64(0))));
    out.emplace_back(std::string(text).substr(7), std::move(value));
  }
  return out;
}

StorageResult<void> packs_checkpoint(StorePool& pool) {
  return pool.with_packs([](sql::Db& db) { return checkpoint_passive(db); });
}

void run_packs_checkpoint_loop() {
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    if (auto r = packs_checkpoint(pool()); !r)
      hostlog::line("[halm:storage] packs checkpoint failed (non-fatal): " + r.error().message());
  }
}

std::string workspace_load_json(const WorkspaceLoad& w) {
  std::string out;
  wire::ObjectWriter o(out);
  if (w.meta) o.field_with("meta", [&](std::string& s, wire::Layout, int) { write_workspace_row(s, *w.meta); });
  else o.field_null("meta");
  o.field_raw("packs", pack_rows_json(w.packs));
  o.end();
  return out;
}

std::string pragmas_json(const std::vector<std::pair<std::string, std::string>>& p) {
  std::string out;
  wire::ArrayWriter a(out);
  for (const auto& [k, v] : p) {
    auto inner = a.array();
    inner.item(k).item(v);
  }
  a.end();
  return out;
}

}  // namespace halm::storage
