// The watched folders of the index store: one row per (domain, abspath), kept
// when removed so that adding the same folder again revives its id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "photos/records.h"
#include "storage/error.h"
#include "storage/registry.h"

namespace halm::photos::watched_dirs {

using storage::StorageResult;
using storage::StorePool;

// Inserts the row unless (domain, abspath) exists, clears its removed_at and
// answers its id. A revived row keeps its label, added_at and last_scanned.
StorageResult<std::int64_t> add(const std::string& domain, const std::string& abspath,
                                const std::optional<std::string>& label, std::int64_t added_at,
                                StorePool& pool = storage::pool());
// The live rows of the domain, oldest first.
StorageResult<std::vector<WatchedDir>> list_by_domain(const std::string& domain, StorePool& pool = storage::pool());
// Stamps removed_at of the live row; the number of rows changed (0 or 1).
StorageResult<std::int64_t> remove(std::int64_t removed_at, const std::string& domain, const std::string& abspath,
                                   StorePool& pool = storage::pool());
// Sets last_scanned by id, live or not; the number of rows changed.
StorageResult<std::int64_t> mark_scanned(std::int64_t last_scanned, std::int64_t id, StorePool& pool = storage::pool());

}  // namespace halm::photos::watched_dirs
