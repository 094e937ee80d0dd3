// A private data folder per test: the environment reader points the data
// directories at it and the host log goes to a file inside it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/hostlog.h"
#include "app/platform_dirs.h"
#include "support/files.h"

namespace halm::journal::testing {

using halm::testing::read_file;
using halm::testing::TempDir;
using halm::testing::write_file;

class TempEnv {
 public:
  TempEnv() : dir_("halm-journal-test"), root_(dir_.path()), log_(root_ / "host.log") {
    std::filesystem::create_directories(root_ / "home");
    hostlog::set_log_path_override(log_);
  }
  ~TempEnv() { hostlog::set_log_path_override(std::nullopt); }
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

  std::string log_text() const { return read_file(log_); }

 private:
  TempDir dir_;
  std::filesystem::path root_;
  std::filesystem::path log_;
};

}  // namespace halm::journal::testing
