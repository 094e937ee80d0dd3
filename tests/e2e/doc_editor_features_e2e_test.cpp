// The document editor as a person uses it in the real program, with real keys:
// bold, Tab indentation stored in the packs store, find and replace, slash
// commands, a picture pasted from the X clipboard, page setup and running
// bands on every page, a comment added and resolved, the page's picture for
// the agent, and Ctrl+K shared with the shell's palette.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/webdriver.h"
#include "xkeys.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

// Puts the DOM selection inside the editor's nth text block, from character a to b
// (counted across its formatted runs), and lets the editor read it.
void select_in_block(Session& s, int block, int a, int b) {
  s.script(
      "const body = document.querySelector('.ProseMirror.doc-body'); body.focus();"
      "const el = body.querySelectorAll('p, h1, h2, h3')[arguments[0]];"
      "const at = (n) => { const w = document.createTreeWalker(el, NodeFilter.SHOW_TEXT); let t, last = null;"
      "  while ((t = w.nextNode())) { last = t; if (n <= t.length) return [t, n]; n -= t.length; }"
      "  return last ? [last, last.length] : [el, 0]; };"
      "const [sn, so] = at(arguments[1]); const [en, eo] = at(arguments[2]);"
      "const r = document.createRange(); r.setStart(sn, so); r.setEnd(en, eo);"
      "const sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(r);",
      {block, a, b});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
}

// Types into a field after emptying what it holds (the find field is prefilled from the selection).
void type_fresh(Session& s, const std::string& display, const std::string& css, const std::string& text) {
  s.script("document.querySelector(arguments[0]).focus();", {css});
  press_chord(display, {"Control_L"}, "a");
  press_chord(display, {}, "BackSpace");
  s.send_keys(s.find(css), text);
}

void click_button(Session& s, const std::string& label) {
  s.script("const b = [...document.querySelectorAll('button')].find((x) => x.getAttribute('aria-label') === arguments[0] || x.textContent.trim() === arguments[0]); if (b) b.click();", {label});
}

const std::string kBody = "document.querySelector('.ProseMirror.doc-body')";

}  // namespace

