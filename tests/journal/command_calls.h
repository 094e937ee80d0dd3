// Calls of the journal's commands through the dispatcher, against one data
// folder, and the check that a room registers its commands with their
// required arguments in the order the bodies read them.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "app/command.h"
#include "common/wire.h"
#include "support/command_harness.h"
#include "support/process.h"

namespace halm::journal::testing {

using halm::testing::sha256sum_of;

// One data folder for the whole process: the journal connection, once open,
// stays with the folder it found, so every test of the binary shares it.
inline const std::filesystem::path& data_home() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / ("halm-runs-cmd-" + std::to_string(::getpid()));
    std::filesystem::remove_all(d);
    std::filesystem::create_directories(d / "home");
    ::setenv("XDG_DATA_HOME", (d / "data").c_str(), 1);
    ::setenv("HOME", (d / "home").c_str(), 1);
    ::unsetenv("HALM_APP_DIR");
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                      ("halm-runs-cmd-" + std::to_string(::getpid())),
                                  ec);
    });
    return d;
  }();
  return dir;
}

inline halm::testing::Answer call(const std::string& name, const std::string& args_json) {
  data_home();
  return halm::testing::call_command(name, args_json);
}

inline std::string ok(const std::string& name, const std::string& args) {
  auto a = call(name, args);
  EXPECT_TRUE(a.ok) << name << ": " << a.text;
  return a.text;
}

inline std::string fails(const std::string& name, const std::string& args) {
  auto a = call(name, args);
  EXPECT_FALSE(a.ok) << name << ": " << a.text;
  return a.text;
}

inline std::string cli(const std::string& sql) {
  return halm::testing::sqlite_cli(data_home() / "data" / "app.halm.editor" / "journal.sqlite3", sql);
}

// A required argument and the kind of value that gets a call past it.
enum class Arg { Text, Number, TextList, Record };

struct CommandCase {
  std::string name;
  cmd::Mode mode;
  std::vector<std::pair<std::string, Arg>> required;  // in the order the body reads them
};

// Each command is in the table with its mode and has a body; a call missing the
// n-th required key, the earlier ones given, is refused naming that key (so
// the body is never reached and nothing is written).
inline void expect_registered(const std::vector<CommandCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto* entry = cmd::find_command(c.name);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->mode, c.mode);
    EXPECT_TRUE(cmd::has_body(c.name));
    std::string given;
    for (const auto& [key, kind] : c.required) {
      EXPECT_EQ(fails(c.name, "{" + given + "}"), "invalid args `" + key + "` for command `" + c.name +
                                                      "`: command " + c.name + " missing required key " + key);
      const char* value = kind == Arg::Text ? "\"x\"" : kind == Arg::Number ? "1" : kind == Arg::TextList ? "[]" : "{}";
      given += (given.empty() ? "" : ",") + wire::json_string(key) + ":" + value;
    }
  }
}

}  // namespace halm::journal::testing
