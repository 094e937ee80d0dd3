// Storage start-up: every store opened, migrated and (packs) sealed, the
// registry installed, then the background workers of later subsystems started.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "storage/error.h"
#include "storage/registry.h"

namespace halm::storage {

// Called once from the set-up hook; answers at once when already done.
StorageResult<void> init_storage();

// Registers sqlite-vec (vec0.so beside the executable) as an automatic
// extension, so every connection opened afterwards has the vec0 module.
// Idempotent.
StorageResult<void> register_vec_extension();

// Steps 4 to 6 of start-up over an explicit data directory: folders, the six
// bare stores opened and migrated, the packs store brought up and sealed.
// Nothing is installed; on failure every connection opened so far is closed.
StorageResult<Registry> open_all_stores(const std::filesystem::path& app_data_dir);

// Background workers started after the registry is installed, by ascending
// order. Subsystems add theirs from a static initialiser:
//   directory watcher + ingest 10, telemetry snapshotter 20, indexer supervisor 30,
//   tier-1 photo worker 40, embedding worker 50, problem reporter 60,
//   outbox sender 70, packs checkpoint thread 80.
// A starter handles its own non-fatal failures (the directory watcher logs and
// goes on); a thread that cannot be created ends the process.
void add_worker_starter(std::string name, int order, std::function<void()> start);

}  // namespace halm::storage
