// The memory MCP server script, run for real under Node and driven by the
// official MCP SDK client, sharing one memory folder with the program.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "journal/files/memory.h"
#include "test_env.h"

extern char** environ;

namespace mem = halm::journal::files::memory;
using halm::journal::testing::TempEnv;

namespace {

std::optional<std::string> find_on_path(const std::string& prog) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string rest = path;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find(':', start);
    if (end == std::string::npos) end = rest.size();
    const std::string candidate = rest.substr(start, end - start) + "/" + prog;
    if (!candidate.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// Runs argv, answers the exit status; output goes to the test's own streams.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

TEST(MemoryServerScript, SdkClientOverStdioSharesFilesWithProgram) {
  const auto node = find_on_path("node");
  if (!node) GTEST_SKIP() << "node is not installed";
  const std::filesystem::path script_dir = std::filesystem::path(HALM_SOURCE_DIR) / "src/mcp/scripts/memory";
  ASSERT_TRUE(std::filesystem::exists(script_dir / "node_modules/@modelcontextprotocol/sdk"))
      << "run `npm ci` in " << script_dir;

  TempEnv t;
  // The program's side first: files the script must see.
  mem::write("MEMORY.md", "# Main", t.env()).value();
  mem::write("from-halm.md", "# From halm\nwritten by the program\n", t.env()).value();
  mem::write("alpha.md", "a", t.env()).value();
  mem::write("Zeta.md", "z", t.env()).value();

  const std::string client = std::string(HALM_SOURCE_DIR) + "/tests/journal/files/memory_mcp_client.mjs";
  ASSERT_EQ(run({*node, client, script_dir.string(), t.data_home().string()}), 0);

  // The script's side: files the program must see.
  EXPECT_EQ(mem::read("user.md", t.env()).value(), std::string(120, 'x') + "\n");
  EXPECT_EQ(mem::read("script.md", t.env()).value(), "h\xC3\xA9llo");
  EXPECT_EQ(mem::read("alpha.md", t.env()).value(), "");
  std::vector<std::string> names;
  const auto listed = mem::list(t.env()).value();
  for (const auto& e : listed) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"MEMORY.md", "Zeta.md", "from-halm.md", "script.md", "user.md"}));
}