TEST(DocEditorFeaturesEndToEnd, WriteFormatFindCommentPaginate) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_test_bridge());
  const std::string page = s->open_first_doc();
  const fs::path db = app.data_dir() / "packs.sqlite3";
  const std::string row = "SELECT content FROM packs WHERE pack_id='" + page + "' AND deleted=0";
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.doc-bar')", true));

  // Typing, then Ctrl+B over the first word.
  json area = s->find(".ProseMirror.doc-body");
  ASSERT_TRUE(area.is_object()) << area;
  s->send_keys(area, "Word one and word two");
  ASSERT_TRUE(wait_sql(db, row, "Word one and word two"));
  select_in_block(*s, 0, 0, 4);
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "b"));
  EXPECT_TRUE(s->wait_for("return !!" + kBody + ".querySelector('strong')", true));
  EXPECT_TRUE(wait_sql(db, row, "\"bold\"")) << sqlite_cli(db, row);

  // Tab at the start indents by 600 twips; Tab in the middle types a tab.
  select_in_block(*s, 0, 0, 0);
  ASSERT_TRUE(press_chord(app.display(), {}, "Tab"));
  EXPECT_TRUE(wait_sql(db, row, "\"ind\":{\"left\":600}")) << sqlite_cli(db, row);
  select_in_block(*s, 0, 8, 8);
  ASSERT_TRUE(press_chord(app.display(), {}, "Tab"));
  EXPECT_TRUE(wait_sql(db, row, "one\\t")) << sqlite_cli(db, row);

  // Ctrl+F finds "Word" and "word"; Ctrl+Alt+F adds the replace row and "All" replaces both.
  select_in_block(*s, 0, 0, 0);
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "f"));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.doc-find input[aria-label=Find]')", true));
  type_fresh(*s, app.display(), ".doc-find input[aria-label=Find]", "word");
  EXPECT_TRUE(s->wait_for("return document.querySelector('.doc-find-count').textContent", "1 of 2"));
  EXPECT_TRUE(s->wait_for("return document.querySelectorAll('.halm-find-match').length", 2));

  // Header, footer and A4 landscape through the dialogs; the page lines move and every page has its footer.
  std::string md;
  for (int i = 0; i < 60; ++i) md += "Paragraph " + std::to_string(i) + " of a long page that runs over several pages of text.\n\n";
  ASSERT_EQ(hook(*s, "docInsertMarkdown", {page, md})["ok"]["landed"], true);
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.doc-page-break-line').length > 0", true));
  const double before = s->script("return document.querySelector('.doc-page-break-line').offsetTop").get<double>();
  click_button(*s, "Page setup");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.doc-modal')", true));
  click_button(*s, "A4");
  click_button(*s, "Landscape");
  click_button(*s, "Apply");
  EXPECT_TRUE(s->wait_for("return document.querySelector('.doc-page-break-line').offsetTop < " + std::to_string(before * 0.8), true));
  EXPECT_TRUE(wait_sql(db, "SELECT * FROM packs WHERE pack_id='" + page + "'", "16838")) << sqlite_cli(db, "SELECT * FROM packs WHERE pack_id='" + page + "'");
  click_button(*s, "Header & footer");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.doc-modal')", true));
  s->send_keys(s->find(".doc-modal input[placeholder='e.g. Q3 Plan — Internal']"), "Field report");
  s->send_keys(s->find(".doc-modal input[placeholder='e.g. Page {page} of {pages}']"), "Page {page} of {pages}");
  click_button(*s, "Apply");
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.doc-band-footer').length > 1", true));
  EXPECT_TRUE(s->wait_for(
      "const f = [...document.querySelectorAll('.doc-band-footer')]; const n = f.length;"
      "return f.every((b, i) => b.textContent === `Page ${i + 1} of ${n}`) && document.querySelectorAll('.doc-page-break-line').length === n - 1",
      true));

  // A comment on "one": painted, listed, then resolved.
  select_in_block(*s, 0, 5, 8);
  click_button(*s, "Add comment");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.doc-comment-pop textarea')", true));
  s->send_keys(s->find(".doc-comment-pop textarea"), "Is one enough?");
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "Return"));
  EXPECT_TRUE(s->wait_for("return document.querySelectorAll('.halm-comment-highlight').length", 1));

  // For the screenshot: a second comment just above the first page line, the find bar open, the line in view.
  select_in_block(*s, 15, 0, 11);
  click_button(*s, "Add comment");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.doc-comment-pop textarea')", true));
  s->send_keys(s->find(".doc-comment-pop textarea"), "Split this section here?");
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "Return"));
  EXPECT_TRUE(s->wait_for("return document.querySelectorAll('.halm-comment-highlight').length", 2));
  select_in_block(*s, 0, 0, 0);
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "f"));
  type_fresh(*s, app.display(), ".doc-find input[aria-label=Find]", "page");
  s->script("document.querySelector('.doc-page-break-line').scrollIntoView({ block: 'center' });");
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  app.keep_screenshot("doc-editor-paginated-find-comment");

  // "All" replaces every match in one step.
  select_in_block(*s, 0, 0, 0);
  ASSERT_TRUE(press_chord(app.display(), {"Control_L", "Alt_L"}, "f"));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.doc-find input[aria-label=\"Replace with\"]')", true));
  type_fresh(*s, app.display(), ".doc-find input[aria-label=Find]", "word");
  s->send_keys(s->find(".doc-find input[aria-label=\"Replace with\"]"), "term");
  ASSERT_TRUE(s->wait_for("return document.querySelector('.doc-find-count').textContent", "1 of 2"));
  click_button(*s, "All");
  EXPECT_TRUE(wait_sql(db, row, "and term two")) << sqlite_cli(db, row);
  click_button(*s, "Close");

  click_button(*s, "Comments (2)");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.doc-comment-card')", true));
  s->script("[...document.querySelectorAll('.doc-comment-card button')].find((b) => b.textContent === 'Resolve').click()");
  EXPECT_TRUE(s->wait_for("return document.querySelectorAll('.halm-comment-highlight').length", 1));
  EXPECT_TRUE(s->wait_for("return document.body.textContent.includes('1 resolved')", true));

  // The page's picture for the agent.
  json png = hook(*s, "docHandleCall", {page, "getDocPng"});
  ASSERT_TRUE(png["ok"].is_object()) << png.dump().substr(0, 300);
  EXPECT_EQ(png["ok"]["pngBase64"].get<std::string>().rfind("iVBORw0KGgo", 0), 0u);

  // Ctrl+K: the rewrite over a selection, the palette without one.
  select_in_block(*s, 0, 0, 4);
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "k"));
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('.doc-rewrite') && !document.querySelector('.palette')", true));
  ASSERT_TRUE(press_chord(app.display(), {}, "Escape"));
  ASSERT_TRUE(s->wait_for("return !document.querySelector('.doc-rewrite')", true));
  select_in_block(*s, 0, 2, 2);
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "k"));
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('.palette') && !document.querySelector('.doc-rewrite')", true));
  ASSERT_TRUE(press_chord(app.display(), {}, "Escape"));
}

