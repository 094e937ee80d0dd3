// The photo tests' fixture: the stores of a test's own (support/open_stores.h)
// and the photos store's CLI reader.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "photos/records.h"
#include "photos/store.h"
#include "support/open_stores.h"
#include "support/run_tool.h"
#include "support/temp_dir.h"

namespace halm::photos::testing {

using halm::testing::run_tool;
using halm::testing::TempDir;

// Fills a test's photo store and reads it back: new_photo builds a record, ok unwraps a store's
// answer or throws the error's message, so a failed setup step ends the test at once, and
// photos_cli shows what was written.
struct Stores : test::OpenStores {
  Stores() : OpenStores("halm-photos") {}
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
  // The void case has no value to move out and ends after the check alone.
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace halm::photos::testing
