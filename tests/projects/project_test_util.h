// Shared helpers of the project tests: the shared temporary folders, the git CLI as an
// independent reader, and a ready-made project. Test files take them all with
// `using namespace testing;` inside namespace halm::projects.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "projects/project.h"
#include "support/files.h"
#include "support/process.h"

namespace halm::projects::testing {

namespace fs = std::filesystem;

using halm::testing::read_file;
using halm::testing::TempDir;
using halm::testing::trim_nl;
using halm::testing::write_file;

// Runs a command line of fixed test text (no outside input) and answers its
// output with its error output.
inline std::string sh(const std::string& cmd, int* status = nullptr) {
  return halm::testing::run_capture(cmd + " 2>&1", status);
}

inline std::string git(const fs::path& repo, const std::string& args, int* status = nullptr) {
  return sh("git -C '" + repo.string() + "' " + args, status);
}

inline BootstrapSpec sample_spec() {
  BootstrapSpec s;
  s.template_id = "market-analysis";
  s.template_yaml = "id: market-analysis\nsections:\n  - intro\n";
  s.project_name = "Coffee Market";
  s.project_id = "proj-1";
  s.template_ref = "builtin:market-analysis";
  s.sections = {{"summary", "Summary", 1}, {"intro", "Introduction", 0}, {"outlook", "Outlook", 2}};
  s.brief = "  Study the coffee market.  ";
  return s;
}

inline fs::path create_sample(const fs::path& parent, const std::string& name = "proj") {
  auto folder = parent / name;
  auto r = create_project(folder.string(), sample_spec());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return folder;
}

}  // namespace halm::projects::testing
