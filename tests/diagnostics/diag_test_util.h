// Stores of a test's own: every store opened and migrated in a temp folder and
// installed into a pool of the test's own; the sqlite3 CLI reads what the code wrote.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "storage/domain.h"
#include "storage/init.h"
#include "storage/registry.h"

namespace halm::diag_test {

class Stores {
 public:
  Stores() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halm-diag-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    if (auto v = storage::register_vec_extension(); !v) throw std::runtime_error(v.error().message());
    auto reg = storage::open_all_stores(dir_);
    if (!reg) throw std::runtime_error(reg.error().message());
    if (pool.install(std::move(*reg))) throw std::runtime_error("install refused");
  }
  ~Stores() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Stores(const Stores&) = delete;
  Stores& operator=(const Stores&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path audit_db() const { return storage::domain_db_path(storage::Domain::AgentAudit, dir_); }

  // The sqlite3 CLI's output for a constant query of the test (rows on lines, "|" between columns).
  std::string cli(const std::string& sql) const {
    std::string cmd = "sqlite3 -batch '" + audit_db().string() + "' \"" + sql + "\" 2>&1";
    FILE* f = ::popen(cmd.c_str(), "r");
    if (!f) return "<popen failed>";
    std::string out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  storage::StorePool pool;

 private:
  std::filesystem::path dir_;
};

// The sha256sum CLI's digest of the bytes.
inline std::string sha256sum(const std::string& bytes) {
  char path[] = "/tmp/halm-diag-sum-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) return "<mkstemp failed>";
  FILE* w = ::fdopen(fd, "w");
  std::fwrite(bytes.data(), 1, bytes.size(), w);
  std::fclose(w);
  std::string cmd = std::string("sha256sum ") + path;
  FILE* f = ::popen(cmd.c_str(), "r");
  char buf[65] = {};
  if (!f || std::fread(buf, 1, 64, f) != 64) buf[0] = 0;
  if (f) ::pclose(f);
  std::remove(path);
  return buf;
}

}  // namespace halm::diag_test
