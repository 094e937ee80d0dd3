// Meta keys of the stores and the generic storage commands' bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/sqlite.h"
#include "storage/registry.h"

namespace halm::storage {

// A key's value; none when absent and also when the read itself fails.
StorageResult<std::optional<std::string>> meta_get(StorePool& p, Domain d, std::string_view key);
// Bare stores write any key; packs goes through packs_meta_set.
StorageResult<void> meta_set(StorePool& p, Domain d, std::string_view key, std::string_view value);

struct SchemaSummary {
  std::uint32_t schema_version = 0;
  std::uint64_t row_count_total = 0;
};
StorageResult<SchemaSummary> inspect_schema(sql::Db& db);

// Bodies of the commands; the answer is JSON text or the error text.
using BodyResult = std::expected<std::string, std::string>;
BodyResult storage_meta_get_body(StorePool& p, std::string_view domain, std::string_view key);
BodyResult storage_meta_set_body(StorePool& p, std::string_view domain, std::string_view key, std::string_view value);
BodyResult storage_info_body(StorePool& p, const std::optional<std::filesystem::path>& app_data_dir);

}  // namespace halm::storage
