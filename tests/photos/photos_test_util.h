// The photo tests' fixture: a data folder with every store opened and migrated
// into a pool of the test's own, and the sqlite3 CLI (with vec0 loaded) as an
// independent reader of what the code wrote.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "photos/records.h"
#include "photos/store.h"
#include "storage/init.h"
#include "storage/registry.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace halm::photos::testing {

using halm::testing::run_tool;
using halm::testing::TempDir;

struct Stores {
  TempDir dir{"halm-photos"};
  storage::StorePool pool;

  Stores() {
    auto vec = storage::register_vec_extension();
    if (!vec) throw std::runtime_error(vec.error().message());
    auto reg = storage::open_all_stores(dir.path());
    if (!reg) throw std::runtime_error(reg.error().message());
    if (pool.install(std::move(*reg))) throw std::runtime_error("install refused");
  }
  std::filesystem::path file(storage::Domain d) const { return storage::domain_db_path(d, dir.path()); }

  // The sqlite3 CLI over a store, vec0 loaded; rows as "a|b" lines without the final line feed.
  std::string cli(storage::Domain d, const std::string& sql) const {
    const std::string vec0 = std::string(HALM_BINARY_DIR) + "/bin/vec0";
    auto r = run_tool({"sqlite3", "-batch", "-cmd", ".load " + vec0, file(d).string(), sql}, true);
    std::string out = r.out;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string photos_cli(const std::string& sql) const { return cli(storage::Domain::Photos, sql); }
};

inline NewPhoto new_photo(std::string dir, std::string rel, std::int64_t mtime = 1000, std::int64_t size = 10) {
  NewPhoto p;
  p.watched_dir = std::move(dir);
  p.relpath = rel;
  p.abspath = p.watched_dir + "/" + rel;
  p.mtime = mtime;
  p.size_bytes = size;
  return p;
}

template <class T>
T ok(storage::StorageResult<T> r) {
  if (!r) throw std::runtime_error(r.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace halm::photos::testing
