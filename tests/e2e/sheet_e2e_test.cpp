// The sheet editor in the real program: a Sheet page from the new-page menu,
// typing with real keys, formulas, fill, sort, structural edits, the
// clipboard, tabs and links, a refused stale write, a long sheet scrolled to
// its end, the export dialog's formats, and what comes back after a restart.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/xkeys.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

// Reads what the grid has drawn, not what the workbook stores. A ref with no element in the DOM
// gives "", the same as an empty cell, so "" doesn't prove that the stored cell is empty. For A4
// below this gives "6", where raw gives "=SUM(A1:A3)".
std::string cell_text(Session& s, const std::string& ref) {
  return s.text("const c = document.querySelector('.sheet-grid .cell[data-ref=\"" + ref + "\"]'); return c ? c.textContent : '';");
}
// Takes the cell map from the page's state, keyed by refs such as "A4", for the sheet that
// content.active points at. The result therefore follows the tab: the same call means Sheet1 early
// in the test and would mean another sheet after a switch.
json cells(Session& s) {
  return s.script(
      "const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].content.sheets[p.packs[p.currentPackId].content.active].cells;");
}
// The stored source of a cell: its formula if it has one, otherwise its value. A ref missing from
// the map gives "". A value that isn't a JSON string makes get throw, which fails the test.
std::string raw(Session& s, const std::string& ref) {
  json c = cells(s);
  if (!c.contains(ref)) return "";
  return c[ref].contains("formula") ? c[ref]["formula"].get<std::string>() : c[ref]["value"].get<std::string>();
}
// Sends a real key press to the app's display, so it lands on whatever holds the focus there.
// Callers have to focus the grid first.
bool key(AppUnderTest& app, const std::string& k, std::vector<std::string> mods = {}) { return press_chord(app.display(), mods, k); }
// Spells text as one key press per character, by key name. The shifted characters assume a US
// layout, where "(" is Shift+9 and ":" is Shift+semicolon. Text with other punctuation needs a
// branch of its own here, because an unlisted character is passed on as it stands. Failed presses
// aren't reported; the checks on the cells afterwards show them.
void type(AppUnderTest& app, const std::string& text) {
  for (char ch : text) {
    std::string k(1, ch);
    // An unshifted key that needs its name: k is replaced and the press happens at the end of the
    // loop. The shifted branches press their chord themselves and continue, or the character would
    // be typed twice.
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
    // A capital is the lower-case key with Shift held: 'S' is 83, and 83 - 65 + 97 = 115, which is
    // 's'.
    if (ch >= 'A' && ch <= 'Z') {
      key(app, std::string(1, static_cast<char>(ch - 'A' + 'a')), {"Shift_L"});
      continue;
    }
    key(app, k);
  }
}
// Also takes a range such as "C1:C2". The selection is set through an action and doesn't rely on a
// click, so the focus is moved to the grid separately; the key presses that follow need it there.
void select_cell(Session& s, const std::string& ref) {
  s.script("window.__halmTest.dispatchDomAction('halm:sheet-op', {op: 'select-range', range: '" + ref + "'});");
  s.script("document.querySelector('.sheet-grid').focus()");
}

}  // namespace

