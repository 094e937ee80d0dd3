// The start-up sequence of the real program, read from its host-log lines.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/program.h"

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Index of the first line containing `needle`, or -1.
long find_line(const std::vector<std::string>& lines, const std::string& needle) {
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i].find(needle) != std::string::npos) return static_cast<long>(i);
  return -1;
}

}  // namespace

// Without a display the shell cannot be built: everything before it has run,
// in order, and the failure is a panic with exit code 101.
TEST(StartUp, LinesInOrderUpToAShellThatCannotBeBuilt) {
  struct Case {
    const char* app_dir;  // nullptr: the default profile
    const char* profile;
    bool note;
  } cases[] = {
      {nullptr, "app.halm.editor", false},
      {"dev-one", "dev-one", true},
  };
  for (const auto& c : cases) {
    halm::testing::TempHome home;
    auto env = home.env();
    if (c.app_dir) env["HALM_APP_DIR"] = c.app_dir;
    auto r = halm::testing::run({halm::testing::halm_binary().string()}, env);
    EXPECT_EQ(r.exit_code, 101) << r.err;
    const auto lines = lines_of(r.err);
    const long armed = find_line(lines, "[halm:startup] watchdog armed: the main window must load a page or send its "
                                        "first IPC within 60s (HALM_STARTUP_WATCHDOG_SECS overrides)");
    const long platform = find_line(lines, "[halm:platform] os=linux ");
    const long note = find_line(lines, std::string("[halm:window] HALM_APP_DIR=") + c.profile + ": webview storage at ");
    const long panic = find_line(lines, "[halm:panic] error while building Halm: ");
    EXPECT_GE(armed, 0) << r.err;
    // The panic names where the program raised it.
    if (panic >= 0) {
      EXPECT_NE(lines[panic].find(" at src/main.cpp:"), std::string::npos) << lines[panic];
    }
    EXPECT_GT(platform, armed) << r.err;
    if (c.note) {
      EXPECT_GT(note, platform) << r.err;
      EXPECT_GT(panic, note) << r.err;
    } else {
      EXPECT_EQ(note, -1) << r.err;
      EXPECT_EQ(find_line(lines, "HALM_APP_DIR="), -1) << r.err;
      EXPECT_GT(panic, platform) << r.err;
    }
    // The lock of the profile's own data directory was taken before the shell.
    std::ifstream lock(home.data_dir(c.profile) / "instance.lock");
    std::string pid;
    lock >> pid;
    EXPECT_FALSE(pid.empty()) << c.profile;
    // The same lines reach the profile's log file.
    const std::string log = halm::testing::read_file(home.root() / "state" / c.profile / "logs" / "halm.log");
    EXPECT_NE(log.find("[halm:platform] os=linux "), std::string::npos) << c.profile;
  }
}
