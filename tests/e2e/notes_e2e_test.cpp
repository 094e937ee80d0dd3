// Notes, tasks and reminders in the real program: a reminder typed into the
// prompt bar rings as a toast for a present user and through the desktop's
// notification service for an away one; a note typed while the sqlite3 CLI
// holds the notes store locked stays on screen and lands once the lock ends;
// a pasted image is kept among the note files; the list-delete tool asks on
// the consent card; and everything is still there after a restart. A
// screenshot of the canvas with a note open is kept.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>

#include "support/app_console.h"
#include "support/notification_peer.h"
#include "support/program.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

void deliver(Session& s, const std::string& event, const json& payload) {
  s.script("window.__halmIpcDeliver.event(arguments[0], arguments[1])", {event, payload});
}

void type_prompt(Session& s, const std::string& prompt) { deliver(s, "test:prompt:type", {{"prompt", prompt}, {"enter", true}}); }

json tool(Session& s, const std::string& name, const json& input) {
  auto r = s.async_script("const done = arguments[arguments.length - 1]; window.__halmTest.notesTool(arguments[0], arguments[1]).then(done, (e) => done(String(e)))",
                          {name, input});
  return r;
}

bool wait_ready(Session& s) {
  return s.wait_workspace() && s.wait_for("return document.body.dataset.quorinReady || ''", "true") &&
         s.wait_for("return !!(window.__halmTest.notesState && window.__halmTest.notesState().hydrated)", true);
}

std::string sql(const std::filesystem::path& db, const std::string& q) {
  auto r = run({"sqlite3", db.string(), q}, {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}});
  return r.out;
}

// The router's decisions in the host log, for a failure message.
std::string route_lines(AppUnderTest& app) {
  std::string out;
  std::istringstream in(read_file(app.host_log()));
  for (std::string line; std::getline(in, line);)
    if (line.find("route ") != std::string::npos || line.find("notes") != std::string::npos) out += line + "\n";
  return out;
}

const char* kDeleteList = "agent_tools_notes_delete_list_interactive";
const char* kEdit = "agent_tools_notes_edit_interactive";

}  // namespace

