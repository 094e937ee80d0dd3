// Migration ladders: each store's schema as numbered rungs, applied one
// transaction per rung, the rung reached kept in meta.schema_version.
#pragma once

#include <cstdint>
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

// The ladder of a domain.
std::span<const MigrationStep> ladder_for(Domain d);
// Brings the store up to the top rung of its domain's ladder.
StorageResult<void> migrate(sql::Db& db, Domain d);
// The same engine over an explicit ladder.
StorageResult<void> migrate_with(sql::Db& db, std::span<const MigrationStep> ladder);

// "+12" and "12" parse; anything else is nullopt.
std::optional<std::uint32_t> parse_u32_decimal(std::string_view s);

}  // namespace halm::storage
