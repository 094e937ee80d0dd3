// Shared helpers of the run-journal tests: a private journal file per test,
// the sqlite3 command-line tool to look at it from outside, and sha256sum.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "journal/journal_db.h"
#include "journal/run_journal.h"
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
    auto opened = open_journal_db_at(file_);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db_ = std::move(*opened);
  }
  std::string cli(const std::string& sql) { return sqlite_cli(file_, sql); }

  TempDir dir_;
  std::filesystem::path file_;
  sql::Db db_;
};

inline RunOpen basic_open(std::string run_id, std::optional<std::string> pack, std::string owner = "") {
  RunOpen o;
  o.run_id = run_id;
  o.pack_id = std::move(pack);
  o.owner_run_id = owner.empty() ? run_id : owner;
  o.relation_kind = "root";
  o.door = "chat";
  o.trigger = "user";
  o.surface = "page";
  o.op_path_prefix = "";
  o.started_ms = 1000;
  return o;
}

inline NodePrepare basic_node(std::string run_id, std::string node_id, std::optional<std::string> pack,
                              std::string kind = "landing") {
  NodePrepare n;
  n.run_id = run_id;
  n.node_id = std::move(node_id);
  n.pack_id = std::move(pack);
  n.owner_run_id = run_id;
  n.plan_version = "v1";
  n.kind = std::move(kind);
  return n;
}

}  // namespace halm::journal::testing
