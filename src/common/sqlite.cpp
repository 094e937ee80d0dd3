#include "common/sqlite.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <unordered_map>

namespace halm::sql {

namespace {

Error make_error(sqlite3* db, std::string op, int rc) {
  Error e;
  e.code = rc;
  e.op = std::move(op);
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg reports the most recent failure of the connection; when the
  // failing call left no message of its own fall back to the code's text.
  if (db && sqlite3_extended_errcode(db) == rc && msg) {
    e.message = msg;
  } else {
    e.message = sqlite3_errstr(rc);
  }
  return e;
}

}  // namespace

const char* type_name(int t) {
  switch (t) {
    case SQLITE_INTEGER: return "INTEGER";
    case SQLITE_FLOAT: return "FLOAT";
    case SQLITE_TEXT: return "TEXT";
    case SQLITE_BLOB: return "BLOB";
    default: return "NULL";
  }
}

// ---- the statement cache

namespace detail {

struct CachedSlot {
  sqlite3_stmt* st = nullptr;
  bool busy = false;      // handed out: a Stmt holds it
  bool orphaned = false;  // its connection closed while it was out: the Stmt finalizes it
  const WriteGuard* guard = nullptr;  // set for statements that change rows
};

// BEGIN IMMEDIATE is not "read-only" to SQLite (it takes the write lock), but
// statements that open or close a transaction change no rows: only the
// statements between them are for a write guard to judge.
bool controls_transaction(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word += static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++])));
  return word == "BEGIN" || word == "COMMIT" || word == "END" || word == "ROLLBACK" || word == "SAVEPOINT" ||
         word == "RELEASE";
}

// Looked up by the caller's own text, without a copy of it per call.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct StmtCache {
  std::unordered_map<std::string, std::unique_ptr<CachedSlot>, TextHash, std::equal_to<>> slots;
  // Most texts are constants of the program handed in again from the same
  // place: they are found by where they lie, confirmed by their bytes, before
  // their whole text is hashed. Texts built at run time come and go, so the
  // places kept are bounded.
  std::unordered_map<const char*, std::pair<std::string_view, CachedSlot*>> by_place;
  static constexpr std::size_t kMaxPlaces = 256;
  WriteGuard guard;

  CachedSlot* find(std::string_view sql) {
    if (auto p = by_place.find(sql.data()); p != by_place.end() && p->second.first == sql) return p->second.second;
    auto it = slots.find(sql);
    if (it == slots.end()) return nullptr;
    remember_place(sql.data(), it->first, it->second.get());
    return it->second.get();
  }

  CachedSlot* add(std::string_view sql, std::unique_ptr<CachedSlot> slot) {
    auto it = slots.emplace(std::string(sql), std::move(slot)).first;
    remember_place(sql.data(), it->first, it->second.get());
    return it->second.get();
  }

  void remember_place(const char* place, std::string_view text, CachedSlot* slot) {
    if (by_place.size() >= kMaxPlaces) by_place.clear();
    by_place[place] = {text, slot};
  }

  ~StmtCache() {
    for (auto& [text, slot] : slots) {
      if (slot->busy) {
        // The Stmt still out finalizes it; close_v2 keeps the connection until then.
        slot->orphaned = true;
        slot->guard = nullptr;
        (void)slot.release();
      } else {
        sqlite3_finalize(slot->st);
      }
    }
  }
};

}  // namespace detail

// ---- Db

Db::Db() = default;
Db::Db(sqlite3* db) : db_(db) {}
Db::Db(Db&& o) noexcept : db_(std::exchange(o.db_, nullptr)), cache_(std::move(o.cache_)) {}
Db::~Db() { close(); }

Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = std::exchange(o.db_, nullptr);
    cache_ = std::move(o.cache_);
  }
  return *this;
}

