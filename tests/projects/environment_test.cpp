// Every test runs with a private home, so neither the user's Git configuration
// nor their folders are touched, and the git CLI signs with a fixed identity.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "project_test_util.h"

namespace {

class ProjectsEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace("halm-projects-home");
    const std::filesystem::path& home_ = dir_->path();
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    ::unsetenv("HALM_APP_DIR");
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_AUTHOR_NAME", "Test Author", 1);
    ::setenv("GIT_AUTHOR_EMAIL", "author@example.invalid", 1);
    ::setenv("GIT_COMMITTER_NAME", "Test Author", 1);
    ::setenv("GIT_COMMITTER_EMAIL", "author@example.invalid", 1);
  }
  void TearDown() override { dir_.reset(); }

 private:
  std::optional<halm::testing::TempDir> dir_;
};

[[maybe_unused]] const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ProjectsEnvironment);

}  // namespace
