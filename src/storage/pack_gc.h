// Garbage collection of the media blobs that pack pages mention, the reclaim
// of free database pages, and the orphan-row sweep of the packs store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/error.h"
#include "storage/pack_records.h"
#include "storage/registry.h"

namespace halm::storage {

struct GcSettings {
  std::uint64_t mark_grace_ms = 3'600'000;
  std::uint64_t grave_retention_ms = 86'400'000;
  std::uint64_t max_marks = 512;
  std::uint64_t max_unlinks = 512;
  std::int64_t vacuum_pages_per_pass = 128;
  std::uint32_t max_vacuum_passes = 32;
};

struct BlobCycleReport {
  std::optional<std::string> aborted;
  std::uint64_t live = 0;
  std::uint64_t graves = 0;
  std::uint64_t foreign = 0;
  std::uint64_t referenced = 0;
  std::uint64_t holders = 0;
  std::uint64_t resurrected = 0;
  std::uint64_t unlinked = 0;
  std::uint64_t bytes_freed = 0;
  std::uint64_t marked = 0;
  bool partial = false;
};

struct ReclaimReport {
  std::int64_t auto_vacuum = 0;
  std::int64_t freelist_before = 0;
  std::int64_t freelist_after = 0;
  std::int64_t pages_vacuumed = 0;
  std::uint64_t file_bytes_before = 0;
  std::uint64_t file_bytes_after = 0;
  std::uint32_t passes = 0;
};

// "media-" + 64 lower-case hex digits + ".bin".
bool is_blob_name(std::string_view name);
// "<u64 stamp>-<blob name>" -> (stamp, hash). The collector names the graves
// it makes so; the vault reads them back by the same rule.
std::optional<std::pair<std::uint64_t, std::string>> parse_grave_name(std::string_view name);

// The folder of the pack media blobs. The library that keeps them (the files
// vault) registers where it is from a static initialiser; in a program
// without it there is none, and a cycle answers that it cannot find them.
using MediaBlobDirSource = std::optional<std::filesystem::path> (*)();
void register_media_blob_dir(MediaBlobDirSource source);
std::optional<std::filesystem::path> media_blob_dir();
// Adds every candidate hash that stands inside a run of lower-case hex digits.
void scan_blob_references(std::string_view text, const std::set<std::string>& candidates,
                          std::set<std::string>& referenced);

// One bounded cycle; never fails as a whole (a failure sets `aborted`).
BlobCycleReport gc_blob_cycle(sql::Db& db, const std::filesystem::path& data_root,
                              const std::filesystem::path& blob_dir, const GcSettings& s, std::uint64_t now_ms);

std::optional<std::filesystem::path> packs_db_path(sql::Db& db);
StorageResult<std::int64_t> read_auto_vacuum(sql::Db& db);
StorageResult<std::int64_t> read_freelist_count(sql::Db& db);
StorageResult<std::pair<std::int64_t, std::int64_t>> incremental_vacuum(sql::Db& db, std::int64_t pages);
StorageResult<ReclaimReport> packs_reclaim(StorePool& pool, const GcSettings& s);

struct GcCycleReport {
  BlobCycleReport blobs;
  ReclaimReport reclaim;
};
// One blob cycle then one reclaim over explicit places, each logged; the
// error names a missing place or the store's failure.
std::expected<GcCycleReport, std::string> packs_gc_cycle(StorePool& pool,
                                                         const std::optional<std::filesystem::path>& data_root,
                                                         const std::optional<std::filesystem::path>& blob_dir,
                                                         std::uint64_t now_ms);
// {"blobs":{...},"reclaim":{...}}
std::string gc_cycle_json(const GcCycleReport& r);

// ---- orphan-row sweep

struct SweepReport {
  std::vector<std::string> workspaces;
  std::optional<std::string> parked;  // the parking file's name
  std::uint64_t orphan_rows = 0;
  std::uint64_t bytes = 0;
};

// Any statement source: the packs connection or an open PacksTxn.
StorageResult<std::vector<std::string>> list_orphan_workspaces(sql::Db& db);
// Writes the rows into a new file under <data_root>/gc-orphans and answers its
// name. An earlier file is never replaced: a taken name gets a suffix.
StorageResult<std::string> park_orphan_rows(const std::filesystem::path& data_root, std::uint64_t now_ms,
                                            const std::vector<PackRow>& rows);
StorageResult<SweepReport> sweep_orphan_rows_in_tx(PacksHandle& h, std::vector<std::string> named,
                                                   const std::filesystem::path& data_root, std::uint64_t now_ms);
StorageResult<SweepReport> sweep_orphan_rows(PacksHandle& h, const std::filesystem::path& data_root,
                                             std::uint64_t now_ms);
// The sweep over the data root, logged when it moved rows.
std::expected<SweepReport, std::string> packs_sweep(StorePool& pool,
                                                   const std::optional<std::filesystem::path>& data_root,
                                                   std::uint64_t now_ms);
// {"orphan_rows","workspaces","bytes","parked"}
std::string sweep_report_json(const SweepReport& r);

}  // namespace halm::storage
