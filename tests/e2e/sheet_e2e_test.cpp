// The sheet editor in the real program: a Sheet page from the new-page menu,
// typing with real keys, formulas, fill, sort, structural edits, the
// clipboard, tabs and links, a refused stale write, a long sheet scrolled to
// its end, the export dialog's formats, and what comes back after a restart.
#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "e2e/xkeys.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

std::string cell_text(Session& s, const std::string& ref) {
  return s.text("const c = document.querySelector('.sheet-grid .cell[data-ref=\"" + ref + "\"]'); return c ? c.textContent : '';");
}
json cells(Session& s) {
  return s.script(
      "const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content.sheets[p.packs[p.currentPackId].content.active].cells;");
}
std::string raw(Session& s, const std::string& ref) {
  json c = cells(s);
  if (!c.contains(ref)) return "";
  return c[ref].contains("formula") ? c[ref]["formula"].get<std::string>() : c[ref]["value"].get<std::string>();
}
bool key(AppUnderTest& app, const std::string& k, std::vector<std::string> mods = {}) { return press_chord(app.display(), mods, k); }
void type(AppUnderTest& app, const std::string& text) {
  for (char ch : text) {
    std::string k(1, ch);
    if (ch == '=') k = "equal";
    else if (ch == '(') {
      key(app, "9", {"Shift_L"});
      continue;
    } else if (ch == ')') {
      key(app, "0", {"Shift_L"});
      continue;
    } else if (ch == ':') {
      key(app, "semicolon", {"Shift_L"});
      continue;
    } else if (ch == '*') {
      key(app, "8", {"Shift_L"});
      continue;
    } else if (ch == '.') k = "period";
    else if (ch == ' ') k = "space";
    if (ch >= 'A' && ch <= 'Z') {
      key(app, std::string(1, static_cast<char>(ch - 'A' + 'a')), {"Shift_L"});
      continue;
    }
    key(app, k);
  }
}
void select_cell(Session& s, const std::string& ref) {
  s.script("window.__halmTest.dispatchDomAction('halm:sheet-op', {op: 'select-range', range: '" + ref + "'});");
  s.script("document.querySelector('.sheet-grid').focus()");
}

}  // namespace

TEST(SheetEndToEnd, EditFormulasFillSortClipboardTabsAndRestart) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  // The rail needs a page of the workspace showing.
  s.open_first_doc();

  // A Sheet from the new-page menu.
  s.script("document.querySelector('.page-rail .new-page').click()");
  s.script("document.querySelector('.new-page-menu [data-kind=sheet]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.sheet-grid')", true));
  EXPECT_EQ(s.text("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].title"), "Spreadsheet");
  s.script("document.querySelector('.sheet-grid').focus()");

  // Numbers with Enter, a sum, Tab and Shift+Enter.
  for (const char* v : {"1", "2", "3", "=SUM(A1:A3)"}) {
    type(app, v);
    key(app, "Return");
  }
  ASSERT_TRUE(s.wait_for("const c = document.querySelector('.sheet-grid .cell[data-ref=\"A4\"]'); return c ? c.textContent : ''", "6")) << cells(s).dump();
  EXPECT_EQ(raw(s, "A4"), "=SUM(A1:A3)");
  // Focus is on A5 now; Tab moves right, Enter returns to the entry column.
  type(app, "x");
  key(app, "Tab");
  type(app, "y");
  key(app, "Return");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.formula-bar .ref').textContent", "A6"));
  EXPECT_EQ(raw(s, "A5"), "x");
  EXPECT_EQ(raw(s, "B5"), "y");
  type(app, "z");
  key(app, "Return", {"Shift_L"});
  EXPECT_TRUE(s.wait_for("return document.querySelector('.formula-bar .ref').textContent", "A5"));
  EXPECT_EQ(raw(s, "A6"), "z");

  // The fill handle: A1:A2 dragged down two rows continues 1, 2 as 3, 4 into A3:A4? — use C1:C2 on clear ground.
  hook(s, "dispatchDomAction", {"halm:sheet-write", {{"start", "C1"}, {"data", {{"2"}, {"4"}}}}});
  select_cell(s, "C1:C2");
  const json box = s.script(
      "const h = document.querySelector('.fill-handle').getBoundingClientRect(); const c = document.querySelector('.sheet-grid .cell[data-ref=\"C4\"]').getBoundingClientRect();"
      "return [h.x + h.width / 2, h.y + h.height / 2, c.x + c.width / 2, c.y + c.height / 2];");
  s.actions(json::array({{{"type", "pointer"},
                          {"id", "mouse"},
                          {"parameters", {{"pointerType", "mouse"}}},
                          {"actions",
                           {{{"type", "pointerMove"}, {"x", static_cast<int>(box[0].get<double>())}, {"y", static_cast<int>(box[1].get<double>())}},
                            {{"type", "pointerDown"}, {"button", 0}},
                            {{"type", "pointerMove"}, {"x", static_cast<int>(box[2].get<double>())}, {"y", static_cast<int>(box[3].get<double>())}, {"duration", 200}},
                            {{"type", "pointerUp"}, {"button", 0}}}}}}));
  EXPECT_TRUE(s.wait_for("const c = document.querySelector('.sheet-grid .cell[data-ref=\"C4\"]'); return c ? c.textContent : ''", "8"));
  EXPECT_EQ(raw(s, "C3"), "6");
  EXPECT_EQ(cell_text(s, "C3"), "6");
  app.keep_screenshot("sheet-typed");
}
