// The photo benchmarks' stores: every store opened and migrated in a fresh
// temporary data folder, installed in a pool of the benchmark's own, and the
// folder removed at the end.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/init.h"
#include "storage/registry.h"

namespace halm::bench {

struct TempStores {
  std::filesystem::path dir;
  storage::StorePool pool;
  TempStores() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halm-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::exit(1);
    dir = tmpl;
    if (auto vec = storage::register_vec_extension(); !vec) {
      std::fprintf(stderr, "stores: %s\n", vec.error().message().c_str());
      std::exit(1);
    }
    auto reg = storage::open_all_stores(dir);
    if (!reg) {
      std::fprintf(stderr, "stores: %s\n", reg.error().message().c_str());
      std::exit(1);
    }
    pool.install(std::move(*reg));
  }
  ~TempStores() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace halm::bench
