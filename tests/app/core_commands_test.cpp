// The command glue of the core services, driven through the dispatcher.
#include <gtest/gtest.h>

#include "app/command.h"
#include "app/network.h"
#include "app/platform_dirs.h"
#include "app_test_util.h"
#include "common/wire.h"
#include "support/command_harness.h"

namespace halm {
namespace {

using halm::testing::Answer;
using halm::testing::call_command;
using halm::testing::ScopedEnv;

Answer call(const std::string& name, const std::string& args_json) { return call_command(name, args_json); }

// The mode is state shared by the whole process, so it is reset on entry for a known start and on
// exit so that later tests do not run offline.
TEST(CoreCommands, SetNetworkMode) {
  network::reset_network_mode_for_tests();
  auto a = call("set_network_mode", "{\"mode\":\"offline\"}");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(network::network_mode(), network::NetworkMode::Offline);
  // A missing mode is an argument error and leaves the posture alone.
  a = call("set_network_mode", "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("mode"), std::string::npos) << a.text;
  EXPECT_EQ(network::network_mode(), network::NetworkMode::Offline);
  network::reset_network_mode_for_tests();
}

TEST(CoreCommands, DaemonUrlSyncAndHome) {
  // `std::nullopt` removes the variable for this scope, so a value in the developer's own
  // environment cannot decide the result.
  ScopedEnv no_override("ZANU_LOCAL_URL", std::nullopt);
  ScopedEnv home("HOME", "/home/ann");
  // Trailing slashes are stripped however many there are. The reply is null because no override is
  // in force.
  auto a = call("zanu_local_url_sync", "{\"url\":\"http://127.0.0.1:9000///\"}");
  ASSERT_TRUE(a.ok) << a.text;
  EXPECT_EQ(a.text, "null");
  EXPECT_EQ(platform_dirs::zanu_local_url(), "http://127.0.0.1:9000");
  {
    // With the variable set, the reply tells the page which address applies, again without its
    // trailing slash.
    ScopedEnv override_url("ZANU_LOCAL_URL", "https://localhost:9443/");
    a = call("zanu_local_url_sync", "{}");
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, "\"https://localhost:9443\"");
  }
  // The override is gone here, and the sync without a `url` has also dropped port 9000 from the
  // first call, so the default applies again.
  EXPECT_EQ(platform_dirs::zanu_local_url(), platform_dirs::kDefaultDaemonUrl);
  a = call("platform_home_dir", "{}");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.text, "\"/home/ann\"");
}

TEST(CoreCommands, PlatformEnvAnswersTheRecord) {
  auto a = call("platform_env", "{}");
  ASSERT_TRUE(a.ok) << a.text;
  auto v = wire::parse(a.text);
  ASSERT_TRUE(v && v->is_object());
  // The keys are collected as they appear in the reply, so this pins their order as well as their
  // names.
  std::vector<std::string> keys;
  for (const auto& [k, _] : v->obj()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"os", "displayServer", "x11Available", "waylandDisplayVar", "waylandSocket",
                                            "waylandVarIsStale", "gdkBackend", "sessionType", "installKind"}));
}

}  // namespace
}  // namespace halm
