// Helpers shared by the storage tests: temp folders and the sqlite3 CLI as an
// independent reader of the files the code wrote.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "storage/private_profile.h"

namespace halm::test {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halm-storage-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (!p) std::abort();
    path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Runs the sqlite3 CLI on the file and answers its output without the final
// line feed. The SQL is a constant of the test; the path is quoted for the shell.
inline std::string sqlite_cli(const std::filesystem::path& db, const std::string& sql) {
  auto quote = [](const std::string& s) {
    std::string out = "'";
    for (char c : s) {
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    return out + "'";
  };
  std::string cmd = "sqlite3 -batch " + quote(db.string()) + " " + quote(sql) + " 2>&1";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return "<popen failed>";
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace halm::test

#include "storage/init.h"
#include "storage/registry.h"

namespace halm::test {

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
