// A profile of the test binary's own. From static initialisation on, HOME and
// the XDG folders point into one temp folder and the host log is written there,
// so no storage or packs test reads or writes the user's real profile or log.
// Including this header is enough; the folder is removed when the tests end.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/hostlog.h"

namespace halm::test {

inline const std::filesystem::path& private_profile() {
  static const std::filesystem::path root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "halm-test-profile-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::filesystem::path r = tmpl;
    ::setenv("HOME", r.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (r / "state").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
    ::unsetenv("HALM_APP_DIR");
    halm::hostlog::set_log_path_override(r / "halm.log");
    return r;
  }();
  return root;
}

// The host log of the private profile.
inline std::filesystem::path private_log() { return private_profile() / "halm.log"; }

namespace detail {

class PrivateProfileCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(private_profile(), ec);
  }
};

inline const bool kPrivateProfileReady = [] {
  (void)private_profile();
  ::testing::AddGlobalTestEnvironment(new PrivateProfileCleanup);
  return true;
}();

}  // namespace detail
}  // namespace halm::test