TEST(NotesEndToEnd, RemindsSurvivesALockedStoreKeepsImagesAsksBeforeDeletingAndRestarts) {
  halm::bus_peer::NotificationDesktop bus("halm-notes-bus");
  ASSERT_TRUE(bus.ok());
  auto& desktop = bus.notifications;
  AppUnderTest app({{"DBUS_SESSION_BUS_ADDRESS", bus.bus.address}});
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(wait_ready(*s));
  record_toasts(*s);
  const auto db = app.data_dir() / "notes.sqlite3";

  // A reminder typed into the prompt bar shows under Reminders.
  type_prompt(*s, "remind me to stretch in 1 minute");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.notesItems().some((n) => n.body === 'stretch' && !!n.nextFireAt)", true)) << s->script("return window.__toasts");
  type_prompt(*s, "show my reminders");
  ASSERT_TRUE(s->wait_for("return ((document.querySelector('[data-notes-rows]') || {}).textContent || '').includes('stretch')", true))
      << s->script("return [!!document.querySelector('[data-notes-canvas]'), window.__toasts, (document.querySelector('.notes-list') || {}).textContent]") << route_lines(app);

  // Time phrases land on a five-minute mark, so the alarm is moved to a few seconds from now to be
  // rung here; then a present user sees the toast (the tick runs every second here instead of every 30 s).
  const json stretch_id = s->script("return window.__halmTest.notesItems().find((n) => n.body === 'stretch').id");
  ASSERT_TRUE(stretch_id.is_string()) << stretch_id;
  const std::string stretch = stretch_id.get<std::string>();
  s->script("const at = new Date(Date.now() + 3000).toISOString(); window.__halmTest.notesUpdate(arguments[0], {remindAt: at, nextFireAt: at})", {stretch});
  s->script("window.__halmTest.notesPresence(true)");
  ASSERT_TRUE(s->wait_for("window.__halmTest.notesTick(); return window.__toasts.includes('⏰ stretch')", true, 600)) << s->script("return window.__toasts");
  EXPECT_FALSE(s->script("return !!window.__halmTest.notesItems().find((n) => n.body === 'stretch').nextFireAt").get<bool>());

  // Set again and away: the desktop's notification service gets "Reminder: stretch".
  EXPECT_EQ(s->script("return Notification.permission"), "granted");
  auto edited = tool(*s, kEdit, {{"title", "stretch"}, {"remind", "in 1 minute"}});
  ASSERT_TRUE(edited.is_string()) << edited;
  ASSERT_NE(edited.get<std::string>().find("remind → in 1 minute"), std::string::npos) << edited;
  s->script("const at = new Date(Date.now() + 3000).toISOString(); window.__halmTest.notesUpdate(arguments[0], {remindAt: at, nextFireAt: at})", {stretch});
  s->script("window.__halmTest.notesPresence(false)");
  bool notified = false;
  for (int i = 0; i < 300 && !notified; ++i) {
    s->script("window.__halmTest.notesTick()");
    for (const auto& [summary, body] : desktop.seen())
      if (summary == "Reminder: stretch") notified = true;
    if (!notified) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(notified) << s->script("return [Notification.permission, window.__halmTest.notesItems().find((n) => n.body === 'stretch')]") << desktop.seen().size() << route_lines(app);
  s->script("window.__halmTest.notesPresence(null)");

  // The sqlite3 CLI holds the store while a note is typed: one failure notice, the note stays on screen,
  // then "Notes are saving again." and the row is in the file.
  Child lock({"sh", "-c", "(echo 'BEGIN EXCLUSIVE;'; sleep 25; echo 'COMMIT;') | sqlite3 " + shell_quote(db.string())}, app.env());
  std::this_thread::sleep_for(std::chrono::seconds(1));
  s->script("[...document.querySelectorAll('.notes-side button')].find((b) => b.textContent.startsWith('All Notes')).click()");
  s->script("[...document.querySelectorAll('.notes-list-head button')][0].click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.notes-prose')", true));
  s->send_keys(s->find(".notes-prose"), "Locked out note");
  ASSERT_TRUE(toast_seen(*s, "Notes couldn’t be saved just now — kept in memory and retried automatically.", 600)) << s->script("return window.__toasts");
  EXPECT_EQ(s->script("return document.querySelector('.notes-prose').textContent"), "Locked out note");
  ASSERT_TRUE(toast_seen(*s, "Notes are saving again.", 900)) << s->script("return window.__toasts");
  lock.wait(std::chrono::seconds(60));
  EXPECT_NE(sql(db, "SELECT body FROM notes WHERE body = 'Locked out note';").find("Locked out note"), std::string::npos);
  {
    const json t = s->script("return window.__toasts.filter((t) => t.startsWith('Notes couldn’t be saved'))");
    EXPECT_EQ(t.size(), 1u) << t;
  }

  // A pasted image lands among the note files and shows.
  s->script(
      "const c = document.createElement('canvas'); c.width = 40; c.height = 30;"
      "const g = c.getContext('2d'); g.fillStyle = '#2e86de'; g.fillRect(0, 0, 40, 30);"
      "c.toBlob((b) => { const dt = new DataTransfer(); dt.items.add(new File([b], 'square.png', {type: 'image/png'}));"
      "  document.querySelector('.notes-prose').dispatchEvent(new ClipboardEvent('paste', {clipboardData: dt, bubbles: true, cancelable: true})); }, 'image/png');");
  ASSERT_TRUE(s->wait_for("const i = document.querySelector('.notes-prose img[data-file-id]'); return !!i && i.naturalWidth === 40", true, 600));
  const json file_ref = s->script("return document.querySelector('.notes-prose img[data-file-id]').getAttribute('data-file-id')");
  ASSERT_TRUE(file_ref.is_string()) << file_ref;
  const std::string file_id = file_ref.get<std::string>();
  bool stored = false;
  for (int i = 0; i < 100 && !stored; ++i) {
    for (const auto& e : std::filesystem::recursive_directory_iterator(app.data_dir()))
      if (e.path().string().find("__notes__") != std::string::npos && e.path().filename().string() == file_id + ".png") stored = true;
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(stored);
  ASSERT_TRUE(s->wait_for("return window.__halmTest.notesItems().some((n) => (n.attachments || []).some((a) => a.fileId === " + json(file_id).dump() + "))", true));

  // "delete the recipes list" through the tool: the card refused, then approved; the notes sit in Recently Deleted.
  s->script("window.__halmTest.notesAdd({body: 'pasta', list: 'recipes'}); window.__halmTest.notesAdd({body: 'soup', list: 'recipes'})");
  const json planned = tool(*s, kDeleteList, {{"list", "recipes"}});
  ASSERT_TRUE(planned.is_string()) << planned;
  const json plan = json::parse(planned.get<std::string>());
  ASSERT_EQ(plan["wouldDelete"], 2) << plan;
  const json confirmed = {{"list", "recipes"}, {"confirmed", true}, {"ids", plan["ids"]}};
  s->script("window.__nd = window.__halmTest.notesTool(arguments[0], arguments[1])", {kDeleteList, confirmed});
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.consent-card')", true));
  EXPECT_NE(s->text("return document.querySelector('.consent-card').textContent").find("recipes"), std::string::npos);
  const json cancelled = s->script("[...document.querySelectorAll('.consent-card button')].find((b) => b.textContent === 'Cancel').click()");
  ASSERT_FALSE(cancelled.is_object() && cancelled.contains("error")) << cancelled;
  s->async_script("const done = arguments[arguments.length - 1]; window.__nd.then(done)");
  EXPECT_EQ(s->script("return window.__halmTest.notesItems().filter((n) => n.list === 'recipes' && !n.deletedAt).length"), 2);
  s->script("window.__nd = window.__halmTest.notesTool(arguments[0], arguments[1])", {kDeleteList, confirmed});
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.consent-card')", true));
  s->script("document.querySelector('.consent-card .consent-actions .primary').click()");
  const json answered = s->async_script("const done = arguments[arguments.length - 1]; window.__nd.then(done)");
  ASSERT_TRUE(answered.is_string()) << answered;
  const json done = json::parse(answered.get<std::string>());
  EXPECT_EQ(done["deleted"], 2) << done;
  s->script("[...document.querySelectorAll('.notes-side button')].find((b) => b.textContent.startsWith('Recently Deleted')).click()");
  EXPECT_TRUE(s->wait_for("const t = (document.querySelector('[data-notes-rows]') || {}).textContent || ''; return t.includes('pasta') && t.includes('soup')", true));

  // The same by prompt: the action asks, the user's "yes" trashes them.
  s->script("window.__halmTest.notesAdd({body: 'alpha', list: 'projects'}); window.__halmTest.notesAdd({body: 'beta', list: 'projects'})");
  type_prompt(*s, "clear everything in projects");
  ASSERT_TRUE(toast_seen(*s, "Delete 2 note(s) in “projects”? They go to Recently Deleted and can be restored for 30 days. Say \"yes\" to confirm."))
      << s->script("return window.__toasts") << route_lines(app);
  type_prompt(*s, "yes");
  ASSERT_TRUE(toast_seen(*s, "Moved 2 note(s) in “projects” to Recently Deleted — restorable for 30 days")) << s->script("return window.__toasts") << route_lines(app);
  EXPECT_EQ(s->script("return window.__halmTest.notesItems().filter((n) => n.list === 'projects' && n.deletedAt).length"), 2);

  // A list chosen in the sidebar is the active list after a restart; the notes are all still there.
  s->script("window.__halmTest.notesAdd({body: 'buy stamps', list: 'errands'})");
  ASSERT_TRUE(s->wait_for("return !![...document.querySelectorAll('.notes-side button')].find((b) => b.textContent.startsWith('errands'))", true));
  s->script("[...document.querySelectorAll('.notes-side button')].find((b) => b.textContent.startsWith('errands')).click()");
  s->async_script("const done = arguments[arguments.length - 1]; window.__halmTest.notesFlush().then(() => done(true))");
  ASSERT_TRUE(stop(app, s));
  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(wait_ready(*s));
  EXPECT_EQ(s->script("return window.__halmTest.notesState().activeList"), "errands");
  EXPECT_EQ(s->script("return window.__halmTest.notesItems().filter((n) => ['stretch', 'buy stamps'].includes(n.body) || (n.body || '').startsWith('Locked out note')).length"), 3);
  EXPECT_EQ(s->script("return window.__halmTest.notesItems().filter((n) => n.deletedAt && n.list === 'recipes').length"), 2);

  // The canvas with the note and its image open, for a person to look at.
  s->script("window.__halmTest.notesAdd({body: 'Trip to Lisbon\\nBook the train #travel\\nPack the charger', list: 'errands', pinned: true, done: false})");
  type_prompt(*s, "show my tasks");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-notes-canvas]')", true));
  s->script("[...document.querySelectorAll('.notes-side button')].find((b) => b.textContent.startsWith('All Notes')).click()");
  ASSERT_TRUE(s->wait_for("return !![...document.querySelectorAll('[data-notes-rows] li')].find((li) => li.textContent.includes('Locked out note'))", true));
  s->script("[...document.querySelectorAll('[data-notes-rows] li')].find((li) => li.textContent.includes('Locked out note')).querySelector('button').click()");
  ASSERT_TRUE(s->wait_for("const i = document.querySelector('.notes-prose img[data-file-id]'); return !!i && i.naturalWidth === 40", true, 600));
  app.keep_screenshot("notes-canvas");
  desktop.finish();
}

