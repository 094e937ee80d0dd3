// Nothing typed is lost when the program is killed: text and titles typed
// through the window into a new page, a renamed page and an existing page
// come back after a SIGKILL at 0.1 s, 0.5 s and 2 s after the last key, each
// page once, under the title it had; and a restart opens on Home with the
// page the user was on kept. One program profile per kill delay, so
// the delays run as separate tests side by side; each kill's restart is the
// start of the next row.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <set>

#include "support/process.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

enum class Kind { Existing, Renamed, Created };

struct Typed {
  std::string id;
  std::string title;
  std::string body;
};

bool ready(Session& s) {
  return s.ok() && s.wait_for("return typeof window.__halmTest", "object") &&
         s.wait_for("return window.__halmTest.workspaceState().loadedDocId !== null && !!window.__halmTest.workspaceState().ws", true);
}

json state(Session& s) { return s.script("return window.__halmTest.workspaceState()"); }

// Polls until the store holds a live row of the page with nothing left to save.
bool wait_saved(Session& s, const fs::path& db, const std::string& page) {
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(db) && sqlite_cli(db, "SELECT count(*) FROM packs WHERE pack_id='" + page + "' AND deleted=0").find('1') == 0 &&
        state(s)["dirty"] == false)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool open_page(Session& s, const std::string& id) {
  hook(s, "navigateTo", {id});
  return s.wait_for("return window.__halmTest.workspaceState().currentPackId === '" + id + "' && !!document.querySelector('textarea.doc-body')", true);
}

std::string body_text(const json& page) {
  std::string out;
  const json& c = page["content"];
  std::function<void(const json&)> walk = [&](const json& n) {
    if (n.is_object()) {
      if (n.contains("text") && n["text"].is_string()) out += n["text"].get<std::string>();
      for (const auto& [k, v] : n.items()) walk(v);
    } else if (n.is_array()) {
      for (const auto& v : n) walk(v);
    }
  };
  walk(c);
  return out;
}

class TypingSurvivesKill : public ::testing::TestWithParam<int> {};

