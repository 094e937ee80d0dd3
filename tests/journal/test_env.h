// A private data folder per test: the environment reader points the data
// directories at it and the host log goes to a file inside it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/hostlog.h"
#include "app/platform_dirs.h"

namespace halm::journal::testing {

class TempEnv {
 public:
  TempEnv() {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("halm-journal-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "home");
    log_ = root_ / "host.log";
    hostlog::set_log_path_override(log_);
  }
  ~TempEnv() {
    hostlog::set_log_path_override(std::nullopt);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempEnv(const TempEnv&) = delete;
  TempEnv& operator=(const TempEnv&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path data_home() const { return root_ / "data"; }
  // The application data directory of the default profile.
  std::filesystem::path app_data() const { return data_home() / "app.halm.editor"; }

  platform_dirs::EnvReader env() const {
    const std::string data = data_home().string();
    const std::string home = (root_ / "home").string();
    return [data, home](std::string_view key) -> std::optional<std::string> {
      if (key == "XDG_DATA_HOME") return data;
      if (key == "HOME") return home;
      return std::nullopt;
    };
  }
  // No home and no data folder at all.
  static platform_dirs::EnvReader no_home_env() {
    return [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  }

  std::string log_text() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path log_;
};

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace halm::journal::testing
