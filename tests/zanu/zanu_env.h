// What the sibling-product tests share: a private home, daemon key file and
// host log for the test process, and small readers of the fake peer's log.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "app/hostlog.h"
#include "app/network.h"
#include "common/base64.h"
#include "support/command_harness.h"
#include "support/temp_dir.h"

namespace halm::zanu::test {

// Each test runs in a process of its own, so the environment is the test's.
class ZanuEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("ZANU_HOME", zanu_home().c_str(), 1);
    ::unsetenv("ZANU_LOCAL_URL");
    ::unsetenv("ZANU_CHANNEL_BASE");
    std::filesystem::create_directories(zanu_home() / "data");
    std::filesystem::create_directories(zanu_home() / "bin");
    hostlog::set_log_path_override(log_file());
    network::reset_network_mode_for_tests();
  }
  void TearDown() override { hostlog::set_log_path_override(std::nullopt); }

  std::filesystem::path zanu_home() const { return dir_ / "zanu"; }
  std::filesystem::path log_file() const { return dir_ / "halm.log"; }
  std::string log_text() const { return halm::testing::read_bytes(log_file()); }
  void write_key(const std::string& key) const { std::ofstream(zanu_home() / "data" / "key-halm.txt") << key; }
  const halm::testing::TempDir& dir() const { return dir_; }

  halm::testing::TempDir dir_{"halm-zanu"};
};

inline std::string body_bytes(const nlohmann::json& request) {
  return base64::decode(request["body_b64"].get<std::string>()).value_or("<bad base64>");
}

inline std::string header_of(const nlohmann::json& request, const std::string& name) {
  auto& h = request["headers"];
  return h.contains(name) ? h[name].get<std::string>() : std::string("<none>");
}

// The JSON text of a string argument.
inline std::string js(std::string_view s) { return nlohmann::json(std::string(s)).dump(); }

}  // namespace halm::zanu::test