void Db::close() {
  cache_.reset();  // cached statements first, so the connection can close
  if (db_) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<Stmt> Db::prepare_cached(std::string_view sql) {
  if (!cache_) cache_ = std::make_unique<detail::StmtCache>();
  if (auto* found = cache_->find(sql)) {
    if (found->busy) return prepare(sql);  // nested use of the same text
    found->busy = true;
    return Stmt(found->st, found);
  }
  auto compiled = compile(sql, SQLITE_PREPARE_PERSISTENT);
  if (!compiled) return std::unexpected(std::move(compiled).error());
  sqlite3_stmt* st = *compiled;
  auto slot = std::make_unique<detail::CachedSlot>();
  slot->st = st;
  slot->busy = true;
  if (!sqlite3_stmt_readonly(st) && !detail::controls_transaction(sql)) slot->guard = &cache_->guard;
  return Stmt(st, cache_->add(sql, std::move(slot)));
}

Result<void> Db::exec_cached(std::string_view sql) {
  auto st = prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st).error());
  return st->run();
}

void Db::set_write_guard(WriteGuard guard) {
  if (!cache_) cache_ = std::make_unique<detail::StmtCache>();
  cache_->guard = std::move(guard);
}

Result<Db> Db::open(const std::string& path, int flags) {
  // SQLite creates a store 0644 less the umask and gives its -wal, -shm and
  // -journal files the store's own mode, so a new store file is made
  // owner-only before SQLite sees it. An existing entry is left as it is.
  if ((flags & SQLITE_OPEN_CREATE) != 0 && !path.empty() && path != ":memory:" && !path.starts_with("file:")) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);  // any other failure is SQLite's to report
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = make_error(raw, "open", rc);
    if (raw) sqlite3_close_v2(raw);
    return std::unexpected(std::move(e));
  }
  Db db(raw);
  sqlite3_extended_result_codes(raw, 1);
  int ignored = 0;
  rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, &ignored);
  if (rc != SQLITE_OK) return std::unexpected(db.error("open", rc));
  rc = sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, &ignored);
  if (rc != SQLITE_OK) return std::unexpected(db.error("open", rc));
  if (auto r = db.exec("PRAGMA foreign_keys = ON; PRAGMA recursive_triggers = OFF;"); !r) {
    auto e = std::move(r).error();
    e.op = "open";
    return std::unexpected(std::move(e));
  }
  return db;
}

Error Db::error(std::string op) const { return make_error(db_, std::move(op), db_ ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE); }
Error Db::error(std::string op, int rc) const { return make_error(db_, std::move(op), rc); }

Result<void> Db::exec(std::string_view sql) {
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e;
    e.code = sqlite3_extended_errcode(db_);
    if (e.code == SQLITE_OK) e.code = rc;
    e.op = "exec";
    e.message = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    return std::unexpected(std::move(e));
  }
  return {};
}

Result<sqlite3_stmt*> Db::compile(std::string_view sql, unsigned flags) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &st, nullptr);
  if (rc != SQLITE_OK) {
    if (st) sqlite3_finalize(st);
    return std::unexpected(error("prepare", rc));
  }
  if (!st) {
    // Only white space or comments: nothing to run.
    Error e;
    e.code = SQLITE_MISUSE;
    e.op = "prepare";
    e.message = "empty statement";
    return std::unexpected(std::move(e));
  }
  return st;
}

Result<Stmt> Db::prepare(std::string_view sql) {
  auto st = compile(sql, 0);
  if (!st) return std::unexpected(std::move(st).error());
  return Stmt(*st);
}

Result<void> Db::busy_timeout(int ms) {
  int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return std::unexpected(error("busy_timeout", rc));
  return {};
}

// ---- Stmt

Stmt::~Stmt() { release(); }

void Stmt::release() {
  if (!st_) return;
  if (slot_ == nullptr) {
    sqlite3_finalize(st_);
  } else if (slot_->orphaned) {
    sqlite3_finalize(st_);
    delete slot_;
  } else {
    // Back to its connection's cache, ready for the next use.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    slot_->busy = false;
  }
  st_ = nullptr;
  slot_ = nullptr;
}

Stmt& Stmt::operator=(Stmt&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::exchange(o.st_, nullptr);
    slot_ = std::exchange(o.slot_, nullptr);
  }
  return *this;
}

Error Stmt::error(std::string op, int rc) const { return make_error(sqlite3_db_handle(st_), std::move(op), rc); }

Error Stmt::type_error(int i, const char* want) const {
  Error e;
  e.code = SQLITE_MISMATCH;
  e.op = "row";
  e.message = fmt::format("invalid column type {} at index {} ({}), expected {}", type_name(column_type(i)), i,
                          column_name(i), want);
  return e;
}

std::string Stmt::column_name(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? n : "";
}

