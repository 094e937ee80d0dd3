// Migration ladders: each store's schema as numbered rungs, applied one
// transaction per rung, the rung reached kept in meta.schema_version.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "storage/domain.h"
#include "storage/error.h"

namespace halm::storage {

struct MigrationStep {
  std::uint32_t version;
  std::string_view label;
  std::string_view sql;
};

// Rung 1 of every ladder: the meta table that keeps the rung reached.
inline constexpr std::string_view kMetaLabel = "create meta table (Phase 0)";
inline constexpr std::string_view kMetaSql =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;";
inline constexpr MigrationStep kMetaRung{1, kMetaLabel, kMetaSql};

// A store's whole ladder, rung 1 included, as the subsystem that owns its
// tables builds it (on first use, so no ladder depends on another file's
// statics being built first).
using LadderSource = std::span<const MigrationStep> (*)();
// Called from a static initialiser (HALM_LADDER), before anything migrates.
void register_ladder(Domain d, LadderSource source);

// The ladder of a domain; a store whose owner is not linked in has none, and
// migrating it creates only the meta table.
std::span<const MigrationStep> ladder_for(Domain d);
// Brings the store up to the top rung of its domain's ladder.
StorageResult<void> migrate(sql::Db& db, Domain d);
// The same engine over an explicit ladder.
StorageResult<void> migrate_with(sql::Db& db, std::span<const MigrationStep> ladder);

// "+12" and "12" parse; anything else is nullopt.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view s);

}  // namespace halm::storage

// Registers the ladder of a store from the library that owns its tables:
//   HALM_LADDER(photos, storage::Domain::Photos, photos_ladder);
// The library must be linked whole (halm_link_commands in CMake), as for HALM_COMMANDS.
#define HALM_LADDER(tag, domain, source)                                  \
  [[maybe_unused]] static const bool halm_ladder_registered_##tag =       \
      (::halm::storage::register_ladder(domain, source), true)
