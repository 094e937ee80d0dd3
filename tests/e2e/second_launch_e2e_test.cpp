// A second launch on a profile whose Halm runs, in the real program under a
// private X server: the launch hands over and ends with 0, and the running
// window comes forward over another program's window that covered it.
#include <gtest/gtest.h>
#include <signal.h>

#include <functional>

#include "e2e/xkeys.h"
#include "support/wait.h"
#include "support/webdriver.h"

using halm::testing::AppUnderTest;
using halm::testing::Child;
using halm::testing::read_file;

namespace {

bool eventually(const std::function<bool()>& done) {
  return halm::testing::eventually(done, std::chrono::seconds(60), std::chrono::milliseconds(100));
}

}  // namespace

TEST(SecondLaunch, HandsOverAndTheRunningWindowComesForward) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok()) << "no WebDriver session";
  ASSERT_TRUE(app.wait_log("[halm:startup] main window ready via ")) << read_file(app.host_log());
  const pid_t first = app.app_pid();
  ASSERT_GT(first, 0);
  ASSERT_TRUE(eventually([&] { return halm::testing::topmost_title(app.display()) == "Halm"; }));

  // Another program's window over the whole screen, holding the focus.
  halm::testing::CoveringWindow cover(app.display(), "another program");
  ASSERT_TRUE(cover.ok());
  ASSERT_TRUE(eventually([&] { return halm::testing::topmost_title(app.display()) == "another program"; }));
  ASSERT_TRUE(eventually([&] { return halm::testing::focused_title(app.display()) == "another program"; }));
  app.keep_screenshot("second-launch-1-covered");

  Child second({halm::testing::halm_binary().string()}, app.env());
  auto r = second.wait(std::chrono::seconds(60));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("handed this launch to the Halm already running on this data"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("Halm is already running on this data"), std::string::npos) << r.err;

  // The running one raised its window and took the focus; it goes on running.
  EXPECT_TRUE(eventually([&] { return halm::testing::topmost_title(app.display()) == "Halm"; }))
      << halm::testing::topmost_title(app.display());
  EXPECT_TRUE(eventually([&] { return halm::testing::focused_title(app.display()) == "Halm"; }))
      << halm::testing::focused_title(app.display());
  app.keep_screenshot("second-launch-2-surfaced");
  const std::string log = read_file(app.host_log());
  for (const char* line : {"[halm:window] second instance attempted \u2192 surfacing the running one (#1123)",
                           "[halm:window] second-instance: main.show() OK",
                           "[halm:window] second-instance: main.set_focus() OK"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  EXPECT_EQ(::kill(first, 0), 0) << "the running Halm ended";
  EXPECT_EQ(app.app_pid(), first);
  EXPECT_EQ(s->script("return typeof window.__halmIpc"), "object");
}
