// GLib reads HOME and XDG_DATA_HOME once per process and picks the trash by
// them, so the tests that trash point both at a private folder before anything
// touches GIO.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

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
  PrivateHome() : root_("halm-home"), home_(root_ / "home") {
    std::filesystem::create_directories(home_ / ".local/share");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / ".local/share").c_str(), 1);
  }
  halm::testing::TempDir root_;
  std::filesystem::path home_;
};

// Taken at static initialisation, before main and before GIO.
[[maybe_unused]] static const bool kPrivateHomeReady = (PrivateHome::get(), true);

}  // namespace halm::files::testing
