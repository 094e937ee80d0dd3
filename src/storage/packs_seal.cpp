// The library is built with the pre-update hook; its declarations need this.
#define SQLITE_ENABLE_PREUPDATE_HOOK 1

#include "storage/packs_seal.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "app/hostlog.h"
#include "common/hash.h"
#include "common/text.h"
#include "common/try.h"
#include "storage/migrations.h"

namespace halm::storage {

namespace {

bool is_protected_table(std::string_view name) {
  for (const char* t : kProtectedTables)
    if (name == t) return true;
  return false;
}

// meta counts as protected here but is not in kProtectedTables, so the pre-update hook ignores its
// rows. They are guarded by the authorizer alone, through meta_window.
bool is_protected_name(std::string_view name) { return name == "meta" || is_protected_table(name); }

// Whether the pragma's name, ASCII case folded, is one of `names`.
template <std::size_t N>
bool pragma_named(const char* pragma, const std::array<std::string_view, N>& names) {
  // A null name becomes the empty string, which matches no entry. The cast to unsigned char
  // matters because tolower is undefined for negative values.
  std::string name = pragma ? pragma : "";
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Pragmas with an argument that a read scope admits.
constexpr std::array<std::string_view, 9> kReadPragmas = {
    "table_info",     "index_list",      "index_info",       "table_xinfo",       "quick_check",
    "wal_checkpoint", "integrity_check", "foreign_key_list", "incremental_vacuum"};
// Pragmas with an argument that would loosen the seal or the store's settings.
constexpr std::array<std::string_view, 9> kGuardedPragmas = {
    "synchronous",    "foreign_keys",    "user_version",       "journal_mode",            "schema_version",
    "trusted_schema", "writable_schema", "defer_foreign_keys", "ignore_check_constraints"};

// Stands in as the authorizer until the seal. A connection has one authorizer at a time, so
// seal_packs_connection replaces this one, and judge_action has to refuse ATTACH and DETACH again.
int attach_guard(void*, int action, const char*, const char*, const char*, const char*) {
  return (action == SQLITE_ATTACH || action == SQLITE_DETACH) ? SQLITE_DENY : SQLITE_OK;
}

// ---- the seal's callbacks

int judge_action(PacksHookState& st, int action, const char* a1, const char* a2) {
  // The fields are copied out under one short lock, so the decision below uses a consistent set
  // and never holds `mu` while it compares names.
  std::uint32_t depth;
  bool meta_window, has_authority;
  {
    std::lock_guard lk(st.mu);
    depth = st.f.read_depth;
    meta_window = st.f.meta_window;
    has_authority = st.f.authority.has_value();
  }
  // An open read scope outranks the authority: even inside a door transaction, writes, schema
  // changes and BEGIN or COMMIT are refused when a statement is compiled.
  if (depth > 0) {
    switch (action) {
      case SQLITE_READ:
      case SQLITE_SELECT:
      case SQLITE_FUNCTION:
      case SQLITE_RECURSIVE: return SQLITE_OK;
      case SQLITE_PRAGMA: return !a2 || pragma_named(a1, kReadPragmas) ? SQLITE_OK : SQLITE_DENY;
      default: return SQLITE_DENY;
    }
  }
  switch (action) {
    case SQLITE_CREATE_TEMP_INDEX:
    case SQLITE_CREATE_TEMP_TABLE:
    case SQLITE_CREATE_TEMP_TRIGGER:
    case SQLITE_CREATE_TEMP_VIEW:
    case SQLITE_CREATE_TRIGGER:
    case SQLITE_DROP_TEMP_INDEX:
    case SQLITE_DROP_TEMP_TABLE:
    case SQLITE_DROP_TEMP_TRIGGER:
    case SQLITE_DROP_TEMP_VIEW:
    case SQLITE_DROP_TRIGGER:
    case SQLITE_ATTACH:
    case SQLITE_DETACH:
    case SQLITE_CREATE_VTABLE:
    case SQLITE_DROP_VTABLE:
    case SQLITE_SAVEPOINT: return SQLITE_DENY;
    case SQLITE_READ:
    case SQLITE_SELECT:
    case SQLITE_TRANSACTION:
    case SQLITE_REINDEX:
    case SQLITE_ANALYZE:
    case SQLITE_FUNCTION:
    case SQLITE_RECURSIVE: return SQLITE_OK;
    case SQLITE_CREATE_INDEX:
    case SQLITE_DROP_INDEX:  // a1 index, a2 table
    case SQLITE_ALTER_TABLE:  // a1 database, a2 table
      // SQLite passes the table in a2 for these actions but in a1 for the group below, so a new
      // action must go to the group that matches its argument order.
      return is_protected_name(a2 ? a2 : "") ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_CREATE_TABLE:
    case SQLITE_DROP_TABLE:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_VIEW: return is_protected_name(a1 ? a1 : "") ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_INSERT:
    case SQLITE_UPDATE:
    case SQLITE_DELETE: {
      std::string_view table = a1 ? a1 : "";
      // An open door transaction does not help here: meta rows need the window that packs_meta_set
      // opens.
      if (table == "meta") return meta_window ? SQLITE_OK : SQLITE_DENY;
      if (is_protected_table(table)) return has_authority ? SQLITE_OK : SQLITE_DENY;
      return SQLITE_OK;
    }
    case SQLITE_PRAGMA: return a2 && pragma_named(a1, kGuardedPragmas) ? SQLITE_DENY : SQLITE_OK;
    default: return SQLITE_DENY;  // codes this build does not know
  }
}

int packs_authorizer(void* ctx, int action, const char* a1, const char* a2, const char*, const char*) {
  // SQLite calls this from C code, which an exception must not cross. A failure to judge counts as
  // a refusal.
  try {
    return judge_action(*static_cast<PacksHookState*>(ctx), action, a1, a2);
  } catch (...) {
    return SQLITE_DENY;
  }
}

// Column 0 of a protected row must be valid UTF-8 text.
std::expected<std::string, std::string> extract_ws_id(sqlite3_value* v) {
  if (sqlite3_value_type(v) != SQLITE_TEXT) return std::unexpected(std::string("Invalid type"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(v));
  // For a value already known to be text, a null pointer means that SQLite ran out of memory.
  if (!p) return std::unexpected(std::string(sqlite3_errstr(SQLITE_NOMEM)));
  // The byte count sets the length, so a NUL inside the id is kept and cannot make a longer id
  // look like a shorter one.
  std::string s(p, static_cast<std::size_t>(sqlite3_value_bytes(v)));
  HALM_TRY_VOID(text::validate_utf8(s));
  return s;
}

void judge_change(PacksHookState& st, sqlite3* db, int op, const char* zdb, const char* zname) {
  std::string table = zname ? zname : "";
  if (!is_protected_table(table)) return;
  std::lock_guard lk(st.mu);
  // Set before any check, so the commit hook can veto a protected change made with no authority
  // even if nothing else was recorded.
  st.f.touched = true;
  auto record = [&](SealError e) {
    // Only the first violation is kept; later ones in the same transaction are often its
    // consequences and would hide it.
    if (!st.f.recorded) st.f.recorded = std::move(e);
  };
  auto unauthorized = [&](std::string opname, std::optional<std::string> o, std::optional<std::string> n) {
    SealError e;
    e.kind = SealError::Case::Unauthorized;
    e.table = table;
    e.op = std::move(opname);
    e.old_ws = std::move(o);
    e.new_ws = std::move(n);
    return e;
  };
  // A table of the same name in another schema, such as temp, is not the protected one. The change
  // is recorded as a shadow write and its columns are not read.
  if (std::string_view(zdb ? zdb : "") != "main") {
    record(unauthorized("shadow", std::nullopt, std::nullopt));
    return;
  }
  std::string opname;
  switch (op) {
    case SQLITE_DELETE: opname = "delete"; break;
    case SQLITE_INSERT: opname = "insert"; break;
    case SQLITE_UPDATE: opname = "update"; break;
    default: {
      SealError e;
      e.kind = SealError::Case::UnknownCase;
      e.table = table;
      record(std::move(e));
      return;
    }
  }
  // The loop needs no bound, since the name passed is_protected_table at the top and so is in this
  // array.
  std::size_t idx = 0;
  while (kProtectedTables[idx] != table) ++idx;
  auto got = static_cast<std::uint32_t>(sqlite3_preupdate_count(db));
  // A count that differs from the one taken at the seal means the table changed shape since, so
  // column 0 can no longer be assumed to be ws_id.
  if (got != st.f.column_counts[idx]) {
    SealError e;
    e.kind = SealError::Case::SchemaShape;
    e.table = table;
    e.expected = st.f.column_counts[idx];
    e.got = got;
    record(std::move(e));
    return;
  }
  auto read = [&](bool old_row) -> std::expected<std::string, std::string> {
    sqlite3_value* v = nullptr;
    int rc = old_row ? sqlite3_preupdate_old(db, 0, &v) : sqlite3_preupdate_new(db, 0, &v);
    // A successful call that yields no value is still a failure, and is reported as SQLITE_ERROR
    // because the text for SQLITE_OK would mislead.
    if (rc != SQLITE_OK || !v) return std::unexpected(std::string(sqlite3_errstr(rc == SQLITE_OK ? SQLITE_ERROR : rc)));
    return extract_ws_id(v);
  };
  std::optional<std::string> old_ws, new_ws;
  std::optional<std::string> failure;
  if (op == SQLITE_DELETE || op == SQLITE_UPDATE) {
    auto o = read(true);
    if (o) old_ws = std::move(*o); else failure = o.error();
  }
  if (op == SQLITE_INSERT || op == SQLITE_UPDATE) {
    auto n = read(false);
    // On an update where both rows fail to read, the old row's error is the one reported.
    if (n) new_ws = std::move(*n); else if (!failure) failure = n.error();
  }
  if (failure) {
    SealError e;
    e.kind = SealError::Case::Extraction;
    e.message = *failure;
    record(std::move(e));
    return;
  }
  // With a frame over workspace a only, an update that moves a row from a to b is recorded here,
  // because b is outside the frame. The statement itself still runs; the veto comes at commit.
  if (!authorize_change(st.f.authority, table, opname, old_ws, new_ws)) record(unauthorized(opname, old_ws, new_ws));
}

void on_packs_preupdate(void* ctx, sqlite3* db, int op, const char* zdb, const char* zname, sqlite3_int64,
                        sqlite3_int64) {
  auto& st = *static_cast<PacksHookState*>(ctx);
  try {
    judge_change(st, db, op, zdb, zname);
  } catch (...) {
    // Unwinding has already released the lock judge_change held, so taking `mu` again cannot
    // deadlock. The hook has no return value to refuse with, so the record is what stops the
    // commit.
    std::lock_guard lk(st.mu);
    if (!st.f.recorded) {
      SealError e;
      e.kind = SealError::Case::Panic;
      e.message = "preupdate";
      st.f.recorded = std::move(e);
    }
  }
}

// A nonzero return makes SQLite turn the COMMIT into a rollback, which in turn calls
// on_packs_rollback. That hook takes `mu`, so the lock must be released before this one returns.
int on_packs_commit(void* ctx) {
  auto& st = *static_cast<PacksHookState*>(ctx);
  std::string log;
  int veto = 1;
  try {
    std::lock_guard lk(st.mu);
    if (st.faults) st.faults->on_commit_hook();
    if (st.f.dead) {
      veto = 1;
    } else if (st.f.recorded) {
      log = "[halm:storage] packs COMMIT VETOED: " + st.f.recorded->render();
    } else if (st.f.touched && !st.f.authority) {
      log = "[halm:storage] packs COMMIT VETOED: protected rows changed with no transaction authority";
    } else if (!st.f.authority) {
      // No authority and no protected row touched: this is the path of a write outside any door,
      // such as the one in packs_meta_set.
      veto = 0;
    } else if (st.f.committing && *st.f.committing == st.f.authority->generation) {
      // Only PacksTxn::commit sets committing, so a COMMIT issued by other means is vetoed while
      // an authority stands. With authority 7 and committing unset, the log shows authority 7,
      // committing None.
      veto = 0;
    } else {
      log = fmt::format("[halm:storage] packs COMMIT VETOED: generation mismatch (authority {}, committing {})",
                        st.f.authority->generation,
                        st.f.committing ? fmt::format("Some({})", *st.f.committing) : std::string("None"));
    }
    // SQLite calls the hook before the commit finishes, so this counts commits let through,
    // including one that then fails on disk.
    if (veto == 0) packs_commit_counter().fetch_add(1);
    st.f.clear_txn_record();
  } catch (...) {
    try {
      std::lock_guard lk(st.mu);
      // Clearing the transaction record does not reset this flag, so after a failed hook begin and
      // the write guard keep refusing on this connection.
      st.f.dead = true;
    } catch (...) {
    }
    return 1;
  }
  // Written after the lock is released, so slow log output does not hold up other users of the
  // hook state.
  if (!log.empty()) hostlog::line(log);
  return veto;
}

void on_packs_rollback(void* ctx) {
  auto& st = *static_cast<PacksHookState*>(ctx);
  try {
    std::lock_guard lk(st.mu);
    st.f.clear_txn_record();
  } catch (...) {
    st.f.dead = true;
  }
}

int bootstrap_commit_hook(void*) {
  // Counts and admits. A connection has one commit hook, so the seal's hook replaces this one and
  // the count stops there.
  bootstrap_commit_counter().fetch_add(1);
  return 0;
}

StorageResult<void> set_attached_limit_zero(sql::Db& db) {
  sqlite3_limit(db.raw(), SQLITE_LIMIT_ATTACHED, 0);
  return {};
}

std::array<std::mutex, kStripeCount>& stripes() {
  static auto* s = new std::array<std::mutex, kStripeCount>();  // never destroyed: detached workers outlive main
  return *s;
}

}  // namespace

// ---- connection settings

void install_attach_guard(sql::Db& db) { sqlite3_set_authorizer(db.raw(), attach_guard, nullptr); }

StorageResult<sql::Db> open_connection(const std::filesystem::path& path, bool durable) {
  auto db = HALM_TRY(sql::Db::open(path.string(), sql::kOpenStoreFlags));
  // The attach limit and the guard go in before the first statement runs on the connection.
  HALM_TRY_VOID(set_attached_limit_zero(db));
  install_attach_guard(db);
  // SQLite can turn auto-vacuum on without a full VACUUM only while the file has no tables, so
  // this comes before anything that could create one.
  HALM_TRY_VOID(db.exec("PRAGMA auto_vacuum = INCREMENTAL"));
  HALM_TRY_VOID(db.exec("PRAGMA journal_mode = WAL"));
  if (durable) {
    HALM_TRY_VOID(db.exec("PRAGMA synchronous = FULL"));
    HALM_TRY_VOID(db.exec("PRAGMA fullfsync = 1"));
    HALM_TRY_VOID(db.exec("PRAGMA checkpoint_fullfsync = 1"));
    // With automatic checkpoints off, no commit pays for one, but the WAL grows until something
    // runs a checkpoint. The size limit below is 4 MiB, applied when the WAL is reset.
    HALM_TRY_VOID(db.exec("PRAGMA wal_autocheckpoint = 0"));
    HALM_TRY_VOID(db.exec("PRAGMA journal_size_limit = 4194304"));
  } else {
    HALM_TRY_VOID(db.exec("PRAGMA synchronous = NORMAL"));
  }
  HALM_TRY_VOID(db.exec("PRAGMA foreign_keys = ON"));
  HALM_TRY_VOID(db.exec("PRAGMA mmap_size = 268435456"));
  // A negative cache size is in KiB, so this is 16 MiB; the mmap size above is in bytes, 256 MiB.
  // The busy timeout below is in milliseconds.
  HALM_TRY_VOID(db.exec("PRAGMA cache_size = -16384"));
  HALM_TRY_VOID(db.busy_timeout(250));
  return db;
}

// ---- provenance, seal, bring-up

StorageResult<void> check_profile_provenance(sql::Db& db) {
  auto n = HALM_TRY(db.query_i64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'"));
  // A file with no meta table has no provenance to compare yet and passes; open_packs_store writes
  // one. A meta table without the row reads as "dark".
  if (n.value_or(0) == 0) return {};
  auto v = HALM_TRY(db.query_text("SELECT value FROM meta WHERE key = ?1", "route_provenance"));
  std::string found = v ? *v : "dark";
  if (found == kBuildProvenance) return {};
  hostlog::line(fmt::format(
      "[halm:storage] REFUSING packs.sqlite3: profile provenance={} but this build is {} (fresh-install policy, G8)",
      found, kBuildProvenance));
  return std::unexpected(StorageError::provenance(found, kBuildProvenance));
}

StorageResult<void> seal_packs_connection(sql::Db& db, const std::shared_ptr<PacksHookState>& hooks) {
  int ignored = 0;
  for (auto [op, on] : {std::pair{SQLITE_DBCONFIG_DEFENSIVE, 1}, std::pair{SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
                        std::pair{SQLITE_DBCONFIG_ENABLE_TRIGGER, 0}}) {
    int rc = sqlite3_db_config(db.raw(), op, on, &ignored);
    if (rc != SQLITE_OK) return std::unexpected(StorageError(db.error("seal", rc)));
  }
  HALM_TRY_VOID(set_attached_limit_zero(db));
  // Statements prepared afresh are judged by the authorizer when they are
  // compiled. The doors keep theirs prepared (compiled once, inside a door), so
  // a cached statement that writes is also judged each time it steps: only
  // inside an open door transaction. The commit hook below stays the last word.
  void* ctx = hooks.get();
  sqlite3_set_authorizer(db.raw(), packs_authorizer, ctx);
  db.set_write_guard([st = hooks.get()]() -> std::optional<std::string> {
    std::lock_guard lk(st->mu);
    if (!st->f.dead && st->f.authority && st->f.read_depth == 0) return std::nullopt;
    return std::string("not authorized");
  });
  sqlite3_preupdate_hook(db.raw(), on_packs_preupdate, ctx);
  sqlite3_commit_hook(db.raw(), on_packs_commit, ctx);
  sqlite3_rollback_hook(db.raw(), on_packs_rollback, ctx);
  return {};
}

StorageResult<PacksHandle> open_packs_store(const std::filesystem::path& path) {
  std::error_code ec;
  auto status = std::filesystem::status(path, ec);
  // An existing file is checked through a read-only connection first, so a refused profile is
  // turned away before open_connection applies settings such as WAL mode to it.
  if (!ec && std::filesystem::exists(status)) {
    auto probe = HALM_TRY(sql::Db::open(path.string(), sql::kOpenReadOnlyFlags));
    HALM_TRY_VOID(set_attached_limit_zero(probe));
    install_attach_guard(probe);
    HALM_TRY_VOID(check_profile_provenance(probe));
  }
  PacksHandle h;
  h.conn = HALM_TRY(open_connection(path, true));
  h.hooks = std::make_shared<PacksHookState>();
  sqlite3_commit_hook(h.conn.raw(), bootstrap_commit_hook, nullptr);
  // Checked again on the connection that will be used. This also covers a file whose status could
  // not be read above, for which the probe was skipped.
  HALM_TRY_VOID(check_profile_provenance(h.conn));

  // A file without a meta table was made by this bring-up (or by one killed
  // before it got this far). Its provenance goes in with the meta table, in one
  // transaction, so no crash can leave a meta table without it: such a file
  // would be refused as "dark" by every later start.
  auto has_meta =
      HALM_TRY(h.conn.query_i64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'"));
  if (has_meta.value_or(0) == 0) {
    HALM_TRY_VOID(sql::with_transaction(
        h.conn,
        [&]() -> StorageResult<void> {
          HALM_TRY_VOID(h.conn.exec(
              "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;"));
          HALM_TRY_VOID(h.conn.execute("INSERT OR IGNORE INTO meta(key, value) VALUES (?1, ?2)",
                                            "route_provenance", kBuildProvenance));
          return {};
        },
        [](std::string_view, const sql::Error& e) { return StorageError(e); }));
  }

  HALM_TRY_VOID(migrate(h.conn, Domain::Packs));
  // OR IGNORE keeps a row that is there. After the checks above, the row can be missing only when
  // this build's own provenance is "dark", the value a missing row reads as.
  HALM_TRY_VOID(
      h.conn.execute("INSERT OR IGNORE INTO meta(key, value) VALUES (?1, ?2)", "route_provenance", kBuildProvenance));

  // The order must match kProtectedTables: judge_change finds a table's index there and uses it in
  // column_counts.
  static constexpr std::array<const char*, 5> kTableInfo = {
      "PRAGMA table_info(packs)", "PRAGMA table_info(pack_effects)", "PRAGMA table_info(workspaces)",
      "PRAGMA table_info(lineage_floor)", "PRAGMA table_info(pack_leases)"};
  std::array<std::uint32_t, 5> counts{};
  for (std::size_t i = 0; i < kTableInfo.size(); ++i) {
    auto st = HALM_TRY(h.conn.prepare(kTableInfo[i]));
    std::uint32_t rows = 0;
    bool ws_first = false;
    for (;;) {
      bool row = HALM_TRY(st.step());
      if (!row) break;
      // table_info gives one row per column, so the row count is the column count. For packs, the
      // 7 columns of the first rung and the 5 added in V5 make 12. A missing table gives no rows
      // and is refused below.
      ++rows;
      auto cid = st.col_i64(0);
      auto name = st.col_text(1);
      if (cid && name && *name == "ws_id" && *cid == 0) ws_first = true;
    }
    if (rows == 0 || !ws_first)
      return std::unexpected(StorageError::sealed(
          "packs.sqlite3 schema shape: ws_id is not column 0 of a protected table — refusing to seal"));
    counts[i] = rows;
  }
  for (const char* q : {"SELECT count(*) FROM sqlite_master WHERE type = 'trigger'",
                        "SELECT count(*) FROM sqlite_temp_master WHERE type = 'trigger'"}) {
    auto n = HALM_TRY(h.conn.query_i64(q));
    if (n.value_or(0) != 0)
      return std::unexpected(StorageError::sealed("packs.sqlite3 carries a trigger — refusing to seal"));
  }
  {
    std::lock_guard lk(h.hooks->mu);
    h.hooks->f.column_counts = counts;
  }
  // Sealing comes last, since the sealed authorizer would refuse the meta writes and much of the
  // migration work above. The column counts must be stored by then, or every protected change
  // would fail the shape check.
  HALM_TRY_VOID(seal_packs_connection(h.conn, h.hooks));
  hostlog::line(fmt::format("[halm:storage] packs.sqlite3 SEALED build={} layers={} bootstrap_commits={}",
                            kBuildProvenance, "on", bootstrap_commit_counter().load()));
  return h;
}

StorageResult<void> packs_meta_set(PacksHandle& h, std::string_view key, std::string_view value) {
  if (key == "route_provenance" || key == "schema_version" || key == "migrated_at")
    return std::unexpected(
        StorageError::sealed("meta.route_provenance / schema_version / migrated_at are written by bootstrap only"));
  {
    // The lock covers only the flag. Holding it across the statement would deadlock, because the
    // authorizer and the commit hook take `mu` while the SQL is compiled and run.
    std::lock_guard lk(h.hooks->mu);
    h.hooks->f.meta_window = true;
  }
  auto r = h.conn.execute("INSERT OR REPLACE INTO meta(key, value) VALUES (?1, ?2)", key, value);
  {
    std::lock_guard lk(h.hooks->mu);
    // Closed again before the result is looked at, so a failed write does not leave meta open to
    // later statements.
    h.hooks->f.meta_window = false;
  }
  if (!r) return std::unexpected(StorageError(r.error()));
  return {};
}

// ---- stripes and frames

std::size_t stripe_of(std::string_view ws_id) {
  std::string bytes(ws_id);
  bytes.push_back(static_cast<char>(0xFF));
  // The result is always below kStripeCount. Different workspaces can fall on one stripe; they
  // then wait for each other, which costs time but not correctness.
  return static_cast<std::size_t>(hash::siphash13(bytes, 0, 0) % kStripeCount);
}

std::vector<StripeGuard> lock_workspace_stripes(const std::vector<std::string>& ws_ids) {
  std::vector<std::size_t> ids;
  for (const auto& w : ws_ids) ids.push_back(stripe_of(w));
  // Every frame locks in ascending order, so two frames with overlapping workspaces cannot
  // deadlock. Duplicates are dropped because a thread must not lock the same mutex twice: stripes
  // 9, 4, 9 become 4, 9.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<StripeGuard> guards;
  guards.reserve(ids.size());
  for (std::size_t s : ids) guards.push_back({s, std::unique_lock<std::mutex>(stripes()[s])});
  return guards;
}

TxnFrame::TxnFrame(FrameSpec spec)
    : ws_ids_(std::move(spec.ws_ids)), guards_(lock_workspace_stripes(ws_ids_)), purge_(spec.purge) {}

bool TxnFrame::covers(std::string_view ws_id) const {
  // The workspace must be named in the frame. Sharing a stripe with a named one is not enough.
  if (std::find(ws_ids_.begin(), ws_ids_.end(), ws_id) == ws_ids_.end()) return false;
  std::size_t s = stripe_of(ws_id);
  for (const auto& g : guards_)
    if (g.stripe == s && g.lock.owns_lock()) return true;
  return false;
}

// ---- PacksTxn

StorageResult<PacksTxn> PacksTxn::begin(PacksHandle& h, const TxnFrame& frame) {
  {
    std::lock_guard lk(h.hooks->mu);
    const auto& f = h.hooks->f;
    if (f.dead) return std::unexpected(StorageError::sealed("the packs connection is dead after a hook failure — relaunch"));
    // Leftovers from an earlier transaction could be taken for this one's state, so begin refuses
    // instead of clearing them.
    if (f.authority || f.recorded || f.touched || f.committing)
      return std::unexpected(StorageError::sealed("begin refused: the previous transaction's state is not clean"));
  }
  if (!h.conn.autocommit())
    return std::unexpected(StorageError::sealed("begin refused: a transaction is already open on the packs connection"));
  // Takes SQLite's write lock at once, so a busy database is reported here and not at the first
  // write. The authority is set only afterwards, and a failed BEGIN leaves none behind.
  HALM_TRY_VOID(h.conn.exec_cached("BEGIN IMMEDIATE"));
  std::uint64_t gen;
  {
    std::unique_lock lk(h.hooks->mu);
    auto& f = h.hooks->f;
    if (f.authority_counter == std::numeric_limits<std::uint64_t>::max()) {
      // The rollback hook takes `mu`, so it has to be free before the ROLLBACK runs.
      lk.unlock();
      (void)h.conn.exec("ROLLBACK");
      return std::unexpected(StorageError::sealed("transaction authority counter exhausted"));
    }
    // The first transaction gets generation 1. Numbers are not reused, which lets clear_txn_frame
    // tell an old transaction from the current one.
    gen = ++f.authority_counter;
    f.authority = Authority{frame.ws_ids(), gen, frame.purge()};
  }
  return PacksTxn(h, frame, gen);
}

// The source is marked closed, so only the new object can roll back when it is destroyed.
PacksTxn::PacksTxn(PacksTxn&& o) noexcept
    : h_(o.h_), frame_(o.frame_), generation_(o.generation_), open_(std::exchange(o.open_, false)) {}

PacksTxn::~PacksTxn() {
  if (open_) abandon();
}

void PacksTxn::abandon() {
  open_ = false;
  // SQLite may already have rolled back by itself after an error; autocommit is then on and a
  // ROLLBACK would only fail.
  if (!h_->conn.autocommit()) (void)h_->conn.exec("ROLLBACK");
  clear_txn_frame(*h_->hooks, generation_);
}

StorageResult<void> PacksTxn::check_open() const {
  if (!open_)
    return std::unexpected(
        StorageError::internal("PacksTxn used after commit/rollback — unreachable: both consume self"));
  return {};
}

StorageResult<sql::Stmt> PacksTxn::prepare(std::string_view sql) {
  HALM_TRY_VOID(check_open());
  return h_->conn.prepare_cached(sql);
}

StorageResult<void> PacksTxn::commit() {
  HALM_TRY_VOID(check_open());
  {
    // Must be set before COMMIT runs, since the commit hook compares it with the authority's
    // generation and vetoes a mismatch.
    std::lock_guard lk(h_->hooks->mu);
    h_->hooks->f.committing = generation_;
  }
  open_ = false;
  auto r = h_->conn.exec_cached("COMMIT");
  // A COMMIT that fails, for instance on a busy database, can leave the transaction open. Rolling
  // back here means commit ends the transaction either way, and the caller gets the error of the
  // COMMIT, not of the ROLLBACK.
  if (!h_->conn.autocommit()) (void)h_->conn.exec_cached("ROLLBACK");
  clear_txn_frame(*h_->hooks, generation_);
  return r;
}

StorageResult<void> PacksTxn::rollback() {
  HALM_TRY_VOID(check_open());
  // Marked closed first, so the destructor does not roll back again and a second call gets an
  // error. A retry below does not change the answer, which is that of the first ROLLBACK.
  open_ = false;
  auto r = h_->conn.exec("ROLLBACK");
  if (!h_->conn.autocommit()) (void)h_->conn.exec("ROLLBACK");
  clear_txn_frame(*h_->hooks, generation_);
  return r;
}

}  // namespace halm::storage
