// An agent's run on artifacts in the real window: create (the model is
// scripted), change one region, and read the render verdict the real frame
// reported; the single-file export starts with the marker line and carries
// the policy meta.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/wait.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const char* kGenerated = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>Harbour tides</title></head><body>
<section><h2>Tide table</h2><table><tr><th>Time</th><th>Height</th></tr><tr><td>06:10</td><td>3.1 m</td></tr></table></section>
<section><h2>Notes</h2><p>Spring tides this week.</p></section>
</body></html>)HTML";

std::string answer(const json& r) { return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : r.dump(); }

}  // namespace

TEST(ArtifactToolsEndToEnd, CreateEditInspectAndExport) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok()) << "no WebDriver session";
  ASSERT_TRUE(s.wait_workspace());

  hook(s, "artifactToolScript", {json::array({kGenerated})});
  const std::string created = answer(hook(s, "artifactTool", {"create", {{"request", "a tide table for the harbour"}}}));
  ASSERT_EQ(created.rfind("Created artifact \"Harbour tides\" (doc ", 0), 0u) << created;
  const std::string id = created.substr(created.find("(doc ") + 5, created.find(')') - created.find("(doc ") - 5);
  // The page opened and its frame reported: the verdict is the real one.
  EXPECT_NE(created.find("It painted: 2 top-level elements in the body, no errors and nothing blocked."), std::string::npos) << created;

  const std::string outline = answer(hook(s, "artifactTool", {"outline", {{"id", "current"}}}));
  EXPECT_EQ(outline, "Artifact \"Harbour tides\" (doc " + id +
                         ").\n3 regions. Anchor = #id.\n#tide-table  section  Tide table\n#time-height-06-10-3-1-m  table  2 cols × 2 rows\n#notes  section  Notes")
      << outline;

  const std::string edited = answer(hook(s, "artifactTool", {"update", {{"id", id}, {"selector", "#notes"}, {"new_str", "<section><h2>Notes</h2><p>Neap tides next week.</p><script>undefinedCall()</script></section>"}}}));
  EXPECT_EQ(edited.rfind("Edited artifact \"Harbour tides\" (doc " + id + "), region #notes — replaced ", 0), 0u) << edited;
  // The edit waits a while for the render; on a loaded machine it may end
  // first, and then says so and points to inspect, which tells how it went.
  const bool told = edited.find("It rendered, and script error: ") != std::string::npos;
  EXPECT_TRUE(told || edited.find("It started rendering and has not finished — nothing is known yet about whether it paints. Call ") != std::string::npos) << edited;
  // WebKit reports an error of a sandboxed document's inline script as "Script error." (no detail).

  const std::string rendered = "Artifact \"Harbour tides\" (doc " + id + ") — It rendered, and script error: ";
  std::string inspected;
  EXPECT_TRUE(eventually([&] {
    inspected = answer(hook(s, "artifactTool", {"inspect", {{"id", id}}}));
    return inspected.rfind(rendered, 0) == 0 || told;
  }, std::chrono::seconds(60)));
  EXPECT_EQ(inspected.rfind(rendered, 0), 0u) << inspected;
  app.keep_screenshot("artifact-after-tool-edit");

  // The export: marker line first, the policy meta in the head, no reporter.
  const auto out = app.out_dir() / "tides.html";
  json ex = hook(s, "artifactExportTo", {id, out.string()});
  ASSERT_TRUE(ex.contains("ok")) << ex.dump();
  EXPECT_EQ(ex["ok"], "harbour-tides");
  const std::string file = read_file(out);
  EXPECT_EQ(file.rfind("<!-- halm:artifact -->\n<!doctype html><html><head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; ", 0), 0u)
      << file.substr(0, 300);
  EXPECT_EQ(file.find("halm-iframe-reporter"), std::string::npos);
  EXPECT_NE(file.find("Neap tides next week."), std::string::npos);

  // A planned artifact holds a new version that does not render and keeps showing the last good one.
  const std::string planned = answer(hook(s, "artifactTool", {"plan", {{"title", "Tide site"}, {"files", json::array({{{"path", "app.js"}, {"purpose", "Draws the tides"}}})}}}));
  ASSERT_EQ(planned.rfind("Started \"Tide site\" (doc ", 0), 0u) << planned;
  const std::string site = planned.substr(planned.find("(doc ") + 5, planned.find(')') - planned.find("(doc ") - 5);
  ASSERT_TRUE(s.wait_for("return (document.querySelector('[data-build-strip]') || {}).textContent || ''", "Buildapp.js · not written yet"));
  const std::string appended = answer(hook(s, "artifactTool", {"append", {{"id", site}, {"fragment", "<script>null.boom()</script>"}}}));
  EXPECT_EQ(appended.rfind("Appended ", 0), 0u) << appended;
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-build-strip]').textContent.includes('the new version did not render — showing the last good one.')", true))
      << s.text("return document.querySelector('[data-build-strip]').textContent");
  app.keep_screenshot("artifact-build-strip-held");
  s.script("Array.from(document.querySelectorAll('[data-build-strip] button')).find((b) => b.textContent === 'Show anyway').click()");
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-build-strip]').textContent.includes('did not render')", false));

  // A zipped site unpacks in a worker, off the page's thread, and its path rules still hold there.
  json unpacked = hook(s, "artifactUnpackSite", {{{"site/index.html", "<h1>Tides</h1>"}, {"site/css/a.css", "h1{color:red}"}}});
  EXPECT_EQ(unpacked["ok"], json({{"place", "worker"}, {"entryName", "index.html"}, {"entryHtml", "<h1>Tides</h1>"}, {"files", json::array({"css/a.css"})}})) << unpacked.dump();
  json refused = hook(s, "artifactUnpackSite", {{{"index.html", "<p>x</p>"}, {"a/../../b.css", "x"}}});
  EXPECT_EQ(refused["ok"]["place"], "worker") << refused.dump();
  EXPECT_TRUE(refused["ok"].contains("error")) << refused.dump();
}