// A user's checklist: "✎ New" puts the cursor in the note, a reminder is set on it, "☑ Tasks" makes it a
// task that the Tasks section counts and lists under its own words, and a search from Tasks finds a
// note that is not a task. A screenshot of the Tasks view is kept.
TEST(NotesEndToEnd, AChecklistNoteWithAReminderIsATaskAndSearchLooksEverywhere) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(wait_ready(*s));
  s->script("window.__halmTest.notesAdd({body: 'Plumber phone number\\n0123 456'})");
  s->script("window.__halmTest.openSurface('notes')");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-notes-canvas]')", true));

  s->script("[...document.querySelectorAll('.notes-list-head button')].find((b) => b.textContent.includes('New')).click()");
  ASSERT_TRUE(s->wait_for("return !!(document.activeElement && document.activeElement.closest('.notes-prose'))", true, 50))
      << s->script("return document.activeElement && document.activeElement.outerHTML.slice(0, 120)");
  s->send_keys(s->find(".notes-prose"), "call the plumber");
  s->script("[...document.querySelectorAll('.notes-reminder button')].find((b) => b.textContent.includes('Add reminder')).click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.notes-reminder input')", true));
  s->send_keys(s->find(".notes-reminder input"), "tomorrow 9am\xEE\x80\x87");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-reminder]')", true));
  s->script("[...document.querySelectorAll('.notes-toolbar button')].find((b) => b.textContent.includes('Tasks')).click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.notes-prose ul[data-type=\"taskList\"]')", true));

  const std::string tasks_count =
      "const b = [...document.querySelectorAll('.notes-side button')].find((b) => b.textContent.startsWith('Tasks')); return b ? b.querySelector('.count').textContent : ''";
  ASSERT_TRUE(s->wait_for(tasks_count, "1", 100)) << s->script("return window.__halmTest.notesItems()");
  s->script("[...document.querySelectorAll('.notes-side button')].find((b) => b.textContent.startsWith('Tasks')).click()");
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('[data-notes-rows] .notes-row-title')].map((t) => t.textContent).join('|')", "call the plumber", 100))
      << s->script("return (document.querySelector('.notes-list') || {}).textContent");
  EXPECT_TRUE(s->script("return !!document.querySelector('[data-notes-rows] .notes-row-meta') && document.querySelector('[data-notes-rows] .notes-row-meta').textContent.startsWith('Remind ')").get<bool>());
  app.keep_screenshot("notes-tasks");

  s->fill(".notes-list-head input[type=search]", "phone");
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('[data-notes-rows] .notes-row-title')].map((t) => t.textContent).join('|')", "Plumber phone number", 100));
}
