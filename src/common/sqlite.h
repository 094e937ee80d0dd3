// A thin RAII layer over the SQLite C API.
//
// Every SQL text handed to it is a constant of the caller's; values travel as
// bound parameters only. Column reads check the stored type, so a NULL or a
// text where an integer was expected is an error instead of a silent 0.
// Errors carry the step that failed ("open", "prepare", "bind", "step", "row",
// "exec") so callers can report "prepare: no such table: x" without
// re-deriving it.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace halm::sql {

struct Error {
  int code = SQLITE_ERROR;  // extended result code where SQLite gave one
  std::string op;           // "open", "prepare", "bind", "step", "row", "exec", ...
  std::string message;      // SQLite's own text (or ours for type mismatches)

  // "prepare: no such table: x"; just the message when op is empty.
  std::string text() const { return op.empty() ? message : op + ": " + message; }
};

template <class T>
using Result = std::expected<T, Error>;

// Open flags used by the stores: read-write, create, URI names, no SQLite mutex
// (each connection is used under its owner's lock).
inline constexpr int kOpenStoreFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
inline constexpr int kOpenReadOnlyFlags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;

class Stmt;

// Blob parameter (a text parameter is a std::string_view / std::string).
struct Blob {
  std::string_view bytes;
};

namespace detail {
struct StmtCache;
struct CachedSlot;
}  // namespace detail

// Decides whether a cached statement that writes may step now; answers the
// refusal's text, or nothing to let it run. Statements prepared afresh are
// judged when they are compiled (by an authorizer); a cached one is compiled
// once and may be stepped much later, so a store that guards its writes must
// also decide at execution time.
using WriteGuard = std::function<std::optional<std::string>()>;

class Db {
 public:
  Db();
  ~Db();
  Db(Db&& o) noexcept;
  Db& operator=(Db&& o) noexcept;
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  // Opens `path` and applies the settings every connection of the process gets:
  // extended result codes, defensive mode, extension loading from SQL off,
  // foreign_keys ON and recursive_triggers OFF (Debian builds SQLite with
  // recursive triggers on by default).
  static Result<Db> open(const std::string& path, int flags = kOpenStoreFlags);

  explicit operator bool() const { return db_ != nullptr; }
  sqlite3* raw() const { return db_; }
  void close();

  // Runs a batch of statements (no parameters).
  Result<void> exec(std::string_view sql);
  Result<Stmt> prepare(std::string_view sql);
  // A statement kept prepared on this connection for its life: the first call
  // compiles it, later calls with the same text hand it out again, reset and
  // with no bindings. While it is out (its Stmt alive) a second request for the
  // same text gets a fresh, uncached statement. For the statements of hot paths.
  Result<Stmt> prepare_cached(std::string_view sql);
  // Runs a statement without parameters from the cache (BEGIN, COMMIT, ...).
  Result<void> exec_cached(std::string_view sql);
  // Installs the check every cached statement that writes passes before it steps.
  void set_write_guard(WriteGuard guard);

  // Prepares, binds args in order (?1, ?2, ...), steps to completion and
  // answers the number of changed rows.
  template <class... A>
  Result<std::int64_t> execute(std::string_view sql, const A&... args);
  // execute() through the statement cache.
  template <class... A>
  Result<std::int64_t> execute_cached(std::string_view sql, const A&... args);

  // First row's first column as an integer; nullopt when no row.
  template <class... A>
  Result<std::optional<std::int64_t>> query_i64(std::string_view sql, const A&... args);
  // First row's first column as text (must be TEXT); nullopt when no row.
  template <class... A>
  Result<std::optional<std::string>> query_text(std::string_view sql, const A&... args);

  bool autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
  Result<void> busy_timeout(int ms);
  // The connection's current error, tagged with op.
  Error error(std::string op) const;
  Error error(std::string op, int rc) const;

 private:
  explicit Db(sqlite3* db);
  // Compiles one statement with the given prepare flags; an empty text (only
  // white space or comments) is an error, as there is nothing to run.
  Result<sqlite3_stmt*> compile(std::string_view sql, unsigned flags);
  sqlite3* db_ = nullptr;
  std::unique_ptr<detail::StmtCache> cache_;
};