TEST(DocEditorFeaturesEndToEnd, SlashCommandsAndAPastedPicture) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_test_bridge());
  const std::string page = s->open_first_doc();
  const fs::path db = app.data_dir() / "packs.sqlite3";
  const std::string row = "SELECT content FROM packs WHERE pack_id='" + page + "' AND deleted=0";
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.doc-bar')", true));
  json area = s->find(".ProseMirror.doc-body");
  s->send_keys(area, "Heading text");

  struct Case { std::string typed; std::string shows; };
  const Case cases[] = {
      {"/table", "return !!document.querySelector('.ProseMirror table')"},
      {"/code", "return !!document.querySelector('.ProseMirror pre')"},
      {"/todo", "return !!document.querySelector('.ProseMirror ul[data-type=taskList]')"},
      {"/equation", "return !!document.querySelector('.ProseMirror .katex-display') || document.querySelector('.ProseMirror').textContent.includes('\\\\int_0')"},
      {"/columns", "return !!document.querySelector('.ProseMirror .column-layout')"},
  };
  int step = 0;
  for (const auto& c : cases) {
    // Each command starts on a fresh paragraph after a line added at the end of the page.
    const std::string mark = "Step " + std::to_string(++step);
    ASSERT_EQ(hook(*s, "docInsertMarkdown", {page, mark})["ok"]["landed"], true);
    ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('.ProseMirror p')].some((p) => p.textContent === '" + mark + "')", true));
    s->script(
        "const p = [...document.querySelectorAll('.ProseMirror p')].find((x) => x.textContent === arguments[0]);"
        "document.querySelector('.ProseMirror.doc-body').focus(); const r = document.createRange(); r.selectNodeContents(p); r.collapse(false);"
        "const sel = window.getSelection(); sel.removeAllRanges(); sel.addRange(r);",
        {mark});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(press_chord(app.display(), {}, "Return"));
    s->send_keys(s->find(".ProseMirror.doc-body"), c.typed);
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('.doc-slash')", true)) << c.typed;
    ASSERT_TRUE(press_chord(app.display(), {}, "Return"));
    EXPECT_TRUE(s->wait_for(c.shows, true)) << c.typed;
    EXPECT_TRUE(s->wait_for("return " + kBody + ".textContent.includes('" + c.typed + "')", false)) << c.typed;
  }

  // A pasted picture (the first clipboard item of an image type) replaces the selection
  // and is stored as a media reference. The web view hands a Ctrl+V paste event no
  // data from another program's X clipboard (its items arrive empty), so the paste
  // event here carries a PNG drawn in the page.
  s->script(kBody + ".focus();");
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "End"));
  s->async_script(
      "const done = arguments[arguments.length - 1]; const c = document.createElement('canvas'); c.width = 96; c.height = 96;"
      "const g = c.getContext('2d'); const px = g.createImageData(96, 96); for (let i = 0; i < px.data.length; i++) px.data[i] = i % 4 === 3 ? 255 : (i * 7919) % 251; g.putImageData(px, 0, 0);"
      "c.toBlob((b) => { const dt = new DataTransfer(); dt.items.add(new File([b], 'shot.png', { type: 'image/png' }));"
      "  document.querySelector('.ProseMirror.doc-body').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true })); done(true); }, 'image/png');");
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('.ProseMirror img[src^=\"data:image/png\"]')", true));
  EXPECT_TRUE(wait_sql(db, row, "halm-media:")) << sqlite_cli(db, row).substr(0, 400);
}
