/*
 * Renders one StorageError in three ways: a display text for the page, the same text with the
 * failed step for the host log, and a quoted dump of kind and payload. The log form falls back on
 * the page form, so a change to message() shows in both.
 */
#include "storage/error.h"

#include <fmt/format.h>

#include "common/text.h"

namespace halm::storage {

std::string StorageError::message() const {
  switch (kind) {
    case Kind::Sqlite: return "sqlite: " + text;
    case Kind::Io: return "io: " + text;
    case Kind::NotInitialised: return "not initialised — call init_storage() first";
    case Kind::UnknownDomain: return "unknown domain: " + text;
    case Kind::Migration:
    // An internal error keeps rung 0, so a detail of "lock poisoned" reads "migration 0 failed:
    // lock poisoned".
    case Kind::Internal: return fmt::format("migration {} failed: {}", rung, text);
    case Kind::Sealed: return "packs door: " + text;
    case Kind::ProfileProvenance:
      return fmt::format(
          "packs.sqlite3 was created by a `{}` build and this build is `{}` — refusing to open it "
          "(fresh-install policy, G8). Export from the build that created it",
          found, build);
  }
  // Only a kind outside the enum gets here, since each named one returns above.
  return text;
}

std::string StorageError::log_text() const {
  // An empty step would leave a stray "sqlite: : ", so such errors use the plain text.
  if (kind == Kind::Sqlite && !step.empty()) return "sqlite: " + step + ": " + text;
  return message();
}

std::string StorageError::debug() const {
  switch (kind) {
    case Kind::Sqlite:
      return fmt::format("Sqlite {{ step: {}, code: {}, message: {} }}", text::debug_quote(step), code,
                         text::debug_quote(text));
    case Kind::Io: return "Io(" + text::debug_quote(text) + ")";
    case Kind::NotInitialised: return "NotInitialised";
    case Kind::UnknownDomain: return "UnknownDomain(" + text::debug_quote(text) + ")";
    case Kind::Migration: return fmt::format("Migration {{ rung: {}, detail: {} }}", rung, text::debug_quote(text));
    case Kind::Internal: return "Internal(" + text::debug_quote(text) + ")";
    case Kind::Sealed: return "Sealed(" + text::debug_quote(text) + ")";
    case Kind::ProfileProvenance:
      return fmt::format("ProfileProvenance {{ found: {}, build: {} }}", text::debug_quote(found),
                         text::debug_quote(build));
  }
  return "?";
}

}  // namespace halm::storage
