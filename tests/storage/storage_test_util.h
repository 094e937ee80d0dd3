// Helpers shared by the storage tests: temp folders and the sqlite3 CLI as an
// independent reader of the files the code wrote.
#pragma once

#include <filesystem>
#include <string>

#include "storage/init.h"
#include "storage/registry.h"
#include "support/files.h"
#include "support/open_stores.h"
#include "support/private_profile.h"
#include "support/process.h"

namespace halm::test {

using halm::testing::sqlite_cli;
using halm::testing::TempDir;

}  // namespace halm::test