// One long session in which later steps build on earlier ones, so their order matters. Sheets are
// added in turn as index 0 Sheet1, 1 Sheet2, 2 Long and 3 Look, and the checks after the restart
// count on these four. ASSERT marks steps that the following ones can't do without.
TEST(SheetEndToEnd, EditFormulasFillSortClipboardTabsAndRestart) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  // A reference into what sp owns, so s may not be used after sp.reset() near the end.
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  // The rail needs a page of the workspace showing.
  s.open_first_doc();

  // A Sheet from the new-page menu.
  s.script("document.querySelector('.page-rail .new-page').click()");
  s.script("document.querySelector('.new-page-menu [data-kind=sheet]').click()");
  // The grid appears some time after the click, so the test polls for it before focusing it and
  // typing.
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.sheet-grid')", true));
  EXPECT_EQ(s.text("const p = window.__halmTest.workspaceState(); return p.packs[p.currentPackId].title"), "Spreadsheet");
  s.script("document.querySelector('.sheet-grid').focus()");

  // Numbers with Enter, a sum, Tab and Shift+Enter.
  for (const char* v : {"1", "2", "3", "=SUM(A1:A3)"}) {
    type(app, v);
    // Enter commits and moves down one row, which puts 1, 2 and 3 in A1 to A3 and the sum in A4.
    key(app, "Return");
  }
  // 1 + 2 + 3 = 6. Once the result is drawn the formula has been stored, so the raw read below
  // needs no wait of its own.
  ASSERT_TRUE(s.wait_for("const c = document.querySelector('.sheet-grid .cell[data-ref=\"A4\"]'); return c ? c.textContent : ''", "6")) << cells(s).dump();
  EXPECT_EQ(raw(s, "A4"), "=SUM(A1:A3)");
  // Focus is on A5 now; Tab moves right, Enter returns to the entry column.
  type(app, "x");
  // Commits "x" in A5 and moves to B5. The Enter after "y" goes to A6, not B6, because the run of
  // entries began in column A.
  key(app, "Tab");
  type(app, "y");
  key(app, "Return");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.formula-bar .ref').textContent", "A6"));
  EXPECT_EQ(raw(s, "A5"), "x");
  EXPECT_EQ(raw(s, "B5"), "y");
  type(app, "z");
  // Shift+Enter commits "z" in A6 and moves up, so the formula bar shows A5.
  key(app, "Return", {"Shift_L"});
  EXPECT_TRUE(s.wait_for("return document.querySelector('.formula-bar .ref').textContent", "A5"));
  EXPECT_EQ(raw(s, "A6"), "z");

  // The fill handle: C1:C2 holding 2 and 4, dragged down two rows, continues 6, 8.
  hook(s, "dispatchDomAction", {"halm:sheet-write", {{"start", "C1"}, {"data", {{"2"}, {"4"}}}}});
  // Both cells have to be selected: the fill takes its step from them, 4 - 2 = 2, and goes on with
  // 6 and 8.
  select_cell(s, "C1:C2");
  // The handle is dragged from where it is drawn: at C2's lower right once the selection is painted.
  ASSERT_TRUE(s.wait_for(
      "const h = document.querySelector('.fill-handle'), c = document.querySelector('.sheet-grid .cell[data-ref=\"C2\"]');"
      "if (!h || !c || c.textContent !== '4') return false; const a = h.getBoundingClientRect(), b = c.getBoundingClientRect();"
      "return Math.abs(a.x + a.width / 2 - b.right) < 8 && Math.abs(a.y + a.height / 2 - b.bottom) < 8",
      true));
  // Measured after the wait above, when the handle has settled at C2's corner. The four numbers
  // are the centre of the handle (x, y) and then the centre of C4 (x, y), in viewport coordinates.
  const json box = s.script(
      "const h = document.querySelector('.fill-handle').getBoundingClientRect(); const c = document.querySelector('.sheet-grid .cell[data-ref=\"C4\"]').getBoundingClientRect();"
      "return [h.x + h.width / 2, h.y + h.height / 2, c.x + c.width / 2, c.y + c.height / 2];");
  // WebDriver pointer moves are relative to the viewport by default, which matches
  // getBoundingClientRect. The casts drop less than a pixel. The second move lasts 200 ms, so the
  // button is held while the pointer travels from the handle to C4.
  s.actions(json::array({{{"type", "pointer"},
                          {"id", "mouse"},
                          {"parameters", {{"pointerType", "mouse"}}},
                          {"actions",
                           {{{"type", "pointerMove"}, {"x", static_cast<int>(box[0].get<double>())}, {"y", static_cast<int>(box[1].get<double>())}},
                            {{"type", "pointerDown"}, {"button", 0}},
                            {{"type", "pointerMove"}, {"x", static_cast<int>(box[2].get<double>())}, {"y", static_cast<int>(box[3].get<double>())}, {"duration", 200}},
                            {{"type", "pointerUp"}, {"button", 0}}}}}}));
  // C4 is the far end of the drag, so its 8 shows that the fill has finished and C3 can be read
  // straight away.
  EXPECT_TRUE(s.wait_for("const c = document.querySelector('.sheet-grid .cell[data-ref=\"C4\"]'); return c ? c.textContent : ''", "8"));
  EXPECT_EQ(raw(s, "C3"), "6");
  EXPECT_EQ(cell_text(s, "C3"), "6");
  app.keep_screenshot("sheet-typed");

  // Ctrl+Z through the Edit menu takes the fill back, Shift+Ctrl+Z brings it again.
  ASSERT_TRUE(key(app, "z", {"Control_L"}));
  // The key list is searched as JSON text, so 'C3' is matched as a substring. That works here
  // because the sheet has no ref such as C30. The sheet is addressed by index 0, not through
  // content.active.
  EXPECT_TRUE(s.wait_for("return JSON.stringify(Object.keys(" + std::string("window.__halmTest.workspaceState().packs[window.__halmTest.workspaceState().currentPackId].content.sheets[0].cells") + ")).includes('C3')", false));
  ASSERT_TRUE(key(app, "z", {"Control_L", "Shift_L"}));
  EXPECT_TRUE(s.wait_for("return JSON.stringify(Object.keys(" + std::string("window.__halmTest.workspaceState().packs[window.__halmTest.workspaceState().currentPackId].content.sheets[0].cells") + ")).includes('C4')", true));

  // Copy and paste inside the grid: the sum pasted one column right sums column B.
  select_cell(s, "A4");
  ASSERT_TRUE(key(app, "c", {"Control_L"}));
  select_cell(s, "B4");
  ASSERT_TRUE(key(app, "v", {"Control_L"}));
  // B1 to B3 are empty, so the pasted formula is compared and not its result. Relative refs move
  // with the paste: one column right turns A1:A3 into B1:B3. The `|| {}` covers the polls before
  // B4 exists.
  EXPECT_TRUE(s.wait_for("return (window.__halmTest.workspaceState().packs[window.__halmTest.workspaceState().currentPackId].content.sheets[0].cells.B4 || {}).formula || ''", "=SUM(B1:B3)"));

  // Text another program put on the clipboard: the web view hands it neither
  // to a Ctrl+V paste event nor to the clipboard API without a gesture, so the
  // menu's Paste says the read was blocked and pastes nothing (no stale cells).
  auto env = app.env();
  // The doubled backslash leaves \t for the shell's printf, which turns it into a tab, so the
  // clipboard holds two cells' worth of text. xclip goes on serving the selection from the
  // background after the shell has ended.
  Child clip({"sh", "-c", "printf '7\\t8' | xclip -selection clipboard"}, env);
  ASSERT_EQ(clip.wait(std::chrono::seconds(20)).exit_code, 0);
  select_cell(s, "E1");
  // A snapshot of the whole active sheet, so a paste that landed in an unexpected cell would show
  // as well, not just one in E1. It is compared after the notice has appeared, when the menu's
  // Paste has run its course.
  const std::string unpasted = cells(s).dump();
  s.script("document.querySelector('.sheet-grid .cell[data-ref=\"E1\"]').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 400, clientY: 200}))");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.sheet-menu')", true));
  s.script("Array.from(document.querySelectorAll('.sheet-menu button')).find(b => b.textContent === 'Paste').click()");
  EXPECT_TRUE(s.wait_for("return document.body.textContent.includes(\"Couldn't read the clipboard (access blocked)\")", true));
  EXPECT_EQ(cells(s).dump(), unpasted);

  // Insert a row above row 2 from its header's menu: the sum's range grows; delete it again.
  s.script("document.querySelector('.row-header[data-row=\"2\"]').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 60, clientY: 200}))");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.sheet-menu')", true));
  s.script("Array.from(document.querySelectorAll('.sheet-menu button')).find(b => b.textContent === 'Insert row above').click()");
  // The new row 2 pushes the sum from A4 to A5 and falls inside its range, so A1:A3 becomes A1:A4.
  EXPECT_TRUE(s.wait_for("return (window.__halmTest.workspaceState().packs[window.__halmTest.workspaceState().currentPackId].content.sheets[0].cells.A5 || {}).formula || ''", "=SUM(A1:A4)"));
  s.script("document.querySelector('.row-header[data-row=\"2\"]').dispatchEvent(new MouseEvent('contextmenu', {bubbles: true, clientX: 60, clientY: 200}))");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.sheet-menu')", true));
  s.script("Array.from(document.querySelectorAll('.sheet-menu button')).find(b => b.textContent === 'Delete row 2').click()");
  // Deleting the inserted row brings the sum back to A4 with its first range, which leaves the
  // sheet as it was before the insertion.
  EXPECT_TRUE(s.wait_for("return (window.__halmTest.workspaceState().packs[window.__halmTest.workspaceState().currentPackId].content.sheets[0].cells.A4 || {}).formula || ''", "=SUM(A1:A3)"));

  // A stale write sent through a hook is refused and nothing moves.
  const json fence = s.script("return null");
  const std::string before = cells(s).dump();
  // The edits above have moved the page past revision 0, so a write based on 0 is out of date. If
  // it were accepted, A1 would change from 1 to 99.
  const json stale = hook(s, "dispatchDomAction", {"halm:sheet-write", {{"start", "A1"}, {"data", {{"99"}}}, {"baseSeq", 0}}});
  // The hook call itself succeeds, hence the "ok" wrapper; the refusal is the result inside it,
  // with its own kind and message.
  EXPECT_EQ(stale["ok"]["kind"], "error") << stale.dump();
  EXPECT_NE(stale["ok"]["msg"].get<std::string>().find("was rev 0"), std::string::npos) << stale.dump();
  EXPECT_EQ(cells(s).dump(), before);

  // Tabs: a second sheet with a sortable, filterable table, reached by a link from the first.
  hook(s, "dispatchDomAction", {"halm:sheet-op", {{"op", "select-range"}, {"range", "D6"}}});
  s.script("document.querySelector('.add-sheet').click()");
  ASSERT_TRUE(s.wait_for("return document.querySelector('.sheet-tab.on button').textContent", "Sheet2"));
  // Parsed from text because nlohmann::json reads a braced list of pairs that start with a string
  // as an object, and these rows are exactly such pairs. The write goes to the active tab, which
  // is why the test first waits for Sheet2.
  hook(s, "dispatchDomAction", {"halm:sheet-write", {{"start", "A1"}, {"data", json::parse(R"([["Fruit","Count"],["pear","10"],["apple","9"],["Banana",""],["cherry","12"]])")}}});
  s.script("document.querySelector('.col-header[data-col=A] .col-menu-button').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.sheet-col-menu')", true));
  s.script("Array.from(document.querySelectorAll('.sheet-col-menu button')).find(b => b.textContent === 'Sort A → Z').click()");
  // The header stays in row 1 and case is ignored: in byte order "Banana" would come first, as 'B'
  // is 66 and 'a' is 97. Whole rows move, so the counts in B2 to B5 are now 9, empty, 12 and 10.
  EXPECT_TRUE(s.wait_for("return ['A2','A3','A4','A5'].map(r => (document.querySelector('.sheet-grid .cell[data-ref=\"' + r + '\"]') || {}).textContent).join(',')", "apple,Banana,cherry,pear")) << s.text("return ['A2','A3','A4','A5'].map(r => (document.querySelector('.sheet-grid .cell[data-ref=\"' + r + '\"]') || {}).textContent).join(',')");
  EXPECT_EQ(cell_text(s, "A1"), "Fruit");
  s.script("document.querySelector('.col-header[data-col=A] .col-menu-button').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.sheet-col-menu')", true));
  // Clicking the ticked box takes "cherry" out of the values to show. After the sort it is in row
  // 4, so that row's header has to disappear.
  s.script("Array.from(document.querySelectorAll('.sheet-col-menu label')).find(l => l.textContent === 'cherry').querySelector('input').click()");
  s.script("Array.from(document.querySelectorAll('.sheet-col-menu button')).find(b => b.textContent === 'Apply').click()");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.row-header[data-row=\"4\"]')", false));
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.col-header[data-col=A].filtered')", true));

  // A conditional rule paints counts above 9.
  s.script("Array.from(document.querySelectorAll('.sheet-toolbar button')).find(b => b.textContent === 'Conditional formatting').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.cond-dialog')", true));
  EXPECT_NE(s.text("return document.querySelector('.cond-dialog').textContent").find("No rules yet."), std::string::npos);
  // Calls the value setter of the element's prototype, which bypasses a value property defined on
  // the element itself. Setting a value from script fires no event, so one is sent by hand: change
  // for a select, input for the text fields.
  s.script(R"JS(
    const set = (el, v) => { const d = Object.getOwnPropertyDescriptor(el.constructor.prototype, 'value'); d.set.call(el, v); el.dispatchEvent(new Event(el.tagName === 'SELECT' ? 'change' : 'input', {bubbles: true})); };
    set(document.querySelector('.cond-dialog input[aria-label=Range]'), 'B');
    set(document.querySelector('.cond-dialog input[aria-label=Value]'), '9');
    set(document.querySelector('.cond-dialog select[aria-label=Style]'), '3');
  )JS");
  s.script("Array.from(document.querySelectorAll('.cond-dialog button')).find(b => b.textContent === 'Add').click()");
  s.script("Array.from(document.querySelectorAll('.cond-dialog button')).find(b => b.textContent === 'Close').click()");
  // B5 holds pear's 10, which is above 9, and B3 is Banana's empty count, which must stay
  // unpainted. Cherry's 12 in B4 can't serve here, because the filter hides its row.
  EXPECT_TRUE(s.wait_for("return getComputedStyle(document.querySelector('.sheet-grid .cell[data-ref=\"B5\"]')).backgroundColor !== getComputedStyle(document.querySelector('.sheet-grid .cell[data-ref=\"B3\"]')).backgroundColor", true));

  // Back on the first tab, a link to #Sheet2!B3 switches tabs and selects the cell.
  s.script("Array.from(document.querySelectorAll('.sheet-tab button')).find(b => b.textContent === 'Sheet1').click()");
  ASSERT_TRUE(s.wait_for("return document.querySelector('.sheet-tab.on button').textContent", "Sheet1"));
  // The workbook is deep-copied through JSON, changed and committed as a whole, so the live state
  // isn't edited in place. The copy carries content.active with it, so it is taken after Sheet1 is
  // seen to be the current tab.
  s.script(R"JS(
    const st = window.__halmTest.workspaceState();
    const page = st.packs[st.currentPackId];
    const wb = JSON.parse(JSON.stringify(page.content));
    wb.sheets[0].cells.D1 = { value: "go", link: { href: "#Sheet2!B3", tip: "to the counts" } };
    window.__halmTest.commitPack(st.currentPackId, wb, "agent-write");
  )JS");
  // The click below would fail on a null element if D1 weren't drawn yet.
  ASSERT_TRUE(s.wait_for("return (document.querySelector('.sheet-grid .cell[data-ref=\"D1\"]') || {}).textContent || ''", "go"));
  s.script("document.querySelector('.sheet-grid .cell[data-ref=\"D1\"]').click()");
  EXPECT_TRUE(s.wait_for("return document.querySelector('.sheet-tab.on button').textContent", "Sheet2"));
  EXPECT_TRUE(s.wait_for("return document.querySelector('.formula-bar .ref').textContent", "B3"));

  // The export dialog lists the sheet's three formats and the workspace.
  ASSERT_TRUE(key(app, "e", {"Control_L", "Shift_L"}));
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.export-dialog')", true));
  // Compares the formats in the order in which the dialog shows them, so reordering them fails
  // this check too.
  EXPECT_EQ(s.text("return Array.from(document.querySelectorAll('.export-dialog [data-format]')).map(b => b.dataset.format).join(',')"), "csv,xlsx,pdf,workspace");
  ASSERT_TRUE(key(app, "Escape"));
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.export-dialog')", false));
  (void)fence;

  // A 100,000-row sheet with two frozen rows, scrolled to the bottom and back.
  s.script(R"JS(
    const st = window.__halmTest.workspaceState();
    const wb = JSON.parse(JSON.stringify(st.packs[st.currentPackId].content));
    const cells = { A1: { value: "Frozen head" }, A2: { value: "Second head" }, A100000: { value: "last" } };
    wb.sheets.push({ name: "Long", rows: 100000, cols: 8, cells, frozen: { rows: 2, cols: 0 } });
    wb.active = wb.sheets.length - 1;
    window.__halmTest.commitPack(st.currentPackId, wb, "agent-write");
  )JS");
  ASSERT_TRUE(s.wait_for("return document.querySelector('.sheet-tab.on button').textContent", "Long"));
  // The browser clamps scrollTop to its maximum, so scrollHeight is a simple way to reach the end.
  s.script("const el = document.querySelector('.sheet-scroller'); el.scrollTop = el.scrollHeight;");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.row-header[data-row=\"100000\"]')", true));
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.sheet-grid .cell[data-ref=\"A100000\"]') || {}).textContent || ''", "last"));
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.row-header.frozen[data-row=\"1\"]') && !!document.querySelector('.row-header.frozen[data-row=\"2\"]')", true));
  EXPECT_EQ(cell_text(s, "A1"), "Frozen head");
  // Row 50 is neither frozen nor near the bottom, so it must have no element: the grid draws the
  // rows around the view and not all 100,000.
  EXPECT_FALSE(s.script("return !!document.querySelector('.row-header[data-row=\"50\"]')").get<bool>());
  s.script("document.querySelector('.sheet-scroller').scrollTop = 0;");
  // Row 3 is the first one that isn't frozen. Rows 1 and 2 are drawn at the bottom as well, so
  // waiting for them wouldn't show that the scroll had happened.
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.row-header[data-row=\"3\"]')", true));
  EXPECT_FALSE(s.script("return !!document.querySelector('.row-header[data-row=\"100000\"]')").get<bool>());
  EXPECT_EQ(s.script("return window.__halmTest.workspaceState().packs[window.__halmTest.workspaceState().currentPackId].content.sheets[2].rows").get<int>(), 100000);

  // What a user sees: frozen panes, a merge, hidden rows, an error, a total row and a highlight.
  s.script(R"JS(
    const st = window.__halmTest.workspaceState();
    const wb = JSON.parse(JSON.stringify(st.packs[st.currentPackId].content));
    const cells = {
      A1: { value: "Region" }, B1: { value: "Q1" }, C1: { value: "Q2" }, D1: { value: "Notes" },
      A2: { value: "North" }, B2: { value: "120" }, C2: { value: "140" }, D2: { value: "Merged note across two columns" },
      A3: { value: "South" }, B3: { value: "90" }, C3: { value: "=B3/0" },
      A4: { value: "hidden" }, A5: { value: "hidden too" },
      A6: { value: "East" }, B6: { value: "75" }, C6: { value: "80", style: { bold: true, color: "#16a34a" } },
      A7: { value: "Total" }, B7: { value: "", formula: "=SUM(B2:B6)" }, C7: { value: "", formula: "=SUM(C2:C6)" },
    };
    wb.sheets.push({ name: "Look", rows: 60, cols: 10, cells, frozen: { rows: 1, cols: 1 }, merges: [{ r: 1, c: 3, rows: 1, cols: 2 }], hiddenRows: [3, 4] });
    wb.active = wb.sheets.length - 1;
    window.__halmTest.commitPack(st.currentPackId, wb, "agent-write");
  )JS");
  ASSERT_TRUE(s.wait_for("return document.querySelector('.sheet-tab.on button').textContent", "Look"));
  hook(s, "dispatchDomAction", {"halm:sheet-highlight", {{"hits", json::parse(R"([{"ref":"B2","score":1,"why":"largest"}])")}}});
  // hiddenRows counts from 0, so [3, 4] hides rows 4 and 5, and the marker sits on row 6, the next
  // one shown. The merge counts the same way: r 1, c 3 over two columns is D2:E2.
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.row-header[data-row=\"6\"] .hidden-marker')", true));
  EXPECT_EQ(s.text("return document.querySelector('.row-header[data-row=\"6\"] .hidden-marker').getAttribute('title')"), "2 hidden row(s) above");
  // C3 was given "=B3/0" as its value, with no formula field, and still has to be evaluated and
  // marked as an error.
  EXPECT_TRUE(s.script("return document.querySelector('.sheet-grid .cell[data-ref=\"C3\"]').classList.contains('error')").get<bool>());
  EXPECT_TRUE(s.script("return document.querySelector('.sheet-grid .cell[data-ref=\"A7\"]').classList.contains('total')").get<bool>());
  // 120 + 90 + 75 = 285; the hidden rows 4 and 5 have nothing in column B.
  EXPECT_EQ(cell_text(s, "B7"), "285");
  app.keep_screenshot("sheet-look");

  // Theme and width chosen now come back after a restart, with the workbook.
  s.script("document.querySelector('.topbar button[aria-label=Theme]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.theme-picker')", true));
  s.script("Array.from(document.querySelectorAll('.theme-modes button')).find(b => b.textContent === 'Dark').click()");
  s.script("document.querySelector('.theme-list li[data-theme-id=noir]').click()");
  s.script("Array.from(document.querySelectorAll('.width-choice label')).find(l => l.textContent.startsWith('Full width')).querySelector('input').click()");
  // The attribute joins the two choices: theme id noir and mode Dark.
  EXPECT_EQ(s.text("return document.documentElement.dataset.theme"), "noir-dark");
  // Kept so that the test can go to this page after the restart, whichever page the program opens
  // with.
  const std::string page = s.text("return window.__halmTest.workspaceState().currentPackId");
  // Let the autosave land before the restart.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  // The first session is closed and released before the second start, which uses the same app
  // object and so finds the data saved by the first. From the reset on, s refers to nothing and t
  // takes its place.
  s.end();
  sp.reset();
  auto again = app.start();
  Session& t = *again;
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.wait_workspace());
  EXPECT_TRUE(t.wait_for("return document.documentElement.dataset.theme", "noir-dark"));
  EXPECT_EQ(t.text("return document.documentElement.dataset.canvasWidth"), "full");
  hook(t, "navigateTo", {page});
  // Of the four sheets Look alone has 285 in B7, so this also shows that the active tab came back.
  EXPECT_TRUE(t.wait_for("const c = document.querySelector('.sheet-grid .cell[data-ref=\"B7\"]'); return c ? c.textContent : ''", "285"));
  EXPECT_EQ(t.script("return window.__halmTest.workspaceState().packs['" + page + "'].content.sheets.length").get<int>(), 4);
  app.keep_screenshot("sheet-noir-dark-full");
}
