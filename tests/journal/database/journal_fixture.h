// A private journal file per test, opened with the journal's own opener, the
// sqlite3 command-line tool to look at it from outside, and sha256sum.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "journal/database/connection.h"
#include "support/files.h"
#include "support/process.h"

namespace halm::journal::testing {

using halm::testing::shell_quote;
using halm::testing::sqlite_cli;
using halm::testing::TempDir;

using halm::testing::sha256sum_of;

// A fresh journal file opened with the journal's own opener.
class JournalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "journal.sqlite3";
    auto opened = database::open_journal_db_at(file_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db_ = std::move(*opened);
  }
  std::string cli(const std::string& sql) { return sqlite_cli(file_, sql); }

  TempDir dir_;
  std::filesystem::path file_;
  sql::Db db_;
};

}  // namespace halm::journal::testing
