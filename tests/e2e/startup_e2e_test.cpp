// Start-up with the stores opening beside the window: a store that cannot be
// opened still ends the start-up with the set-up failure line and exit 101,
// while the window was already up.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/files.h"
#include "support/program.h"
#include "support/wait.h"
#include "support/webdriver.h"

namespace fs = std::filesystem;
using halm::testing::Child;

TEST(StartupEndToEnd, AStoreThatCannotOpenEndsTheStartWithTheSetUpFailure) {
  halm::testing::Xvfb x;
  ASSERT_TRUE(x.ok());
  halm::testing::TempHome home;
  auto env = home.env();
  env["DISPLAY"] = x.display();
  // A folder where the packs database belongs: SQLite cannot open it.
  fs::create_directories(home.data_dir() / "packs.sqlite3");

  Child app({halm::testing::halm_binary().string()}, env);
  const auto done = app.wait(std::chrono::seconds(90));
  EXPECT_EQ(done.exit_code, 101);
  const fs::path log = home.root() / "state" / "app.halm.editor" / "logs" / "halm.log";
  const std::string text = halm::testing::read_file(log);
  const auto fatal = text.find("[halm] FATAL: storage init failed: ");
  ASSERT_NE(fatal, std::string::npos) << text;
  const std::string line = text.substr(fatal, text.find('\n', fatal) - fatal);
  EXPECT_NE(text.find("[halm:panic] error while running Halm: set-up failed: " + line), std::string::npos) << text;
}

// While the stores are still opening the window is up and its page loads; the
// page's calls wait for the stores and then answer as usual.
TEST(StartupEndToEnd, ThePageLoadsWhileTheStoresOpenAndItsCallsWaitForThem) {
  halm::testing::AppUnderTest app(std::map<std::string, std::string>{{"HALM_TEST_SETUP_DELAY_MS", "3000"}});
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_test_bridge());
  const nlohmann::json info = s->async_script(halm::testing::kInvoke, {"storage_info", nlohmann::json::object()});
  EXPECT_TRUE(info.contains("ok")) << info;
  EXPECT_TRUE(s->wait_for("return window.__halmTest.workspaceState().loadedDocId !== null", true));

  const std::string log = halm::testing::read_file(app.host_log());
  const auto loaded = log.find("[halm:startup] main window ready via page-load");
  const auto sealed = log.find("packs.sqlite3 SEALED");
  const auto opened = log.find("packStore OPEN");
  ASSERT_NE(loaded, std::string::npos) << log;
  ASSERT_NE(sealed, std::string::npos) << log;
  ASSERT_NE(opened, std::string::npos) << log;
  EXPECT_LT(loaded, sealed) << "the page waited for the stores before it loaded:\n" << log;
  EXPECT_LT(sealed, opened) << log;
  EXPECT_EQ(log.find("[halm:panic]"), std::string::npos) << log;
}