class Stmt {
 public:
  Stmt() = default;
  ~Stmt();
  Stmt(Stmt&& o) noexcept : st_(std::exchange(o.st_, nullptr)), slot_(std::exchange(o.slot_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept;
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  sqlite3_stmt* raw() const { return st_; }

  // 1-based parameter index, as in SQL (?1).
  Result<void> bind(int idx, std::int64_t v);
  Result<void> bind(int idx, int v) { return bind(idx, std::int64_t{v}); }
  Result<void> bind(int idx, std::uint32_t v) { return bind(idx, std::int64_t{v}); }
  Result<void> bind(int idx, double v);
  Result<void> bind(int idx, std::string_view v);
  Result<void> bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  Result<void> bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  Result<void> bind(int idx, Blob v);
  Result<void> bind(int idx, std::nullptr_t);
  template <class T>
  Result<void> bind(int idx, const std::optional<T>& v) {
    if (!v) return bind(idx, nullptr);
    return bind(idx, *v);
  }
  template <class... A>
  Result<void> bind_all(const A&... args) {
    int i = 0;
    Result<void> r;
    ((r ? (r = bind(++i, args), 0) : 0), ...);
    return r;
  }

  // true: a row is available; false: done.
  Result<bool> step();
  // Steps to completion, ignoring rows.
  Result<void> run();
  void reset();

  int column_count() const { return sqlite3_column_count(st_); }
  int column_type(int i) const { return sqlite3_column_type(st_, i); }
  std::string column_name(int i) const;
  bool is_null(int i) const { return column_type(i) == SQLITE_NULL; }

  // 0-based column reads that check the storage class.
  Result<std::int64_t> col_i64(int i) const;
  Result<std::optional<std::int64_t>> col_opt_i64(int i) const;
  Result<double> col_f64(int i) const;  // INTEGER or FLOAT
  Result<std::string> col_text(int i) const;
  Result<std::optional<std::string>> col_opt_text(int i) const;
  Result<std::string> col_blob(int i) const;  // BLOB (or TEXT bytes)

 private:
  friend class Db;
  explicit Stmt(sqlite3_stmt* st) : st_(st) {}
  Stmt(sqlite3_stmt* st, detail::CachedSlot* slot) : st_(st), slot_(slot) {}
  void release();
  Error error(std::string op, int rc) const;
  Error type_error(int i, const char* want) const;
  sqlite3_stmt* st_ = nullptr;
  detail::CachedSlot* slot_ = nullptr;  // set when the statement belongs to a connection's cache
};

// A plain transaction ("BEGIN", "BEGIN IMMEDIATE"); rolled back when dropped
// without commit.
class Transaction {
 public:
  static Result<Transaction> begin(Db& db, std::string_view begin_sql = "BEGIN IMMEDIATE");
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();
  Result<void> rollback();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

// The one way to run several statements as a unit: `steps` runs between
// `begin_sql` and COMMIT and answers an expected; an error answer, a failed
// COMMIT or a throw leaves the database as it was (the Transaction rolls back).
// `on_error(step, error)` turns a failed "begin" or "commit" into the caller's
// error type, so stores keep their own error texts.
//
//   return sql::with_transaction(db, [&]() -> StorageResult<void> { ...; return {}; },
//                                [](std::string_view step, const sql::Error& e) { return StorageError(e); });
template <class F, class OnError>
auto with_transaction(Db& db, F&& steps, OnError&& on_error, std::string_view begin_sql = "BEGIN IMMEDIATE")
    -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto txn = Transaction::begin(db, begin_sql);
  if (!txn) return R(std::unexpect, on_error(std::string_view("begin"), txn.error()));
  auto r = std::forward<F>(steps)();
  if (!r) return r;  // dropped without commit: rolled back
  if (auto c = txn->commit(); !c) return R(std::unexpect, on_error(std::string_view("commit"), c.error()));
  return r;
}

// A count for LIMIT ?n: SQLite's LIMIT is signed, so a count beyond its range means all rows.
inline std::int64_t as_limit(std::uint64_t n) {
  return static_cast<std::int64_t>(std::min<std::uint64_t>(n, static_cast<std::uint64_t>(INT64_MAX)));
}

// Storage class name as SQLite reports it: "INTEGER", "FLOAT", "TEXT", "BLOB", "NULL".
const char* type_name(int sqlite_type);

// ---- templates

template <class... A>
Result<std::int64_t> Db::execute(std::string_view sql, const A&... args) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b).error());
  if (auto r = st->run(); !r) return std::unexpected(std::move(r).error());
  return changes();
}

template <class... A>
Result<std::int64_t> Db::execute_cached(std::string_view sql, const A&... args) {
  auto st = prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st).error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b).error());
  if (auto r = st->run(); !r) return std::unexpected(std::move(r).error());
  return changes();
}

template <class... A>
Result<std::optional<std::int64_t>> Db::query_i64(std::string_view sql, const A&... args) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b).error());
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::optional<std::int64_t>{};
  auto v = st->col_i64(0);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<std::int64_t>{*v};
}

template <class... A>
Result<std::optional<std::string>> Db::query_text(std::string_view sql, const A&... args) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  if (auto b = st->bind_all(args...); !b) return std::unexpected(std::move(b).error());
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::optional<std::string>{};
  auto v = st->col_text(0);
  if (!v) return std::unexpected(std::move(v).error());
  return std::optional<std::string>{std::move(*v)};
}

}  // namespace halm::sql
