// The page's shell in the real program: opening surfaces creates nothing,
// Back and Forward follow page switches, the workspace switcher by keyboard,
// a new page's title and Enter, the shortcut sheet, a 900×600 window, and the
// levels page lines reach the host log at.
#include <gtest/gtest.h>

#include "e2e/xkeys.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

int page_count(Session& s) { return s.script("return window.__halmTest.workspaceState().items.length").get<int>(); }
std::string current(Session& s) { return s.text("return window.__halmTest.workspaceState().currentPackId"); }
std::string back_title(Session& s) { return s.text("return document.querySelector('.topbar .nav-back').getAttribute('aria-label')"); }
std::string forward_title(Session& s) { return s.text("return document.querySelector('.topbar .nav-forward').getAttribute('aria-label')"); }
bool forward_enabled(Session& s) { return !s.script("return document.querySelector('.topbar .nav-forward').disabled").get<bool>(); }

}  // namespace

TEST(PageShellEndToEnd, SurfacesHistorySwitcherSheetAndSmallWindow) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  app.keep_screenshot("pageshell-main");

  // Sheet and Slides from the rail show their empty surfaces and add no page, however often.
  const int pages = page_count(s);
  for (int i = 0; i < 3; ++i) {
    s.script("document.querySelector('.rail-item[aria-label=Sheet]').click()");
    ASSERT_TRUE(s.wait_for("return (document.querySelector('.empty-surface') || {dataset: {}}).dataset.surface || ''", "sheet.page"));
    s.script("document.querySelector('.rail-item[aria-label=Slides]').click()");
    ASSERT_TRUE(s.wait_for("return (document.querySelector('.empty-surface') || {dataset: {}}).dataset.surface || ''", "slides.page"));
  }
  EXPECT_EQ(page_count(s), pages);
  EXPECT_EQ(s.text("return document.querySelector('.rail-item.on').getAttribute('aria-label')"), "Slides");
  app.keep_screenshot("pageshell-empty-slides");

  // Docs, then a new page: the cursor is in its title, and Enter moves it to the body.
  s.script("document.querySelector('.rail-item[aria-label=Docs]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.ProseMirror.doc-body')", true));
  const std::string first = current(s);
  s.script("document.querySelector('.page-rail .new-page-menu [data-kind=doc]').click()");
  ASSERT_TRUE(s.wait_for("return document.activeElement && document.activeElement.className", "doc-title"));
  EXPECT_EQ(page_count(s), pages + 1);
  const std::string second = current(s);
  ASSERT_TRUE(press_chord(app.display(), {"Shift_L"}, "s"));
  for (const char* k : {"h", "o", "p"}) ASSERT_TRUE(press_chord(app.display(), {}, k));
  ASSERT_TRUE(press_chord(app.display(), {}, "Return"));
  EXPECT_TRUE(s.wait_for("return !!document.activeElement && document.activeElement.classList.contains('doc-body')", true));
  EXPECT_TRUE(s.wait_for("return window.__halmTest.workspaceState().packs['" + second + "'].title", "Shop"));

  // Switching pages is recorded; Back and Forward land where their tooltips say.
  s.script("document.querySelector('.page-link[data-page-id=\"" + first + "\"]').click()");
  ASSERT_TRUE(s.wait_for("return window.__halmTest.workspaceState().currentPackId", first));
  EXPECT_TRUE(s.wait_for("return document.querySelector('.topbar .nav-back').getAttribute('aria-label')", "Back to Shop"));
  EXPECT_FALSE(forward_enabled(s));
  s.script("document.querySelector('.topbar .nav-back').click()");
  ASSERT_TRUE(s.wait_for("return window.__halmTest.workspaceState().currentPackId", second));
  EXPECT_TRUE(forward_enabled(s));
  const std::string first_title = s.text("return window.__halmTest.workspaceState().packs['" + first + "'].title");
  EXPECT_EQ(forward_title(s), "Forward to " + first_title);
  // A new navigation drops the way forward.
  s.script("document.querySelector('.rail-item[aria-label=Settings]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.settings-canvas')", true));
  EXPECT_FALSE(forward_enabled(s));
  EXPECT_EQ(back_title(s), "Back to Shop");
  s.script("document.querySelector('.rail-item[aria-label=Diag]').click()");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.rail-item.on') || {}).ariaLabel || document.querySelector('.rail-item.on').getAttribute('aria-label')", "Diag"));

  // The switcher by keyboard: arrows move, Escape closes, the body behind keeps its text.
  s.script("document.querySelector('.topbar .nav-back').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.ProseMirror.doc-body')", true));
  s.script("document.querySelector('.ProseMirror.doc-body').focus()");
  const std::string body = s.text("return document.querySelector('.ProseMirror.doc-body').textContent");
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "o"));
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.ws-switch')", true));
  const std::string before = s.text("return document.querySelector('.ws-switch [aria-selected=true]').textContent");
  app.keep_screenshot("pageshell-switcher-open");
  ASSERT_TRUE(press_chord(app.display(), {}, "Down"));
  EXPECT_TRUE(s.wait_for("return document.querySelector('.ws-switch [aria-selected=true]').textContent", "+ New workspace"));
  EXPECT_NE(before, "+ New workspace");
  app.keep_screenshot("pageshell-switcher");
  ASSERT_TRUE(press_chord(app.display(), {}, "Escape"));
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.ws-switch')", false));
  EXPECT_EQ(s.text("return document.querySelector('.ProseMirror.doc-body').textContent"), body);

  // The shortcut sheet lists Ctrl+O; Escape closes it.
  ASSERT_TRUE(press_chord(app.display(), {"Control_L", "Shift_L"}, "question"));
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('table.shortcuts')", true));
  EXPECT_EQ(s.text("return document.querySelector('table.shortcuts tr[data-action=\"app.switch_workspace\"] kbd').textContent"), "Ctrl+O");
  app.keep_screenshot("pageshell-shortcut-sheet");
  ASSERT_TRUE(press_chord(app.display(), {}, "Escape"));
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('table.shortcuts')", false));

  // Ctrl+Z in the body takes back one typing group at a time, through the Edit menu's accelerator.
  s.script("const b = document.querySelector('.ProseMirror.doc-body'); b.focus(); const r = window.getSelection(); r.selectAllChildren(b); r.collapseToEnd();");
  for (const char* k : {"a", "b", "c"}) ASSERT_TRUE(press_chord(app.display(), {}, k));
  ASSERT_TRUE(s.wait_for("return document.querySelector('.ProseMirror.doc-body').textContent", body + "abc"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  for (const char* k : {"d", "e", "f"}) ASSERT_TRUE(press_chord(app.display(), {}, k));
  ASSERT_TRUE(s.wait_for("return document.querySelector('.ProseMirror.doc-body').textContent", body + "abcdef"));
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "z"));
  EXPECT_TRUE(s.wait_for("return document.querySelector('.ProseMirror.doc-body').textContent", body + "abc"));
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "z"));
  EXPECT_TRUE(s.wait_for("return document.querySelector('.ProseMirror.doc-body').textContent", body));
  ASSERT_TRUE(press_chord(app.display(), {"Control_L", "Shift_L"}, "z"));
  EXPECT_TRUE(s.wait_for("return document.querySelector('.ProseMirror.doc-body').textContent", body + "abc"));
  EXPECT_TRUE(s.wait_for("return JSON.stringify(window.__halmTest.workspaceState().packs['" + second + "'].content).includes('abc')", true));

  // At 900×600 every rail item can be reached by scrolling the rail; the window itself never scrolls.
  ASSERT_TRUE(resize_window(app.display(), "Halm", 900, 600));
  ASSERT_TRUE(s.wait_for("return window.innerHeight <= 620", true));
  EXPECT_TRUE(s.script("const r = document.querySelector('nav.apps-rail'); return r.scrollHeight > r.clientHeight").get<bool>());
  s.script("document.querySelector('.rail-item[aria-label=Settings]').scrollIntoView(); window.scrollTo(0, 400); document.scrollingElement.scrollTop = 400;");
  EXPECT_TRUE(s.script("const b = document.querySelector('.rail-item[aria-label=Settings]').getBoundingClientRect(); return b.bottom <= window.innerHeight && b.top >= 0").get<bool>());
  EXPECT_EQ(s.script("return document.scrollingElement.scrollTop").get<int>(), 0);
  EXPECT_EQ(s.script("return Math.round(document.querySelector('.topbar').getBoundingClientRect().top)").get<int>(), 0);
  app.keep_screenshot("pageshell-900x600");

  // Page lines land at their own level: the build line is an error line, the script beat information.
  EXPECT_TRUE(app.wait_log("[halm:error] [halm:build] sha="));
  EXPECT_TRUE(app.wait_log("[halm:info] [halm:jsbeat] alive "));
  const std::string log = read_file(app.host_log());
  EXPECT_EQ(log.find("[halm:error] [halm:jsbeat]"), std::string::npos);
  EXPECT_EQ(log.find("[halm:error] [save] saveDoc FIRED"), std::string::npos);
}
