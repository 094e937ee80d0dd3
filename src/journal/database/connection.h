// The one process-wide connection to "journal.sqlite3", shared by the journal
// entries, events and blobs and by the run journal, under one lock.
//
// The connection is opened on first use and kept until the process ends; a
// failed opening is not remembered, so the next caller tries again. A piece of
// work that throws while holding the lock poisons it for good: every later use
// answers kPoisonedLock instead of touching half-written state.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/guarded.h"
#include "common/sqlite.h"
#include "journal/database/error.h"

namespace halm::journal::database {

inline constexpr std::string_view kJournalFileName = "journal.sqlite3";
inline constexpr std::string_view kNoAppData = "app-data root unavailable (HOME unset; on Windows APPDATA/USERPROFILE)";
inline constexpr std::string_view kPoisonedLock = "lock: poisoned lock: another task failed inside";

// Opens the file at `path` with the journal's connection settings and brings
// the journal tables and the run-record tables up to date.
std::expected<sql::Db, std::string> open_journal_db_at(const std::filesystem::path& path);
// The same for "journal.sqlite3" in the application data directory (created when missing).
std::expected<sql::Db, std::string> open_journal_db();

class JournalDb {
 public:
  using Opener = std::function<std::expected<sql::Db, std::string>()>;
  explicit JournalDb(Opener opener = open_journal_db) : opener_(std::move(opener)) {}
  JournalDb(const JournalDb&) = delete;
  JournalDb& operator=(const JournalDb&) = delete;
  // The process-wide instance is never destroyed (detached workers may still
  // use it); only instances made for a narrower purpose end.
  ~JournalDb() { delete conn_.load(); }

  // Runs fn(sql::Db&) -> std::expected<T, std::string> under the lock, opening
  // the connection first when needed. An exception from fn poisons the lock and
  // propagates.
  template <class F>
  auto with(F&& fn) -> std::invoke_result_t<F, sql::Db&> {
    using R = std::invoke_result_t<F, sql::Db&>;
    auto conn = ensure_open();
    if (!conn.has_value()) return R(std::unexpect, std::move(conn.error()));
    auto r = (*conn)->with(std::forward<F>(fn));
    if (!r) return R(std::unexpect, std::string(kPoisonedLock));
    return std::move(*r);
  }

  bool opened() const { return conn_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::expected<Guarded<sql::Db>*, std::string> ensure_open();

  Opener opener_;
  std::mutex init_mu_;  // held while an opening runs; later arrivals wait on it
  std::atomic<Guarded<sql::Db>*> conn_{nullptr};
};

// The process-wide instance (created on first use, never destroyed).
JournalDb& journal_db();

// Shorthand for journal_db().with(fn).
template <class F>
auto with_journal_db(F&& fn) {
  return journal_db().with(std::forward<F>(fn));
}

// Milliseconds since the Unix epoch for stored times (0 before the epoch).
std::int64_t journal_now_ms();

// The journal's texts for a transaction that could not begin or commit, for
// sql::with_transaction: "<op> begin: <error>" and "<op> commit: <error>".
inline auto txn_error(std::string_view op) {
  return [op](std::string_view step, const sql::Error& e) {
    return JournalError(std::string(op) + " " + std::string(step) + ": " + e.message);
  };
}

// Prepares sql_text, binds args as ?1, ?2, ..., reads at most one row and maps
// it. No row answers none; a failure of any step, the mapping included, answers
// prefix followed by the database error.
template <class T, class Map, class... Args>
std::expected<std::optional<T>, std::string> query_one(sql::Db& db, std::string_view sql_text, std::string_view prefix,
                                                       Map&& map, const Args&... args) {
  auto fail = [&](const sql::Error& e) { return std::unexpected(std::string(prefix) + e.message); };
  auto st = db.prepare(sql_text);
  if (!st) return fail(st.error());
  if (auto b = st->bind_all(args...); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<T>{};
  auto v = map(*st);
  if (!v) return fail(v.error());
  return std::optional<T>(std::move(*v));
}

}  // namespace halm::journal::database
