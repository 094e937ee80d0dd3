// The right-click menu in the app's window: the web view's own menu (Back,
// Reload) is not shown outside text; in the editor the text menu still opens.
#include <gtest/gtest.h>

#include "support/webdriver.h"
#include "xkeys.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

// A real right click (through the X server) in the middle of the element:
// the web view lies below the window's menu bar, which takes up the
// difference between the window's outer and inner heights.
void right_click(AppUnderTest& app, Session& s, const std::string& css) {
  json at = s.script(R"JS(
    const r = document.querySelector(arguments[0]).getBoundingClientRect();
    return [Math.round(window.screenX + r.left + r.width / 2),
            Math.round(window.screenY + (window.outerHeight - window.innerHeight) + r.top + r.height / 2)];
  )JS",
                     {css});
  ASSERT_TRUE(at.is_array()) << at;
  ASSERT_TRUE(click_at(app.display(), at[0].get<int>(), at[1].get<int>(), 3));
}

// Polls until `want(menus)` holds, or gives up and answers the last count.
template <class P>
int menus_until(const std::string& display, P want, int tries) {
  int n = shown_menus(display);
  for (int i = 0; i < tries && !want(n); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    n = shown_menus(display);
  }
  return n;
}

}  // namespace

TEST(ContextMenuEndToEnd, ShownInTheEditorOnly) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_test_bridge());
  s.script("document.querySelector('.rail-item[aria-label=Docs]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.ProseMirror.doc-body')", true));
  ASSERT_EQ(menus_until(app.display(), [](int n) { return n == 0; }, 50), 0);

  struct Case {
    const char* where;
    const char* css;
    bool menu;
  };
  const Case cases[] = {
      {"the top bar", ".topbar", false},
      {"the apps rail", "nav[aria-label=Apps]", false},
      {"the document editor", ".ProseMirror.doc-body", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    right_click(app, s, c.css);
    if (c.menu) {
      EXPECT_GT(menus_until(app.display(), [](int n) { return n > 0; }, 50), 0);
      app.keep_screenshot("context-menu-editor");
      press_chord(app.display(), {}, "Escape");
      EXPECT_EQ(menus_until(app.display(), [](int n) { return n == 0; }, 50), 0);
    } else {
      // Nothing may appear: watch for a while.
      EXPECT_EQ(menus_until(app.display(), [](int n) { return n > 0; }, 15), 0);
    }
  }
}
