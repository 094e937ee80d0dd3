// The error of every store operation, typed until the command boundary renders it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "common/sqlite.h"

namespace halm::storage {

struct StorageError {
  // Internal: a fault of the store layer itself (a poisoned lock, an impossible
  // state, a helper that failed). It has no rung of its own and renders as the
  // Migration case of rung 0, which is how the page and the logs have always
  // seen these; debug() tells the two apart.
  enum class Kind { Sqlite, Io, NotInitialised, UnknownDomain, Migration, Internal, Sealed, ProfileProvenance };

  Kind kind = Kind::Internal;
  std::uint32_t rung = 0;  // Migration
  std::string text;        // Sqlite: the database's message; Io: detail; UnknownDomain: key; Migration/Internal: detail; Sealed: fixed text
  std::string step;        // Sqlite: the wrapper's step that failed ("prepare", "step", ...); never shown to the page
  int code = 0;            // Sqlite: the extended result code
  std::string found;       // ProfileProvenance
  std::string build;       // ProfileProvenance

  StorageError() = default;
  // A database failure keeps what the wrapper knew, so HALM_TRY carries a
  // sql::Result's error into a StorageResult without an adapter.
  StorageError(const sql::Error& e) : kind(Kind::Sqlite), text(e.message), step(e.op), code(e.code) {}
  StorageError(sql::Error&& e)
      : kind(Kind::Sqlite), text(std::move(e.message)), step(std::move(e.op)), code(e.code) {}

  static StorageError io(std::string t) { return with(Kind::Io, 0, std::move(t)); }
  static StorageError not_initialised() { return with(Kind::NotInitialised, 0, {}); }
  static StorageError unknown_domain(std::string key) { return with(Kind::UnknownDomain, 0, std::move(key)); }
  static StorageError migration(std::uint32_t rung, std::string detail) {
    return with(Kind::Migration, rung, std::move(detail));
  }
  static StorageError internal(std::string detail) { return with(Kind::Internal, 0, std::move(detail)); }
  static StorageError sealed(std::string t) { return with(Kind::Sealed, 0, std::move(t)); }
  static StorageError provenance(std::string found, std::string build) {
    StorageError e = with(Kind::ProfileProvenance, 0, {});
    e.found = std::move(found);
    e.build = std::move(build);
    return e;
  }

  // The display text the page sees: a database failure is "sqlite: " and the
  // database's message, without the step that failed.
  std::string message() const;
  // The display text with the failing step kept ("sqlite: step: ..."), for
  // the host log, where the step helps whoever reads it after the fact.
  std::string log_text() const;
  // Kind and payload, step and result code included, for logs and test failures.
  std::string debug() const;

 private:
  static StorageError with(Kind k, std::uint32_t rung, std::string text) {
    StorageError e;
    e.kind = k;
    e.rung = rung;
    e.text = std::move(text);
    return e;
  }
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

inline constexpr const char* kNoAppDataDir =
    "app data dir unavailable: no HOME / APPDATA / XDG_DATA_HOME in the environment";
inline constexpr const char* kSealedNoBareConnection =
    "packs.sqlite3 is sealed — there is no bare connection; use storage::with_packs";

}  // namespace halm::storage
