// The calendar in the real program against the Google Calendar and identity
// fakes: connecting Google and syncing every page of events, scheduling typed
// into the prompt bar (the pre-filled card, auto mode's quick add), editing
// and deleting a Google event, the remove tool on the consent card, Offline,
// a restart, and the home cards. Screenshots of the month view and of home
// are kept.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <string>

#include "support/fake_services.h"
#include "support/files.h"
#include "support/program.h"
#include "support/browser_stand_in.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

// Whether a toast on screen starts with `text`.
bool toast_shown(Session& s, const std::string& text) {
  return s.wait_for("return [...document.querySelectorAll('.toast-text')].some((t) => t.textContent.startsWith(" + json(text).dump() + "))", true, 100);
}

void deliver(Session& s, const std::string& event, const json& payload) {
  s.script("window.__halmIpcDeliver.event(arguments[0], arguments[1])", {event, payload});
}

// Types a prompt into the prompt bar and presses Enter, as the user would.
void type_prompt(Session& s, const std::string& prompt) { deliver(s, "test:prompt:type", {{"prompt", prompt}, {"enter", true}}); }

// The bar's own Auto switch, behind "More controls".
void set_auto_mode(Session& s, bool on) {
  if (!s.script("return !!document.querySelector('.prompt-ctl[aria-label^=\"Auto mode\"]')").get<bool>())
    s.script("document.querySelector('.prompt-ctl[aria-label=\"More controls\"]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.prompt-ctl[aria-label^=\"Auto mode\"]')", true));
  const std::string want = on ? "Auto mode on — disable" : "Auto mode off — enable";
  if (s.script("return document.querySelector('.prompt-ctl[aria-label^=\"Auto mode\"]').getAttribute('aria-label')").get<std::string>() != want)
    s.script("document.querySelector('.prompt-ctl[aria-label^=\"Auto mode\"]').click()");
  ASSERT_TRUE(s.wait_for("return document.querySelector('.prompt-ctl[aria-label^=\"Auto mode\"]').getAttribute('aria-label')", want));
}


std::string iso(std::time_t t) {
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// `n` one-hour events, one every three hours from two hours on; the first is "Event 0".
json google_events(int n) {
  const std::time_t now = std::time(nullptr);
  json out = json::array();
  for (int i = 0; i < n; ++i) {
    const std::time_t s = now + 7200 + i * 3 * 3600;
    out.push_back({{"id", "g" + std::to_string(i)},
                   {"summary", "Event " + std::to_string(i)},
                   {"location", i == 0 ? "Room 4" : ""},
                   {"start", {{"dateTime", iso(s)}}},
                   {"end", {{"dateTime", iso(s + 3600)}}}});
  }
  return out;
}

int count(const json& log, const std::string& method) {
  int n = 0;
  for (const auto& r : log)
    if (r["method"] == method) ++n;
  return n;
}

json tool(Session& s, const std::string& name, const json& input) {
  return s.async_script("const done = arguments[arguments.length - 1]; window.__halmTest.calendarTool(arguments[0], arguments[1]).then(done, (e) => done(String(e)))",
                        {name, input});
}

const char* kRemove = "agent_tools_calendar_remove_events_interactive";
const char* kRestore = "agent_tools_calendar_restore_events_interactive";

}  // namespace

