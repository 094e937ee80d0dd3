// Reads of the packs store; each runs inside with_packs (a read scope), one or
// two named statements of packs.sql mapped to the pack records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/error.h"
#include "storage/pack_records.h"
#include "storage/registry.h"

namespace halm::storage {

struct WorkspaceLoad {
  std::optional<WorkspaceRow> meta;
  std::vector<PackRow> packs;
};

StorageResult<std::optional<std::string>> find_pack_workspace(sql::Db& db, std::string_view pack_id);
StorageResult<std::optional<std::pair<std::int64_t, std::int64_t>>> probe_pack(sql::Db& db, std::string_view ws_id,
                                                                                 std::string_view pack_id);
StorageResult<std::vector<WorkspaceRow>> load_workspaces(sql::Db& db);
StorageResult<std::vector<PackRow>> load_all_packs(sql::Db& db);
StorageResult<std::vector<PackLeaseRow>> load_held_leases(sql::Db& db, std::string_view ws_id);
StorageResult<WorkspaceLoad> load_workspace(sql::Db& db, std::string_view ws_id);
StorageResult<void> checkpoint_passive(sql::Db& db);
// The seven durability settings, name and value as text, in a fixed order.
StorageResult<std::vector<std::pair<std::string, std::string>>> read_pragmas(sql::Db& db);

// The checkpoint of the packs write-ahead log on the pool's packs connection.
StorageResult<void> packs_checkpoint(StorePool& pool);
// The body of the packs checkpoint thread: every 30 seconds, forever.
[[noreturn]] void run_packs_checkpoint_loop();

std::string workspace_load_json(const WorkspaceLoad& w);
std::string pragmas_json(const std::vector<std::pair<std::string, std::string>>& p);

}  // namespace halm::storage
