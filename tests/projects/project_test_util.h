// Shared helpers of the project tests: temporary folders, the git CLI as an
// independent reader, and a ready-made project. Test files take them all with
// `using namespace testing;` inside namespace halm::projects.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "projects/project.h"

namespace halm::projects::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir() {
  std::string tmpl = (fs::temp_directory_path() / "halm-projects-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const char* made = ::mkdtemp(buf.data());
  EXPECT_NE(made, nullptr);
  return fs::canonical(made);
}

struct TempDir {
  fs::path path = make_temp_dir();
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

inline std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void spit(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Runs a command line of fixed test text (no outside input) and answers its output.
inline std::string sh(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* f = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int st = ::pclose(f);
  if (status) *status = st;
  return out;
}

inline std::string git(const fs::path& repo, const std::string& args, int* status = nullptr) {
  return sh("git -C '" + repo.string() + "' " + args, status);
}

inline std::string trim_nl(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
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
