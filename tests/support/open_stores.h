// A data folder with every store opened and migrated, installed into a pool of
// the test's own (the process-wide one is left alone), and the sqlite3 CLI
// (sqlite-vec loaded) as an independent reader of what the code wrote.
//
//   halm::test::OpenStores s;
//   photos::add_photo(s.pool, …);
//   EXPECT_EQ(s.cli(storage::Domain::Photos, "SELECT COUNT(*) FROM photos"), "1");
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "storage/domain.h"
#include "storage/init.h"
#include "storage/registry.h"
#include "support/files.h"
#include "support/process.h"
#include "support/unprivileged.h"

namespace halm::test {

struct OpenStores {
  halm::testing::TempDir dir;
  halm::storage::StorePool pool;

  explicit OpenStores(std::string_view prefix = "halm-test") : dir(prefix) {
    auto vec = halm::storage::register_vec_extension();
    if (!vec) throw std::runtime_error(vec.error().message());
    auto reg = halm::storage::open_all_stores(dir.path());
    if (!reg) throw std::runtime_error(reg.error().message());
    if (pool.install(std::move(*reg))) throw std::runtime_error("install refused");
  }
  std::filesystem::path file(halm::storage::Domain d) const { return halm::storage::domain_db_path(d, dir.path()); }
  // The CLI's output for a constant query of the test, without the final line feed.
  std::string cli(halm::storage::Domain d, const std::string& sql) const {
    return halm::testing::sqlite_vec_cli(file(d), sql);
  }
};

// drop_root for a child that opens stores: sqlite-vec is loaded from the
// program's folder first, while it can still be read (a build folder below a
// private one is closed to "nobody").
inline bool drop_root_keeping_stores() {
  if (!halm::storage::register_vec_extension()) return false;
  return halm::testing::drop_root();
}

}  // namespace halm::test
