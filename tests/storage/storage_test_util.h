// Helpers shared by the storage tests: temp folders and the sqlite3 CLI as an
// independent reader of the files the code wrote.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

#include "storage/init.h"
#include "storage/registry.h"
#include "support/files.h"
#include "support/private_profile.h"
#include "support/process.h"

namespace halm::test {

using halm::testing::sqlite_cli;
using halm::testing::TempDir;

// A data folder with every store opened and migrated, installed into a pool
// of the test's own (the process-wide one is left alone).
struct OpenStores {
  TempDir dir;
  halm::storage::StorePool pool;

  OpenStores() {
    auto vec = halm::storage::register_vec_extension();
    if (!vec) throw std::runtime_error(vec.error().message());
    auto reg = halm::storage::open_all_stores(dir.path());
    if (!reg) throw std::runtime_error(reg.error().message());
    if (pool.install(std::move(*reg))) throw std::runtime_error("install refused");
  }
  std::filesystem::path file(halm::storage::Domain d) const { return halm::storage::domain_db_path(d, dir.path()); }
};

}  // namespace halm::test
