// GLib reads HOME and XDG_DATA_HOME once per process and picks the trash by
// them, so the tests that trash point both at a private folder before anything
// touches GIO.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace halm::files::testing {

class PrivateHome {
 public:
  static PrivateHome& get() {
    static PrivateHome h;
    return h;
  }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path trash() const { return home_ / ".local/share/Trash"; }

 private:
  PrivateHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halm-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root_ = std::filesystem::canonical(tmpl);
    home_ = root_ / "home";
    std::filesystem::create_directories(home_ / ".local/share");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  }
  ~PrivateHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  std::filesystem::path root_;
  std::filesystem::path home_;
};

// Taken at static initialisation, before main and before GIO.
[[maybe_unused]] static const bool kPrivateHomeReady = (PrivateHome::get(), true);

}  // namespace halm::files::testing
