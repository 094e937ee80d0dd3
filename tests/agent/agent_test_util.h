// The agent tests' fixtures: a data root of the test's own for the bot folders
// (through the environment reader, never the process's), a listing of a whole
// tree for before/after comparisons, and Python as an independent writer and
// reader of JSON and tar files.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/platform_dirs.h"
#include "support/files.h"
#include "support/run_tool.h"
#include "support/unprivileged.h"

namespace halm::agent::testing {

namespace fs = std::filesystem;
using halm::testing::read_file;
using halm::testing::run_tool;
using halm::testing::TempDir;
using halm::testing::write_file;

// HOME and XDG_DATA_HOME inside a temp folder, profile "t": the data root is
// <tmp>/data/t and the bots live in <tmp>/data/t/bots.
struct BotHome {
  TempDir dir{"halm-bots"};
  platform_dirs::EnvReader env = [root = dir.path().string()](std::string_view key) -> std::optional<std::string> {
    if (key == "HOME") return root;
    if (key == "XDG_DATA_HOME") return root + "/data";
    if (key == "HALM_APP_DIR") return std::string("t");
    return std::nullopt;
  };
  fs::path data_root() const { return dir.path() / "data" / "t"; }
  fs::path bots() const { return data_root() / "bots"; }
  fs::path bot(const std::string& id) const { return bots() / id; }
};

// Every entry below `root` as "rel kind[ size]" (kind d, f, l, o), sorted;
// file contents are compared through their sizes and a few direct reads.
inline std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(root, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    std::string line = fs::relative(it->path(), root).string();
    if (fs::is_symlink(st)) line += " l";
    else if (fs::is_directory(st)) line += " d";
    else if (fs::is_regular_file(st)) line += " f " + std::to_string(fs::file_size(it->path()));
    else line += " o";
    out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Runs a Python program given as text with arguments; answers its exit status
// and standard output (standard error merged, for the failure message).
inline halm::testing::ToolResult python(const std::string& program, const std::vector<std::string>& args = {}) {
  std::vector<std::string> argv = {"python3", "-c", program};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_tool(argv, true);
}

using halm::testing::drop_root;

}  // namespace halm::agent::testing
