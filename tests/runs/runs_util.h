// Shared helpers of the run-journal tests: a private journal file per test,
// the sqlite3 command-line tool to look at it from outside, and sha256sum.
#pragma once

#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "journal/journal_db.h"
#include "journal/run_journal.h"

namespace halm::journal::testing {

// Inside single quotes the shell expands nothing. A quote in the text closes the string, adds an
// escaped quote and opens a new string, so it's is passed as 'it'\''s'.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

// Runs a shell command with fixed arguments (all quoted) and answers its output.
inline std::string run_cmd(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  // A pipe that can't be opened gives the same empty string as a command that prints nothing, and
  // the exit status is not reported either.
  if (!p) return out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  return run_cmd("sqlite3 " + shell_quote(db.string()) + " " + shell_quote(sql));
}

// The bytes go through a file, not the command line, so NUL bytes and long inputs reach sha256sum
// unchanged.
inline std::string sha256sum_of(const std::string& bytes) {
  const auto tmp = std::filesystem::temp_directory_path() /
                   ("halm-runs-sha-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
  {
    FILE* f = std::fopen(tmp.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Closing flushes the buffered bytes; sha256sum must not run before this.
    std::fclose(f);
  }
  std::string out = run_cmd("sha256sum " + shell_quote(tmp.string()));
  std::filesystem::remove(tmp);
  // The digest is 64 hex digits and comes first; the file name after it is cut off.
  return out.substr(0, 64);
}

class TempDir {
 public:
  TempDir() {
    // The process id separates test programs running at once, the counter separates directories
    // within one process.
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("halm-runs-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    // Process ids are reused, so an earlier run may have left a directory of the same name.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

// A fresh journal file opened with the journal's own opener.
class JournalFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    file_ = dir_.path() / "journal.sqlite3";
    auto opened = open_journal_db_at(file_);
    // On failure this returns from SetUp, so the empty result is never dereferenced below.
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db_ = std::move(*opened);
  }
  std::string cli(const std::string& sql) { return sqlite_cli(file_, sql); }

  // Declared before db_ and so destroyed after it: the database handle goes first, then the
  // directory with its file.
  TempDir dir_;
  std::filesystem::path file_;
  sql::Db db_;
};

inline RunOpen basic_open(std::string run_id, std::optional<std::string> pack, std::string owner = "") {
  RunOpen o;
  o.run_id = run_id;
  o.pack_id = std::move(pack);
  // With no owner given, the run owns itself.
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
