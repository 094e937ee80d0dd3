// Typing into the middle of a long document with real keys survives a
// SIGKILL: the crash journal writes the long page whole once and each
// keystroke after it as a small edit of it, and the restart brings back
// every character, in its paragraph, with every other paragraph as it was:
// killed the moment the last key shows, and killed while typing that went on
// after a save.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "e2e/xkeys.h"
#include "support/process.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

constexpr int kParagraphs = 1500;
constexpr int kMiddle = kParagraphs / 2;

std::string paragraph(int i) { return std::to_string(i) + ". The line of markers along the ridge had to be checked against the map again."; }

json long_doc() {
  json blocks = json::array();
  for (int i = 0; i < kParagraphs; ++i) blocks.push_back({{"type", "paragraph"}, {"content", {{{"type", "text"}, {"text", paragraph(i)}}}}});
  return {{"type", "doc"}, {"content", blocks}};
}

// The texts of the page's paragraphs as the store holds them.
std::string texts_of(const std::string& page) {
  return "const p = window.__halmTest.workspaceState().packs[" + json(page).dump() +
         "]; return p && p.content && p.content.content ? p.content.content.map((b) => (b.content || []).map((t) => t.text || '').join('')) : null;";
}

// Puts the caret at the end of the middle paragraph.
const char* kCaret =
    "const body = document.querySelector('.ProseMirror.doc-body'); const p = body.querySelectorAll('p')[arguments[0]];"
    "body.focus(); const r = document.createRange(); r.selectNodeContents(p); r.collapse(false);"
    "const s = window.getSelection(); s.removeAllRanges(); s.addRange(r); p.scrollIntoView({block: 'center'}); return true;";

bool journal_holds_a_delta(const fs::path& root) {
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
    if (!e.is_regular_file() || e.path().string().find("journal") == std::string::npos) continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    if (text.str().find("\"delta\":") != std::string::npos) return true;
  }
  return false;
}

// The parameter: whether a save lands after the first half is typed, the second half typed after it.
class LongDocTypingKill : public ::testing::TestWithParam<bool> {};

TEST_P(LongDocTypingKill, EveryKeyComesBackInItsParagraph) {
  const bool save_between = GetParam();
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  const std::string page = s->open_first_doc();
  json w = hook(*s, "docWriteInRun", {page, long_doc()});
  ASSERT_EQ(w["ok"]["landed"], true) << w.dump().substr(0, 400);
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.ProseMirror.doc-body p').length", kParagraphs, 300));
  ASSERT_TRUE(s->wait_for("return window.__halmTest.workspaceState().dirty", false, 300));

  ASSERT_EQ(s->script(kCaret, {kMiddle}), true);
  const std::string title = topmost_title(app.display());
  const std::string first = " typed first";
  const std::string second = " then more";
  const std::string typed = save_between ? first + second : first;
  ASSERT_TRUE(type_in_window(app.display(), title, first)) << title;
  if (save_between) {
    ASSERT_TRUE(s->wait_for("return window.__halmTest.workspaceState().dirty", false, 300));
    ASSERT_TRUE(type_in_window(app.display(), title, second)) << title;
  }
  const std::string want = paragraph(kMiddle) + typed;
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.ProseMirror.doc-body p')[" + std::to_string(kMiddle) + "].textContent", want, 100));
  const pid_t pid = app.app_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  s->end();
  // The keystrokes went to the journal as edits of the page, not as the page again.
  EXPECT_TRUE(journal_holds_a_delta(app.data_dir()));

  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  EXPECT_TRUE(s->wait_for("const t = (() => {" + texts_of(page) + "})(); return t ? t[" + std::to_string(kMiddle) + "] : null", want, 100))
      << s->script(texts_of(page)).dump().substr(0, 300);
  const json texts = s->script(texts_of(page));
  ASSERT_TRUE(texts.is_array()) << texts;
  ASSERT_EQ(texts.size(), static_cast<size_t>(kParagraphs));
  for (int i = 0; i < kParagraphs; ++i) ASSERT_EQ(texts[i], i == kMiddle ? want : paragraph(i)) << "paragraph " << i;
  const json items = s->script("return window.__halmTest.workspaceState().items");
  for (const auto& id : items) {
    const std::string t = s->text("return window.__halmTest.workspaceState().packs[" + id.dump() + "].title");
    EXPECT_EQ(t.find("(recovered)"), std::string::npos) << t;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, LongDocTypingKill, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return std::string(i.param ? "AfterASaveAndMoreTyping" : "AtTheLastKey"); });

}  // namespace