TEST(CalendarEndToEnd, SyncsWithGoogleSchedulesEditsDeletesAndKeepsLocalEvents) {
  FakeServices fakes({"--identity", "--identity-email=me@gmail.example", "--gcal"});
  fakes.configure("gcal", json({{"events", google_events(300)}}).dump());
  TempDir scratch("halm-browser");
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  install_browser_stand_in(app, scratch.path());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  const std::string id = fakes.url("identity");
  ASSERT_TRUE(s->wait_for("return typeof (window.__halmTest || {}).connectionsEndpoints", "function"));
  s->script("window.__halmTest.connectionsEndpoints(arguments[0])",
            json::array({{{"googleAuth", id + "/oauth2/authorize"}, {"googleToken", id + "/oauth2/token"}, {"googleUserInfo", id + "/google/userinfo"}, {"googleClientId", "halm-test-client"}}}));
  deliver(*s, "test:ai:endpoints", {{"googleCalendar", fakes.url("gcal") + "/calendar/v3"}});

  // Connect Google: the first pull follows the pages (300 events, 2 requests).
  s->script("document.querySelector('.rail-item[aria-label=Settings]').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.settings-nav')", true));
  s->script("[...document.querySelectorAll('.settings-nav button')].find((b) => b.textContent === 'Accounts & Email').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.google-tile button')", true));
  s->script("document.querySelector('.google-tile button').click()");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.calendarEvents().length", 300, 400)) << toast(*s) << read_file(scratch.path() / "browser.err");
  {
    const json log = fakes.log("gcal");
    ASSERT_EQ(count(log, "GET"), 2) << log.dump();
    EXPECT_NE(log[0]["query"].get<std::string>().find("showDeleted=true"), std::string::npos);
    EXPECT_EQ(log[0]["headers"]["authorization"].get<std::string>().rfind("Bearer plain-at-", 0), 0u);
  }

  // Open the calendar; Sync finds everything already there.
  s->script("document.querySelector('.rail-item[aria-label=Calendar]').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.calendar-canvas .cal-month')", true));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.cal-sync')", true));
  s->script("document.querySelector('.cal-sync').click()");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('[data-sync-message]') || {}).textContent || ''", "Synced — +0 new, 300 updated"));
  EXPECT_EQ(s->script("return window.__halmTest.calendarEvents().length"), 300);
  app.keep_screenshot("calendar-month");

  // "schedule a meeting with sam@example.com tomorrow 3pm" typed into the bar: the pre-filled card; confirming posts with the attendee.
  ASSERT_TRUE(s->wait_for("return document.body.dataset.quorinReady || ''", "true"));
  type_prompt(*s, "schedule a meeting with sam@example.com tomorrow 3pm");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-calendar-card]')", true));
  EXPECT_EQ(s->script("return document.querySelector('[data-calendar-card] [data-field=title]').value"), "Meeting with sam@example.com");
  EXPECT_EQ(s->script("return document.querySelector('[data-calendar-card] [data-field=start]').value"), "15:00");
  app.keep_screenshot("calendar-schedule-card");
  s->script("document.querySelector('[data-calendar-card] [data-confirm]').click()");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.calendarEvents().some((e) => e.title === 'Meeting with sam@example.com' && e.source === 'google')", true))
      << toast(*s);
  {
    const json log = fakes.log("gcal");
    bool posted = false;
    for (const auto& r : log)
      if (r["method"] == "POST" && r["body"].get<std::string>().find("\"email\":\"sam@example.com\"") != std::string::npos) posted = true;
    EXPECT_TRUE(posted) << log.dump();
  }

  // Editing a Google event sends a PATCH; deleting it a DELETE.
  s->script("document.querySelector('.cal-left .cal-event, .cal-chip.google').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.cal-editor')", true));
  s->script("const t = document.querySelector('.cal-editor [data-field=title]');"
            "const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;"
            "set.call(t, t.value + ' (moved)'); t.dispatchEvent(new Event('input', {bubbles: true}));");
  s->script("document.querySelector('.cal-editor .primary').click()");
  for (int i = 0; i < 50 && count(fakes.log("gcal"), "PATCH") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count(fakes.log("gcal"), "PATCH"), 1);
  s->script("document.querySelector('.cal-chip.google, .cal-left .cal-event').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.cal-editor .danger')", true));
  // Delete asks first (answered yes here), then offers Undo.
  s->script("window.__asked = ''; window.confirm = (q) => ((window.__asked = q), true); document.querySelector('.cal-editor .danger').click()");
  EXPECT_EQ(s->script("return window.__asked.startsWith('Delete “') && window.__asked.endsWith('”?')"), true) << s->script("return window.__asked");
  for (int i = 0; i < 50 && count(fakes.log("gcal"), "DELETE") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count(fakes.log("gcal"), "DELETE"), 1);

  // The remove tool asks on the consent card: refused, Google deletes nothing; approved, it deletes; restore pushes again.
  fakes.reset("gcal");
  fakes.configure("gcal", json({{"events", google_events(300)}}).dump());
  auto refused = s->async_script(
      "const done = arguments[arguments.length - 1];"
      "window.__halmTest.calendarTool(arguments[0], {title_contains: 'Event 10'}).then(done, (e) => done(String(e)))",
      {kRemove});
  // "Event 10" and "Event 100".."Event 109": more than one, so the tool asks for confirmation first.
  EXPECT_NE(refused.get<std::string>().find("confirmation_required"), std::string::npos) << refused;
  s->script("window.__calRemove = window.__halmTest.calendarTool(arguments[0], {title_contains: 'Event 10', confirm: true})", {kRemove});
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.consent-card')", true));
  app.keep_screenshot("calendar-remove-consent");
  s->script("[...document.querySelectorAll('.consent-card button')].find((b) => b.textContent === 'Cancel').click()");
  auto answer = s->async_script("const done = arguments[arguments.length - 1]; window.__calRemove.then(done)");
  EXPECT_EQ(count(fakes.log("gcal"), "DELETE"), 0) << answer;
  EXPECT_EQ(s->script("return window.__halmTest.calendarEvents().filter((e) => e.title.startsWith('Event 10')).length"), 11);

  s->script("window.__calRemove = window.__halmTest.calendarTool(arguments[0], {title_contains: 'Event 10', confirm: true})", {kRemove});
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.consent-card')", true));
  s->script("document.querySelector('.consent-card .consent-actions .primary').click()");
  answer = s->async_script("const done = arguments[arguments.length - 1]; window.__calRemove.then(done)");
  EXPECT_NE(answer.get<std::string>().find("\"removed\":11"), std::string::npos) << answer;
  EXPECT_EQ(count(fakes.log("gcal"), "DELETE"), 11);
  answer = tool(*s, kRestore, json::object());
  EXPECT_NE(answer.get<std::string>().find("\"restored\":11"), std::string::npos) << answer;
  for (int i = 0; i < 50 && count(fakes.log("gcal"), "POST") < 11; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count(fakes.log("gcal"), "POST"), 11);

  // Offline: Sync sends nothing and says why.
  fakes.reset("gcal");
  s->script("window.__halmTest.calendarNetworkMode('offline')");
  s->script("document.querySelector('.cal-sync').click()");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('[data-sync-message]') || {}).textContent || ''",
                          "Calendar sync is paused in Offline mode — switch to Online (the mode pill, top-right)."));
  EXPECT_EQ(fakes.log("gcal").size(), 0u);
  s->script("window.__halmTest.calendarNetworkMode('online')");

  // Auto mode, switched on in the bar: "dentist friday 4pm" lands without a card (the week view shows it);
  // scheduling with an attendee still shows the card.
  set_auto_mode(*s, true);
  type_prompt(*s, "dentist friday 4pm");
  EXPECT_TRUE(toast_shown(*s, "Added “dentist” · Friday, ")) << toast(*s);
  EXPECT_TRUE(s->wait_for("return window.__halmTest.calendarEvents().some((e) => e.title === 'dentist')", true));
  EXPECT_FALSE(s->script("return !!document.querySelector('[data-calendar-card]')").get<bool>());
  type_prompt(*s, "week view");
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('.cal-week')", true));
  if (s->script("return new Date().getDay()").get<int>() >= 5)  // friday is next week: step there
    s->script("document.querySelector('.cal-bar [aria-label=Next]').click()");
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('.cal-week .cal-block')].some((c) => c.textContent.includes('dentist'))", true));
  app.keep_screenshot("calendar-week-auto-add");
  type_prompt(*s, "schedule a meeting with sam@example.com friday 5pm");
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('[data-calendar-card]')", true));
  EXPECT_EQ(s->script("return document.querySelector('[data-calendar-card] [data-field=title]').value"), "Meeting with sam@example.com");
  s->script("[...document.querySelectorAll('[data-calendar-card] button')].find((b) => b.textContent === 'Cancel').click()");
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('[data-calendar-card]')", false));
  EXPECT_FALSE(s->script("return window.__halmTest.calendarEvents().some((e) => e.title === 'Meeting with sam@example.com' && new Date(e.start).getHours() === 17)").get<bool>());
  set_auto_mode(*s, false);
  type_prompt(*s, "month view");
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('.cal-month')", true));
  // The page's navigation reaches the calendar: "next" moves a month on, "previous" back.
  for (const char* step : {"next", "previous"}) {
    json nav = hook(*s, "routePrompt", json::array({step, "calendar"}));
    EXPECT_EQ(nav["ok"].value("actionId", ""), "app.nav_step") << nav.dump();
    EXPECT_EQ(nav["ok"]["outcome"].value("kind", ""), "acted") << nav.dump();
  }

  // A quick add shows its review card; the bar names its action, and a "yes" typed there confirms it. Then home: Next and Agenda.
  type_prompt(*s, "checkup in 30 min");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-calendar-card]')", true));
  EXPECT_TRUE(s->wait_for("return document.querySelector(\"textarea[aria-label='AI prompt']\").placeholder", "↵ to add to calendar · esc to close"));
  app.keep_screenshot("calendar-card-awaiting-acceptance");
  type_prompt(*s, "yes");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.calendarEvents().some((e) => e.title === 'checkup')", true));
  s->script("document.querySelector('.rail-item[aria-label=Home]').click()");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('[data-card=next] .home-title') || {}).textContent || ''", "checkup")) << toast(*s);
  // "Agenda today" holds it unless half an hour from now is already tomorrow.
  const bool today = s->script("const e = window.__halmTest.calendarEvents().find((e) => e.title === 'checkup'); return new Date(e.start).toDateString() === new Date().toDateString()").get<bool>();
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('[data-card=agenda] .home-row')].some((r) => r.textContent.includes('checkup'))", today));
  // The Google consent linked Gmail too: the summary card reads that mailbox, which no server answers here.
  EXPECT_TRUE(s->wait_for("return (document.querySelector('[data-card=summary]') || {}).textContent.includes('No mail.')", true))
      << s->text("return (document.querySelector('[data-card=summary]') || {}).textContent");
  app.keep_screenshot("calendar-home");
  s->end();

  // After a restart the events are still there.
  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  EXPECT_TRUE(s->wait_for("return window.__halmTest.calendarEvents().some((e) => e.title === 'checkup')", true));

  // On the month grid's last day (never today), a title too long for its chip ends in "…" already cut to the
  // chip, so nothing overflows it, and keeps the whole title as tooltip and label; a short one shows whole.
  const std::string long_title = "Quarterly planning review with the whole product and design team";
  const double last_day = s->script("const n = new Date(); const first = new Date(n.getFullYear(), n.getMonth(), 1);"
                                    "return new Date(first.getFullYear(), first.getMonth(), 1 - first.getDay() + 41, 12).getTime()")
                              .get<double>();
  deliver(*s, "test:calendar:seed", {{"title", long_title}, {"startMs", last_day}, {"endMs", last_day + 3600000}});
  deliver(*s, "test:calendar:seed", {{"title", "Lunch"}, {"startMs", last_day + 3600000}, {"endMs", last_day + 7200000}});
  s->script("document.querySelector('.rail-item[aria-label=Calendar]').click()");
  const char* last_chips = "return [...document.querySelectorAll('.cal-month .cal-day:last-child .cal-chip')]"
                           ".map((c) => [c.textContent, c.getAttribute('title') || '', c.scrollWidth <= c.clientWidth])";
  ASSERT_TRUE(s->wait_for(std::string(last_chips) + ".some((c) => c[1] !== '')", true)) << s->script(last_chips).dump();
  const json chips = s->script(last_chips);
  ASSERT_EQ(chips.size(), 2u) << chips.dump();
  const std::string cut = chips[0][0].get<std::string>();
  EXPECT_GT(cut.size(), 4u) << chips.dump();
  EXPECT_EQ(cut.substr(cut.size() - 3), "…") << chips.dump();
  EXPECT_EQ(long_title.rfind(cut.substr(0, cut.size() - 3), 0), 0u) << chips.dump();
  EXPECT_EQ(chips[0][1], long_title);
  EXPECT_EQ(chips[0][2], true) << chips.dump();
  EXPECT_EQ(chips[1], json::array({"Lunch", "", true}));
  app.keep_screenshot("calendar-month-long-title");
  s->end();
}

// A first-day user without Google adds tomorrow's dentist: Home points to it as Next, and no card beside
// it says the calendar is not connected. A screenshot of Home is kept.
TEST(CalendarEndToEnd, HomeDoesNotCallACalendarWithEventsNotConnected) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  set_auto_mode(*s, false);
  type_prompt(*s, "dentist tomorrow at 10am");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-calendar-card]')", true));
  type_prompt(*s, "yes");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.calendarEvents().some((e) => e.title === 'dentist')", true));
  s->script("document.querySelector('.rail-item[aria-label=Home]').click()");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('[data-card=next] .home-title') || {}).textContent || ''", "dentist"));
  EXPECT_TRUE(s->wait_for("return (document.querySelector('[data-card=agenda]') || {}).textContent.includes('Nothing scheduled.')", true))
      << s->text("return (document.querySelector('[data-card=agenda]') || {}).textContent");
  EXPECT_FALSE(s->script("return ['next', 'agenda'].some((c) => document.querySelector(`[data-card=${c}]`).textContent.includes('Calendar not connected'))").get<bool>())
      << s->text("return document.querySelector('.home-cards').textContent");
  app.keep_screenshot("home-tomorrow");
}
