// What the files tests share: the shared temporary folders, whole-file and
// tool helpers, and file URIs.
#pragma once

#include <filesystem>
#include <string>

#include "support/files.h"
#include "support/process.h"

namespace halm::files::testing {

namespace fs = std::filesystem;

using halm::testing::read_file;
using halm::testing::run_capture;
using halm::testing::TempDir;
using halm::testing::write_file;

inline std::string uri(const fs::path& p) { return "file://" + p.string(); }

}  // namespace halm::files::testing
