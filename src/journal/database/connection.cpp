/*
 * Opens the journal's SQLite file, restricts and configures the connection, brings its tables up
 * to date and shares the result through JournalDb. The order matters: restrictions and timeout
 * come before the first statement, then tables, the later column, the indexes that use it, and the
 * run records. JournalDb publishes the connection after all of this has succeeded, so users do not
 * meet a half-migrated one.
 */
#include "journal/database/connection.h"

#include <string>

#include <fmt/format.h>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "common/clock.h"
#include "common/try.h"
#include "journal/run/schema.h"

namespace halm::journal::database {

namespace {

// The primary keys carry rules that other code leans on: put_journal_blob's INSERT OR IGNORE, for
// one, needs (ns, hash) to be unique.
constexpr std::string_view kTables =
    "CREATE TABLE IF NOT EXISTS journal_entries ("
    " ns TEXT NOT NULL, id TEXT NOT NULL, status TEXT NOT NULL, tag TEXT, meta TEXT, result TEXT,"
    " session_id TEXT, created_ms INTEGER NOT NULL, updated_ms INTEGER NOT NULL,"
    " PRIMARY KEY (ns, id));"
    "CREATE TABLE IF NOT EXISTS journal_events ("
    " ns TEXT NOT NULL, id TEXT NOT NULL, seq INTEGER NOT NULL, kind TEXT NOT NULL, payload TEXT,"
    " ts_ms INTEGER NOT NULL, PRIMARY KEY (ns, id, seq));"
    "CREATE TABLE IF NOT EXISTS journal_blobs ("
    " ns TEXT NOT NULL, hash TEXT NOT NULL, schema_version INTEGER NOT NULL, bytes INTEGER NOT NULL,"
    " content BLOB NOT NULL, created_ms INTEGER NOT NULL, PRIMARY KEY (ns, hash));";

constexpr std::string_view kIndexes =
    "DROP INDEX IF EXISTS idx_journal_entries_status;"
    "CREATE INDEX IF NOT EXISTS idx_journal_entries_tag ON journal_entries(ns, tag);"
    "CREATE INDEX IF NOT EXISTS idx_journal_entries_session ON journal_entries(ns, status, session_id);";

// ATTACH would let a statement reach a second file behind the journal's back.
int deny_attach(void*, int action, const char*, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH || action == SQLITE_DETACH) return SQLITE_DENY;
  return SQLITE_OK;
}

}  // namespace

std::int64_t journal_now_ms() { return clock::now_ms(); }

std::expected<sql::Db, std::string> open_journal_db_at(const std::filesystem::path& path) {
  auto opened = sql::Db::open(path.string(), sql::kOpenStoreFlags);
  if (!opened) return std::unexpected(fmt::format("open {}: {}", path.string(), opened.error().message));
  sql::Db db = std::move(*opened);

  // SQLite consults the authorizer while it prepares a statement, so it is set before the first
  // one. It belongs to the raw handle and survives the move of db.
  sqlite3_limit(db.raw(), SQLITE_LIMIT_ATTACHED, 0);
  sqlite3_set_authorizer(db.raw(), deny_attach, nullptr);
  // Another process may hold the file, so the statements below wait up to 2000 ms before they fail
  // as busy.
  if (auto r = db.busy_timeout(2000); !r) return std::unexpected("busy_timeout: " + r.error().message);
  // A file that cannot switch to WAL keeps its journal mode and still serves.
  (void)db.exec("PRAGMA journal_mode=WAL");

  if (auto r = db.exec(kTables); !r) return std::unexpected("migrate journal: " + r.error().message);
  // CREATE TABLE IF NOT EXISTS leaves an existing table unchanged, so an entries table without
  // session_id has to be found and extended separately. The count is 1 or 0.
  auto count = db.query_i64("SELECT COUNT(*) FROM pragma_table_info('journal_entries') WHERE name = 'session_id'");
  if (!count) return std::unexpected("migrate journal (session_id probe): " + count.error().message);
  if (count->value_or(0) < 1) {
    auto r = db.exec("ALTER TABLE journal_entries ADD COLUMN session_id TEXT");
    // Another process can add the column between the probe and this ALTER. The duplicate error
    // then means the column is there, so opening goes on.
    if (!r && r.error().message.find("duplicate column name") == std::string::npos)
      return std::unexpected("migrate journal (add session_id): " + r.error().message);
  }
  // One index names session_id, so this fails if it runs before the column exists.
  if (auto r = db.exec(kIndexes); !r) return std::unexpected("migrate journal (indexes): " + r.error().message);
  HALM_TRY_VOID(run::migrate_run_records(db));
  return db;
}

std::expected<sql::Db, std::string> open_journal_db() {
  auto dir = platform_dirs::ensure_app_data_dir();
  if (!dir) return std::unexpected(std::string(kNoAppData));
  return open_journal_db_at(*dir / kJournalFileName);
}

std::expected<Guarded<sql::Db>*, std::string> JournalDb::ensure_open() {
  if (auto* c = conn_.load(std::memory_order_acquire)) return c;
  std::lock_guard lk(init_mu_);
  // A caller that waited for the mutex may find the connection already opened; without this second
  // look it would open another and replace the first.
  if (auto* c = conn_.load(std::memory_order_acquire)) return c;
  auto db = HALM_TRY(opener_());
  auto* c = new Guarded<sql::Db>(std::move(db));
  // The release store pairs with the acquire loads, so a thread that sees the pointer also sees
  // the finished object.
  conn_.store(c, std::memory_order_release);
  return c;
}

JournalDb& journal_db() {
  static JournalDb* instance = new JournalDb();
  return *instance;
}

}  // namespace halm::journal::database
