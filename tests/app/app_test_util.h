// Helpers shared by the application-core tests: temporary folders, made-up
// environments and a pinned host log.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "support/files.h"

namespace halm::testing {

inline platform_dirs::EnvReader map_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end() || it->second.empty()) return std::nullopt;
    return it->second;
  };
}

// Points the host log at a file of a temporary folder for the test's lifetime.
class PinnedLog {
 public:
  PinnedLog() : file_(dir_.path() / "logs" / "halm.log") { hostlog::set_log_path_override(file_); }
  ~PinnedLog() { hostlog::set_log_path_override(std::nullopt); }
  const std::filesystem::path& file() const { return file_; }
  std::string text() const { return read_file(file_); }

 private:
  TempDir dir_;
  std::filesystem::path file_;
};

// Sets (or, with nullopt, removes) a process environment variable for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace halm::testing
