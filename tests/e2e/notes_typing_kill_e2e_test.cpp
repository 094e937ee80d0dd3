// Nothing typed into a note is lost when the program is killed: a new note and
// an edit of an existing one, typed through the window and killed 0.2 s after
// the last key (before the notes store is written), come back after the
// restart, each once, and the restart's own typing is stored as usual.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

bool ready(Session& s) {
  return s.ok() && s.wait_workspace() && s.wait_for("return !!(window.__halmTest.notesState && window.__halmTest.notesState().hydrated)", true);
}

void open_notes(Session& s) {
  s.script("document.querySelector('.rail-item[aria-label=Notes]').click()");
  s.wait_for("return !!document.querySelector('[data-notes-canvas]')", true);
}

std::string bodies(Session& s) { return s.script("return window.__halmTest.notesItems().map((n) => n.body || '')").dump(); }

int count_with(Session& s, const std::string& text) {
  return s.script("return window.__halmTest.notesItems().filter((n) => (n.body || '').includes(arguments[0])).length", {text}).get<int>();
}

void kill_after(AppUnderTest& app, std::chrono::steady_clock::time_point last_key, int ms) {
  std::this_thread::sleep_until(last_key + std::chrono::milliseconds(ms));
  const pid_t pid = app.app_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
}

}  // namespace

TEST(NotesTypingEndToEnd, TypingKilledBeforeItsSaveComesBackAfterTheRestart) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(ready(*s));
  open_notes(*s);

  // A new note, killed 0.2 s after its last key.
  s->script("[...document.querySelectorAll('.notes-side button')].find((b) => b.textContent.startsWith('All Notes')).click()");
  s->script("[...document.querySelectorAll('.notes-list-head button')][0].click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.notes-prose')", true));
  const std::string first = "Packing list for Lisbon: passport, charger";
  s->send_keys(s->find(".notes-prose"), first);
  auto last_key = std::chrono::steady_clock::now();
  ASSERT_EQ(s->script("return document.querySelector('.notes-prose').textContent"), first);
  kill_after(app, last_key, 200);
  s->end();

  s = app.start();
  ASSERT_TRUE(ready(*s));
  EXPECT_TRUE(s->wait_for("return window.__halmTest.notesItems().some((n) => (n.body || '') === " + json(first).dump() + ")", true, 100)) << bodies(*s);
  EXPECT_EQ(count_with(*s, "Packing list for Lisbon"), 1) << bodies(*s);

  // More typing into that note, killed 0.2 s after the last key: the note keeps all of it.
  open_notes(*s);
  s->script("[...document.querySelectorAll('.notes-side button')].find((b) => b.textContent.startsWith('All Notes')).click()");
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('[data-notes-rows] *')].some((r) => r.textContent.includes('Packing list for Lisbon'))", true)) << bodies(*s);
  s->script("[...document.querySelectorAll('[data-notes-rows] li button')].find((x) => x.textContent.includes('Packing list for Lisbon')).click()");
  ASSERT_TRUE(s->wait_for("return (document.querySelector('.notes-prose') || {}).textContent || ''", first));
  s->script("const p = document.querySelector('.notes-prose'); p.focus(); const sel = getSelection(); sel.selectAllChildren(p); sel.collapseToEnd();");
  s->send_keys(s->find(".notes-prose"), ", sunglasses");
  last_key = std::chrono::steady_clock::now();
  kill_after(app, last_key, 200);
  s->end();

  s = app.start();
  ASSERT_TRUE(ready(*s));
  const std::string both = first + ", sunglasses";
  EXPECT_TRUE(s->wait_for("return window.__halmTest.notesItems().some((n) => (n.body || '') === " + json(both).dump() + ")", true, 100)) << bodies(*s);
  EXPECT_EQ(count_with(*s, "Packing list for Lisbon"), 1) << bodies(*s);

  // Once stored, the journal puts nothing back twice: killed well after the save, the note is there once.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  kill_after(app, std::chrono::steady_clock::now(), 0);
  s->end();
  s = app.start();
  ASSERT_TRUE(ready(*s));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(count_with(*s, "Packing list for Lisbon"), 1) << bodies(*s);
  EXPECT_EQ(s->script("return window.__halmTest.notesItems().find((n) => (n.body || '').includes('Packing list')).body"), both);
  s->end();
}
