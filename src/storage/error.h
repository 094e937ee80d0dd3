// The error of every store operation, typed until the command boundary renders it.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "common/sqlite.h"

namespace halm::storage {

struct StorageError {
  enum class Kind { Sqlite, Io, NotInitialised, UnknownDomain, Migration, Sealed, ProfileProvenance };

  Kind kind = Kind::Migration;
  std::uint32_t rung = 0;  // Migration
  std::string text;        // Sqlite/Io: the layer's text; UnknownDomain: key; Migration: detail; Sealed: fixed text
  std::string found;       // ProfileProvenance
  std::string build;       // ProfileProvenance

  static StorageError sqlite(const sql::Error& e) { return {Kind::Sqlite, 0, e.text(), {}, {}}; }
  static StorageError io(std::string t) { return {Kind::Io, 0, std::move(t), {}, {}}; }
  static StorageError not_initialised() { return {Kind::NotInitialised, 0, {}, {}, {}}; }
  static StorageError unknown_domain(std::string key) { return {Kind::UnknownDomain, 0, std::move(key), {}, {}}; }
  static StorageError migration(std::uint32_t rung, std::string detail) {
    return {Kind::Migration, rung, std::move(detail), {}, {}};
  }
  // A fault of the store layer itself (a poisoned lock, an impossible state, a
  // helper that failed): the Migration case with rung 0, which is how the
  // page and the logs have always seen these.
  static StorageError internal(std::string detail) { return migration(0, std::move(detail)); }
  static StorageError sealed(std::string t) { return {Kind::Sealed, 0, std::move(t), {}, {}}; }
  static StorageError provenance(std::string found, std::string build) {
    return {Kind::ProfileProvenance, 0, {}, std::move(found), std::move(build)};
  }

  // The display text the page sees.
  std::string message() const;
  // Kind and payload, for logs and test failures.
  std::string debug() const;
};

template <class T>
using StorageResult = std::expected<T, StorageError>;

// Adapts a wrapper result to a storage result.
template <class T>
StorageResult<T> lift(sql::Result<T> r) {
  if (!r) return std::unexpected(StorageError::sqlite(r.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

inline constexpr const char* kNoAppDataDir =
    "app data dir unavailable: no HOME / APPDATA / XDG_DATA_HOME in the environment";
inline constexpr const char* kSealedNoBareConnection =
    "packs.sqlite3 is sealed — there is no bare connection; use storage::with_packs";

}  // namespace halm::storage