TEST_P(TypingSurvivesKill, EveryCharacterAndTitleComesBackOnce) {
  const int delay_ms = GetParam();
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  const fs::path db = app.data_dir() / "packs.sqlite3";
  auto s = app.start();
  ASSERT_TRUE(ready(*s));

  // The first start saves a new workspace with one document page; a second
  // saved page is made to be renamed later.
  std::string existing = state(*s)["currentPackId"].get<std::string>();
  if (existing == hook(*s, "homeId")["ok"].get<std::string>()) {
    const json first = state(*s);
    for (const auto& id : first["items"])
      if (id != existing) existing = id.get<std::string>();
  }
  ASSERT_TRUE(open_page(*s, existing));
  ASSERT_TRUE(wait_saved(*s, db, existing)) << sqlite_cli(db, "SELECT pack_id, deleted FROM packs");
  s->script("document.querySelector('.new-page-menu [data-kind=doc]').click()");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.workspaceState().items.length", 3));
  const std::string to_rename = state(*s)["items"][2].get<std::string>();
  ASSERT_TRUE(wait_saved(*s, db, to_rename));

  std::map<std::string, Typed> expected;
  const std::string tag = std::to_string(delay_ms);
  for (Kind kind : {Kind::Existing, Kind::Renamed, Kind::Created}) {
    std::string page;
    if (kind == Kind::Created) {
      // The restart before this row opened on Home, which has no page rail: go to a page first.
      ASSERT_TRUE(open_page(*s, existing));
      const json before = state(*s)["items"];
      s->script("document.querySelector('.new-page-menu [data-kind=doc]').click()");
      ASSERT_TRUE(s->wait_for("return window.__halmTest.workspaceState().items.length", static_cast<int>(before.size()) + 1));
      // The new page is the one id not listed before.
      const json after_click = state(*s);
      for (const auto& id : after_click["items"])
        if (std::find(before.begin(), before.end(), id) == before.end()) page = id.get<std::string>();
      ASSERT_TRUE(open_page(*s, page));
    } else {
      page = kind == Kind::Existing ? existing : to_rename;
      ASSERT_TRUE(open_page(*s, page));
    }
    const std::string what = kind == Kind::Existing ? "existing" : kind == Kind::Renamed ? "renamed" : "created";
    if (kind != Kind::Existing) {
      json title = s->find("input.doc-title");
      ASSERT_TRUE(title.is_object()) << title;
      s->send_keys(title, " " + what + " " + tag);
    }
    json area = s->find("textarea.doc-body");
    ASSERT_TRUE(area.is_object()) << area;
    const std::string typed = "Typed into the " + what + " page before a kill at " + tag + " ms.";
    s->send_keys(area, typed);
    const auto last_key = std::chrono::steady_clock::now();
    json now = state(*s);
    Typed t{page, now["packs"][page]["title"].get<std::string>(), body_text(now["packs"][page])};
    ASSERT_NE(t.body.find(typed), std::string::npos) << t.body;
    if (kind != Kind::Existing) {
      EXPECT_NE(t.title.find(what + " " + tag), std::string::npos) << t.title;
    }
    expected[page] = t;
    const size_t pages_before = now["items"].size();

    std::this_thread::sleep_until(last_key + std::chrono::milliseconds(delay_ms));
    const pid_t pid = app.app_pid();
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    s->end();

    s = app.start();
    ASSERT_TRUE(ready(*s)) << what;
    // The replay runs after the mount; wait for the typed page to show what was typed.
    const std::string probe = "const p = window.__halmTest.workspaceState().packs['" + page + "']; return !!p && JSON.stringify(p).includes(" +
                              json(typed).dump() + ")";
    EXPECT_TRUE(s->wait_for(probe, true, 100)) << what << " at " << tag << " ms: " << state(*s)["packs"][page].dump();
    json after = state(*s);
    EXPECT_EQ(after["items"].size(), pages_before) << what << " at " << tag << " ms: " << after["items"].dump();
    std::set<std::string> seen;
    for (const auto& id : after["items"]) {
      EXPECT_TRUE(seen.insert(id.get<std::string>()).second) << "page listed twice: " << id;
      const std::string title = after["packs"][id.get<std::string>()]["title"].get<std::string>();
      EXPECT_EQ(title.find("(recovered)"), std::string::npos) << what << " at " << tag << " ms: " << title;
    }
    for (const auto& [id, want] : expected) {
      ASSERT_TRUE(after["packs"].contains(id)) << what << " at " << tag << " ms: page " << id << " is gone";
      EXPECT_EQ(after["packs"][id]["title"], want.title) << what << " at " << tag << " ms";
      EXPECT_EQ(body_text(after["packs"][id]), want.body) << what << " at " << tag << " ms";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KillDelays, TypingSurvivesKill, ::testing::Values(100, 500, 2000),
                         [](const ::testing::TestParamInfo<int>& i) { return "After" + std::to_string(i.param) + "ms"; });

}  // namespace

// A restart opens the workspace on Home; the page the user was on is there,
// with what was typed, one step away.
TEST(RestartEndToEnd, OpensOnHomeWithTheLastPageKept) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  const fs::path db = app.data_dir() / "packs.sqlite3";
  auto s = app.start();
  ASSERT_TRUE(ready(*s));
  const int had = static_cast<int>(state(*s)["items"].size());
  s->script("document.querySelector('.new-page-menu [data-kind=doc]').click()");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.workspaceState().items.length", had + 1));
  const std::string page = state(*s)["currentPackId"].get<std::string>();
  ASSERT_TRUE(open_page(*s, page));
  json area = s->find("textarea.doc-body");
  ASSERT_TRUE(area.is_object()) << area;
  s->send_keys(area, "Where I left off");
  ASSERT_TRUE(wait_saved(*s, db, page));
  const pid_t pid = app.app_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  s->end();

  s = app.start();
  ASSERT_TRUE(ready(*s));
  EXPECT_EQ(state(*s)["currentPackId"], "p-home");
  ASSERT_TRUE(open_page(*s, page));
  EXPECT_TRUE(s->wait_for("return (document.querySelector('textarea.doc-body') || {}).value", "Where I left off"));
}
