// A page's new windows in the real program under a private X server: a web
// page the app opens with window features gets its own window at the size and
// place it asked for, kept on the screen; the menu's history event that a
// window cannot take is noted in the host log.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "e2e/xkeys.h"
#include "support/loopback_http_server.h"
#include "support/wait.h"
#include "support/webdriver.h"

using halm::testing::AppUnderTest;
using halm::testing::LoopbackHttpServer;
using halm::testing::read_file;

namespace {

bool eventually(const std::function<bool()>& done) {
  return halm::testing::eventually(done, std::chrono::seconds(60), std::chrono::milliseconds(100));
}

// The program's web processes, by their parent.
std::vector<pid_t> web_processes_of(pid_t parent) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = read_file(e.path() / "stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

}  // namespace

TEST(PopupWindows, FeaturesGiveSizeAndPlaceOnTheScreenAndAFailedEmitIsNoted) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok()) << "no WebDriver session";
  ASSERT_TRUE(app.wait_log("[halm:startup] main window ready via ")) << read_file(app.host_log());
  LoopbackHttpServer site(
      R"({"responses":[)"
      R"({"match":"page-0","times":-1,"status":200,"headers":{"Content-Type":"text/html"},"body":"<title>Popup 0</title>"},)"
      R"({"match":"page-1","times":-1,"status":200,"headers":{"Content-Type":"text/html"},"body":"<title>Popup 1</title>"}]})",
      LoopbackHttpServer::Scheme::Http);

  struct Case {
    const char* features;
    std::vector<int> geometry;  // x, y, width, height
  } cases[] = {
      {"left=300,top=200,width=500,height=400", {300, 200, 500, 400}},
      // Asked past the bottom-right corner of the 1920x1080 screen: pulled back onto it.
      {"left=1800,top=1000,width=600,height=500", {1320, 580, 600, 500}},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string title = "Popup " + std::to_string(n);
    // A user's click on a control of the page that opens the window.
    s->script(R"JS(
      const b = document.createElement("button");
      b.id = "e2e-open-" + arguments[2];
      b.textContent = "open";
      b.style.cssText = "position:fixed;left:400px;top:300px;width:200px;height:80px;z-index:2147483647";
      b.onclick = () => { window.open(arguments[0], "_blank", arguments[1]); b.remove(); };
      document.body.appendChild(b);
    )JS",
              {site.url("/page-" + std::to_string(n)), c.features, n});
    s->pointer_click("#e2e-open-" + std::to_string(n));
    ASSERT_TRUE(eventually([&] { return halm::testing::window_geometry(app.display(), title) == c.geometry; }))
        << c.features << " -> " << ::testing::PrintToString(halm::testing::window_geometry(app.display(), title));
    app.keep_screenshot("popup-" + std::to_string(n));
    ++n;
  }
  // Each page was asked for once: the stand-in that took the features loaded nothing.
  std::size_t gets = 0;
  for (const auto& r : site.requests())
    if (r.value("path", "").find("/page-") == 0) ++gets;
  EXPECT_EQ(gets, 2u);

  // The main window's page is gone (its web process ended): Undo from the
  // menu cannot reach it, and the host log says so.
  const pid_t halm = app.app_pid();
  ASSERT_GT(halm, 0);
  const auto web = web_processes_of(halm);
  ASSERT_FALSE(web.empty());
  for (pid_t p : web) ::kill(p, SIGKILL);
  ASSERT_TRUE(halm::testing::press_in_window(app.display(), "Halm", "Shift_L"));
  ASSERT_TRUE(halm::testing::press_chord(app.display(), {"Control_L"}, "z"));
  EXPECT_TRUE(app.wait_log("[halm:menu] history emit ERR: ")) << read_file(app.host_log());
}