Result<void> Stmt::bind(int idx, std::int64_t v) {
  int rc = sqlite3_bind_int64(st_, idx, v);
  if (rc != SQLITE_OK) return std::unexpected(error("bind", rc));
  return {};
}

Result<void> Stmt::bind(int idx, double v) {
  int rc = sqlite3_bind_double(st_, idx, v);
  if (rc != SQLITE_OK) return std::unexpected(error("bind", rc));
  return {};
}

// SQLite binds NULL for a null data pointer, so an empty view (which may have
// one) is bound from a real empty buffer: empty text and empty blobs stay values.
static const char kEmptyBytes[1] = {0};

Result<void> Stmt::bind(int idx, std::string_view v) {
  int rc = sqlite3_bind_text64(st_, idx, v.data() ? v.data() : kEmptyBytes, v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error("bind", rc));
  return {};
}

Result<void> Stmt::bind(int idx, Blob v) {
  int rc = sqlite3_bind_blob64(st_, idx, v.bytes.data() ? v.bytes.data() : kEmptyBytes, v.bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error("bind", rc));
  return {};
}

Result<void> Stmt::bind(int idx, std::nullptr_t) {
  int rc = sqlite3_bind_null(st_, idx);
  if (rc != SQLITE_OK) return std::unexpected(error("bind", rc));
  return {};
}

Result<bool> Stmt::step() {
  if (slot_ != nullptr && slot_->guard != nullptr && *slot_->guard) {
    if (auto refusal = (*slot_->guard)()) {
      Error e;
      e.code = SQLITE_AUTH;
      e.op = "step";
      e.message = std::move(*refusal);
      return std::unexpected(std::move(e));
    }
  }
  int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error("step", rc));
}

Result<void> Stmt::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r).error());
    if (!*r) return {};
  }
}

void Stmt::reset() {
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
}

Result<std::int64_t> Stmt::col_i64(int i) const {
  if (column_type(i) != SQLITE_INTEGER) return std::unexpected(type_error(i, "INTEGER"));
  return static_cast<std::int64_t>(sqlite3_column_int64(st_, i));
}

Result<std::optional<std::int64_t>> Stmt::col_opt_i64(int i) const {
  int t = column_type(i);
  if (t == SQLITE_NULL) return std::optional<std::int64_t>{};
  if (t != SQLITE_INTEGER) return std::unexpected(type_error(i, "INTEGER or NULL"));
  return std::optional<std::int64_t>{sqlite3_column_int64(st_, i)};
}

Result<double> Stmt::col_f64(int i) const {
  int t = column_type(i);
  if (t != SQLITE_FLOAT && t != SQLITE_INTEGER) return std::unexpected(type_error(i, "FLOAT"));
  return sqlite3_column_double(st_, i);
}

Result<std::string> Stmt::col_text(int i) const {
  if (column_type(i) != SQLITE_TEXT) return std::unexpected(type_error(i, "TEXT"));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

Result<std::optional<std::string>> Stmt::col_opt_text(int i) const {
  if (column_type(i) == SQLITE_NULL) return std::optional<std::string>{};
  auto t = col_text(i);
  if (!t) return std::unexpected(std::move(t).error());
  return std::optional<std::string>{std::move(*t)};
}

Result<std::string> Stmt::col_blob(int i) const {
  int t = column_type(i);
  if (t != SQLITE_BLOB && t != SQLITE_TEXT) return std::unexpected(type_error(i, "BLOB"));
  const auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
  int n = sqlite3_column_bytes(st_, i);
  return std::string(p ? p : "", static_cast<std::size_t>(n));
}

// ---- Transaction

Result<Transaction> Transaction::begin(Db& db, std::string_view begin_sql) {
  if (auto r = db.exec(begin_sql); !r) return std::unexpected(std::move(r).error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_ && !db_->autocommit()) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  Db* db = std::exchange(db_, nullptr);
  if (!db) return {};
  auto r = db->exec("COMMIT");
  if (!r && !db->autocommit()) (void)db->exec("ROLLBACK");
  return r;
}

Result<void> Transaction::rollback() {
  Db* db = std::exchange(db_, nullptr);
  if (!db) return {};
  if (db->autocommit()) return {};
  return db->exec("ROLLBACK");
}

}  // namespace halm::sql
