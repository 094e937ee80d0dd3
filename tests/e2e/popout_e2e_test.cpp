// pop_overlay in the real program: the popout window loads the app with the
// instance id and finds the payload in its session storage before its scripts run.
#include <gtest/gtest.h>

#include "support/webdriver.h"

using nlohmann::json;
using halm::testing::kInvoke;
using halm::testing::wd;

// The session starts on the main window, which asks for the popout; the checks then switch the
// same session to the new window and read its page from inside.
TEST(PopoutEndToEnd, ThePopoutHoldsThePayloadInItsSessionStorage) {
  halm::testing::AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok()) << "no WebDriver session";
  // The quote, backslash, CR, LF and NUL stay as JSON escapes in the text, while U+0301 and U+2028
  // are real characters. The exact comparison below thus fails if a layer unescapes, re-escapes or
  // normalises the string.
  const std::string payload = "{\"plugin\":\"notes\",\"state\":\"a \\\"quote\\\", a \\\\ and\\r\\n\\u0000 e\u0301 \u2028\"}";
  auto r = s->async_script(kInvoke, {"pop_overlay",
                                      {{"instanceId", "notes 1/é"},
                                       {"label", "popout-notes_1"},
                                       {"payload", payload},
                                       {"title", "Notes\n"},
                                       {"width", 500},
                                       {"height", 400}}});
  ASSERT_EQ(r, json({{"ok", nullptr}}));
  EXPECT_EQ(s->async_script(kInvoke, {"list_popouts", json::object()}), json({{"ok", json::array({"popout-notes_1"})}}));
  // A refused label must open no window: a third handle would keep the loop below from ever seeing
  // exactly two.
  EXPECT_EQ(s->async_script(kInvoke, {"pop_overlay", {{"instanceId", "x"}, {"label", "popout"}, {"payload", ""}}}),
            json({{"err", "invalid popout label 'popout'"}}));

  // Find the popout among the session's windows and look inside it.
  const std::string base = app.base() + "/session/" + s->id();
  json handles;
  // Polls up to 100 times, 100 ms apart, so a slow window gets about ten seconds.
  for (int i = 0; i < 100; ++i) {
    handles = wd("GET", base + "/window/handles");
    if (handles.is_array() && handles.size() == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(handles.is_array() && handles.size() == 2) << handles.dump();
  const json main = wd("GET", base + "/window");
  // WebDriver promises no order of handles, so the popout is whichever one is not current.
  const json popout = handles[0] == main ? handles[1] : handles[0];
  wd("POST", base + "/window", {{"handle", popout}});
  ASSERT_TRUE(s->wait_for("return document.readyState", "complete"));
  EXPECT_EQ(s->script("return sessionStorage.getItem('halm:popout-payload')"), payload);
  // Space becomes %20, the slash %2F, and é its two UTF-8 bytes, %C3%A9.
  EXPECT_EQ(s->script("return location.search"), "?popout=notes%201%2F%C3%A9");
  EXPECT_EQ(s->script("return typeof window.__halmIpc"), "object");
  wd("POST", base + "/window", {{"handle", main}});
}
