// The agent activity centre in the real window: a turn's events (the user's
// line, the rate-limit notice, a tool call, a notification card, a layout and
// the answer) show in the centre opened from its chip; the pop-out window
// mirrors the same events over the windows' shared channel, shows the consent
// card of a waiting call with its argument form, and its approval runs the
// call in the main window.
#include <gtest/gtest.h>

#include <fstream>

#include "common/base64.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

json state(Session& s) { return hook(s, "activityState")["ok"]; }

bool wait_state(Session& s, const std::function<bool(const json&)>& ok, int tries = 200) {
  for (int i = 0; i < tries; ++i) {
    if (ok(state(s))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The window WebDriver is on, as the web view paints it, into HALM_E2E_SHOTS_DIR
// when that is set (the X screen does not show a second window under Xvfb).
void keep_window_shot(Session& s, AppUnderTest& app, const std::string& name) {
  const char* dir = std::getenv("HALM_E2E_SHOTS_DIR");
  if (!dir || !*dir) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const json png = wd("GET", app.base() + "/session/" + s.id() + "/screenshot");
  if (!png.is_string()) return;
  auto bytes = halm::base64::decode(png.get<std::string>());
  if (!bytes) return;
  std::filesystem::create_directories(dir);
  std::ofstream(std::filesystem::path(dir) / (name + ".png"), std::ios::binary) << *bytes;
}

}  // namespace

TEST(ActivityCenterEndToEnd, TheCentreAndItsPopOutShowATurnAndTakeTheCardsAnswer) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok()) << "no WebDriver session";
  ASSERT_TRUE(s->wait_workspace()) << read_file(app.host_log());
  s->open_first_doc();

  ASSERT_EQ(hook(*s, "activityDemo", {"run-e2e"}), json({{"ok", nullptr}}));
  // The retried round keeps its marker and gets a new one; what it had written is gone.
  const json kinds = json::array({"user", "iteration", "iteration", "notice", "tool", "agent_tools_output_notify_both", "tool", "layout", "text"});
  EXPECT_EQ(state(*s)["kinds"], kinds);

  // The chip of the top bar opens the centre.
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.activity-chip')", true));
  s->script("document.querySelector('.activity-chip').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.activity-dock .activity-center')", true));
  const std::string centre = "document.querySelector('.activity-dock .activity-center')";
  EXPECT_EQ(s->text("return " + centre + ".querySelector('.activity-user').textContent"), "You Summarise this week's sales");
  EXPECT_EQ(s->text("return " + centre + ".querySelector('.activity-notice').textContent"), "Rate limited — retrying in 2s");
  EXPECT_EQ(s->text("return " + centre + ".querySelector('.notification-title').textContent"), "Weekly sales");
  EXPECT_EQ(s->text("return " + centre + ".querySelector('.activity-notification .agent-md strong').textContent"), "12%");
  EXPECT_EQ(s->script("return !!" + centre + ".querySelector('.activity-notification b')"), false);
  EXPECT_EQ(s->script("return " + centre + ".querySelectorAll('.insight-chart rect').length"), 5);
  EXPECT_EQ(s->script("return " + centre + ".querySelectorAll('.activity-tool.ok').length"), 2);
  keep_window_shot(*s, app, "activity-centre");

  // A call waits on the card in the main window.
  hook(*s, "activityAsk", {"hello"});
  ASSERT_TRUE(wait_state(*s, [](const json& st) { return st["pending"].is_object(); }));
  EXPECT_EQ(state(*s)["pending"]["tool"], "testsrv__post_note");
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('.activity-dock .consent-card')", true));

  // The pop-out mirrors the events and the card.
  const json main = s->handle();
  ASSERT_EQ(hook(*s, "openPopout", {"agent-activity-center", "agent-activity-center", json::object(), "Agent activity"}), json({{"ok", nullptr}}));
  const std::string popout = s->other_window(main);
  ASSERT_FALSE(popout.empty());
  s->switch_to(popout);
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.activity-center.full .consent-card')", true)) << read_file(app.host_log());
  EXPECT_EQ(s->text("return document.querySelector('.activity-center.full .notification-title').textContent"), "Weekly sales");
  EXPECT_EQ(s->script("return document.querySelectorAll('.activity-center.full .activity-event').length"), 9);
  EXPECT_EQ(s->text("return document.querySelector('.consent-card .consent-tool').textContent"), "testsrv__post_note");
  keep_window_shot(*s, app, "activity-popout");
  // "Edit arguments" opens a form of the tool's fields; discarding it leaves the call as shown.
  s->script("[...document.querySelectorAll('.consent-card button')].find((b) => b.textContent === 'Edit arguments').click()");
  ASSERT_TRUE(s->wait_for("const f = document.querySelector(\".consent-form input[name='note']\"); return f ? f.value : null", "hello"));
  keep_window_shot(*s, app, "activity-popout-edit");
  s->script("[...document.querySelectorAll('.consent-card button')].find((b) => b.textContent === 'Discard edit').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.consent-args')", true));
  s->switch_to(main.get<std::string>());
  EXPECT_TRUE(wait_state(*s, [](const json& st) { return st["isPoppedOut"] == true; }));

  // Approving in the pop-out runs the call in the main window, with the arguments shown.
  s->switch_to(popout);
  s->script("[...document.querySelectorAll('.consent-card button')].find((b) => b.textContent === 'Approve ↵').click()");
  s->switch_to(main.get<std::string>());
  ASSERT_TRUE(wait_state(*s, [](const json& st) { return st["pending"].is_null() && st["history"].size() == 1; }));
  EXPECT_EQ(state(*s)["history"][0], json({{"toolName", "testsrv__post_note"}, {"result", "posted hello"}, {"ok", true}}));
  EXPECT_EQ(hook(*s, "activityAsked")["ok"], json::array({"posted hello"}));
  s->switch_to(popout);
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('.consent-card')", false));
  EXPECT_TRUE(s->wait_for("return document.querySelectorAll('.activity-history li').length", 1));

  // The main window notices the pop-out is gone (a closed window runs no unload handlers).
  s->switch_to(main.get<std::string>());
  EXPECT_EQ(s->async_script(kInvoke, {"close_popout", {{"viewId", "popout-agent_activity_center"}}}), json({{"ok", nullptr}}));
  EXPECT_TRUE(wait_state(*s, [](const json& st) { return st["isPoppedOut"] == false; })) << read_file(app.host_log());
}
