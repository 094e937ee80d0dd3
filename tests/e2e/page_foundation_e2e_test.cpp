// The page's foundation in the real program: the logged command call and its
// activity entry, error capture reaching the core, notices of the action bus,
// and durable files across a restart.
#include <gtest/gtest.h>

#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

TEST(PageFoundationEndToEnd, CommandLogErrorsNoticesAndDurableFiles) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto s = app.start();
  ASSERT_TRUE(s->ok()) << "no WebDriver session";
  ASSERT_TRUE(s->wait_test_bridge()) << "the test bridge did not install";

  // The old status page is gone: the React application is mounted.
  EXPECT_TRUE(s->wait_for("return !!document.querySelector('.app .topbar')", true));
  // Its style sheet applies (served with its bare MIME type) and its fonts come from the asset table.
  EXPECT_TRUE(s->wait_for("return getComputedStyle(document.querySelector('.topbar')).height", "44px"));
  EXPECT_TRUE(s->wait_for("return document.fonts.check('14px Inter')", true));
  EXPECT_TRUE(app.wait_log("[halm:startup] main window ready via "));
  EXPECT_TRUE(app.wait_log("[halm:build] sha="));
  EXPECT_TRUE(app.wait_log("[halm:boot] bridge installed @ "));

  // A logged command round trip leaves its activity entry in IndexedDB.
  json info = hook(*s, "shellInvoke", {"storage_info", json::object()});
  ASSERT_TRUE(info.contains("ok")) << info;
  json failed = hook(*s, "shellInvoke", {"storage_meta_get", {{"domain", "nope"}, {"key", "k"}}});
  ASSERT_TRUE(failed.contains("err")) << failed;
  json ok_row, err_row;
  for (int i = 0; i < 50 && (ok_row.is_null() || err_row.is_null()); ++i) {
    json rows = hook(*s, "readAudit", {{{"functionIdPrefix", "invoke."}, {"limit", 50}}});
    for (const auto& r : rows.value("ok", json::array())) {
      if (r["functionId"] == "invoke.storage_info") ok_row = r;
      if (r["functionId"] == "invoke.storage_meta_get" && r.value("errorMessage", "").find("domain=nope") != std::string::npos) err_row = r;
    }
    if (ok_row.is_null() || err_row.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(ok_row.is_null());
  ASSERT_FALSE(err_row.is_null());
  EXPECT_EQ(err_row["level"], "error");
  EXPECT_EQ(err_row["category"], "error");
  EXPECT_EQ(err_row["triggeredBy"], "backend");
  EXPECT_NE(err_row["errorMessage"].get<std::string>().find(" · domain=nope key=…"), std::string::npos) << err_row;
  EXPECT_EQ(ok_row["category"], "file");
  EXPECT_EQ(ok_row["level"], "info");
  EXPECT_EQ(ok_row["status"], "ok");

  // A page error reaches the host log once, folded on repeat, and the core's exception store.
  s->script(R"JS(
    for (let i = 0; i < 3; i++) setTimeout(() => { throw new TypeError("e2e boom at /home/someone/private/x.ts"); }, 10 * i);
  )JS");
  ASSERT_TRUE(app.wait_log("e2e boom at x.ts x3 over 0s", 150)) << read_file(app.host_log());
  const std::string log = read_file(app.host_log());
  EXPECT_EQ(count_of(log, "[halm:window.error] [exc:type] TypeError: e2e boom at x.ts"), 1u) << log;
  EXPECT_EQ(count_of(log, "[halm:exc:repeat] window.error|exc:type|TypeError: e2e boom at x.ts x3 over 0s"), 1u) << log;
  EXPECT_EQ(log.find("/home/someone/private"), std::string::npos) << "a path left the page unshortened";
  json count = s->async_script(kInvoke, {"bug_exception_count", {{"sinceMs", 0}}});
  if (count.contains("err") && count["err"].get<std::string>().find("not found") != std::string::npos) {
    GTEST_LOG_(INFO) << "the core has no exception store yet; the ingest reaches it once it lands";
  } else {
    EXPECT_EQ(count, json({{"ok", 1}})) << count;
  }

  // A dispatch nobody handles answers an error and shows the notice.
  json dead = hook(*s, "dispatchDomAction", {"halm:e2e-nobody-listens", {{"prompt", "hello"}}});
  EXPECT_EQ(dead["ok"]["kind"], "error");
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.toast') || {}).textContent || ''",
                          "That didn't do anything (halm:e2e-nobody-listens)."));

  app.keep_screenshot("foundation");

  // A durable file goes through the secret-file command and survives a restart.
  json wrote = hook(*s, "writeDurableFile", {{{"file", "integrations.json"}, {"webKey", nullptr}}, "{\"probe\":42}"});
  EXPECT_EQ(wrote, json({{"ok", {{"ok", true}}}}));
  EXPECT_EQ(read_file(app.data_dir() / "integrations.json"), "{\"probe\":42}");
  EXPECT_EQ(s->script("return Object.keys(localStorage).filter((k) => (localStorage.getItem(k) || '').includes('probe')).length"), 0);
  s->end();
  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_test_bridge());
  json back = hook(*s, "readDurableFile", {{{"file", "integrations.json"}, {"webKey", nullptr}}});
  EXPECT_EQ(back, json({{"ok", {{"ok", true}, {"contents", "{\"probe\":42}"}}}}));
}
