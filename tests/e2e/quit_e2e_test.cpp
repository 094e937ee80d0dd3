// Quitting right after typing keeps what was typed: Ctrl+Q and closing the
// main window both wait for the page to flush its edits before the program
// ends, and the next start on the same profile shows the text. A note is
// kept in the notes store, apart from the workspace, behind its editor's own
// quiet timer: it is typed and quit on its own.
#include <gtest/gtest.h>

#include <fstream>

#include "support/webdriver.h"
#include "xkeys.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

// Ended, or left for its parent to reap.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool wait_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (process_gone(pid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool notes_ready(Session& s) {
  return s.wait_test_bridge() && s.wait_for("return !!(window.__halmTest.notesState && window.__halmTest.notesState().hydrated)", true);
}

struct QuitWay {
  const char* name;
  std::vector<std::string> modifiers;
  const char* key;
  const char* logged;  // the request as the host log names it
};

}  // namespace

TEST(QuitEndToEnd, TextTypedJustBeforeQuittingIsThereAfterARestart) {
  const QuitWay ways[] = {
      {"Ctrl+Q", {"Control_L"}, "q", "[halm:window] Quit: asking the page to flush first"},
      {"closing the main window", {"Control_L"}, "w", "[halm:window] main window closed: asking the page to flush first"},
  };
  // Each way quits right after typing: once into an existing page's body, once
  // into a page made just before (its title and body).
  for (const auto& way : ways) {
    for (const bool fresh_page : {false, true}) {
      SCOPED_TRACE(std::string(way.name) + (fresh_page ? ", a new page" : ", an existing page"));
      AppUnderTest app;
      ASSERT_TRUE(app.x_ok());
      auto s = app.start();
      ASSERT_TRUE(s->ok());
      ASSERT_TRUE(s->wait_test_bridge());
      std::string page = s->open_first_doc();
      ASSERT_FALSE(page.empty());
      const pid_t pid = app.app_pid();
      ASSERT_GT(pid, 0);

      std::string title;
      if (fresh_page) {
        s->script("document.querySelector('.new-page-menu [data-kind=doc]').click()");
        ASSERT_TRUE(s->wait_for("return window.__halmTest.workspaceState().currentPackId !== " + json(page).dump() +
                                    " && !!document.querySelector('input.doc-title')",
                                true));
        page = s->text("return window.__halmTest.workspaceState().currentPackId");
        title = std::string("Made before ") + way.name;
        json title_box = s->find("input.doc-title");
        ASSERT_TRUE(title_box.is_object()) << title_box;
        s->script("const t = document.querySelector('input.doc-title'); t.select();");
        s->send_keys(title_box, title);
      }
      json area = s->find(".ProseMirror.doc-body");
      ASSERT_TRUE(area.is_object()) << area;
      const std::string text = std::string("Typed just before ") + way.name;
      s->send_keys(area, text);
      ASSERT_TRUE(press_chord(app.display(), way.modifiers, way.key));

      ASSERT_TRUE(wait_gone(pid)) << "the program did not end; log:\n" << read_file(app.host_log());
      s->end();
      const std::string log = read_file(app.host_log());
      EXPECT_NE(log.find(way.logged), std::string::npos) << log;
      const auto flushed = log.find("[halm:window] quitting: the page flushed {");
      EXPECT_NE(flushed, std::string::npos) << log;
      const std::string answer = flushed == std::string::npos ? "" : log.substr(flushed, log.find('\n', flushed) - flushed);
      EXPECT_NE(answer.find("\"journal\":\"durable\""), std::string::npos) << answer;
      EXPECT_NE(answer.find("\"save\":\"saved\""), std::string::npos) << answer;

      s = app.start();
      ASSERT_TRUE(s->ok());
      ASSERT_TRUE(s->wait_test_bridge());
      const std::string stored = "return JSON.stringify(window.__halmTest.workspaceState().packs[" + json(page).dump() + "] || null)";
      EXPECT_TRUE(s->wait_for(stored + ".includes(" + json(text).dump() + ")", true))
          << s->text(stored) << "\n" << read_file(app.host_log());
      if (fresh_page) {
        EXPECT_EQ(s->text("return (window.__halmTest.workspaceState().packs[" + json(page).dump() + "] || {}).title"), title)
            << read_file(app.host_log());
      }
    }
  }
}

TEST(QuitEndToEnd, ANoteTypedJustBeforeCtrlQIsThereAfterARestart) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(notes_ready(*s));
  // The workspace opening on its last page would take the screen back from notes.
  ASSERT_TRUE(s->wait_workspace());
  const pid_t pid = app.app_pid();
  ASSERT_GT(pid, 0);
  s->script("window.__halmTest.openSurface('notes')");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-notes-canvas] button[title^=\"New note\"]')", true));
  s->script("document.querySelector('[data-notes-canvas] button[title^=\"New note\"]').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.notes-editor .ProseMirror')", true));
  json area = s->find(".notes-editor .ProseMirror");
  ASSERT_TRUE(area.is_object()) << area;
  const std::string text = "Typed into a note just before Ctrl+Q";
  s->send_keys(area, text);
  ASSERT_TRUE(press_chord(app.display(), {"Control_L"}, "q"));
  ASSERT_TRUE(wait_gone(pid)) << "the program did not end; log:\n" << read_file(app.host_log());
  s->end();
  const std::string log = read_file(app.host_log());
  const auto flushed = log.find("[halm:window] quitting: the page flushed {");
  ASSERT_NE(flushed, std::string::npos) << log;
  EXPECT_NE(log.substr(flushed, log.find('\n', flushed) - flushed).find("\"notes\":\"saved\""), std::string::npos) << log;

  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(notes_ready(*s));
  EXPECT_TRUE(s->wait_for("return window.__halmTest.notesItems().some((n) => (n.body || '').includes(" + json(text).dump() + "))", true))
      << s->script("return window.__halmTest.notesItems().map((n) => n.body)") << "\n" << read_file(app.host_log());
}
