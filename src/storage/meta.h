// Meta keys of the stores and the generic storage commands' bodies.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The same by the domain's key text ("photos"); an unknown key is refused.
StorageResult<std::optional<std::string>> meta_get(StorePool& p, std::string_view domain, std::string_view key);
StorageResult<void> meta_set(StorePool& p, std::string_view domain, std::string_view key, std::string_view value);

// One store's file, as the storage overview shows it.
struct DomainFileInfo {
  Domain domain;
  std::filesystem::path path;
  std::uint32_t schema_version = 0;
  std::uint64_t file_size = 0;
  std::uint64_t wal_size = 0;
  std::uint64_t row_count_total = 0;
};
struct StorageInfo {
  std::filesystem::path app_data_dir;
  std::vector<DomainFileInfo> domains;  // every domain, in kAllDomains order
};
// The error names the data directory's absence, or the domain whose schema
// could not be inspected ("docs: ...").
std::expected<StorageInfo, std::string> read_storage_info(StorePool& p,
                                                          const std::optional<std::filesystem::path>& app_data_dir);
// {"app_data_dir", "domains":[{"domain","path","schema_version","file_size","wal_size","row_count_total"}]}
std::string write_storage_info(const StorageInfo& info);

}  // namespace halm::storage
