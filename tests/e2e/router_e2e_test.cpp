// The intent router in the real program: it boots on the hash embedder (no
// model is configured), a short command runs its action and the Activity Log
// opens, a prompt it cannot place goes to the agent lane, every decision is a
// line of the trace file, the Routing settings show what happened, and the
// off switch sends everything to the agent.
#include <gtest/gtest.h>

#include <sstream>

#include "support/files.h"
#include "support/program.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

std::vector<json> trace_lines(const AppUnderTest& app) {
  std::vector<json> out;
  std::istringstream in(read_file(app.data_dir() / "quorin-traces.jsonl"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

}  // namespace

TEST(RouterEndToEnd, RoutesTracesShowsStatisticsAndSwitchesOff) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  ASSERT_TRUE(s.wait_for("return document.body.dataset.quorinReady || ''", "true"));

  // A short command: its action runs and opens the Activity Log.
  json r = hook(s, "routePrompt", json::array({"show recent activity"}));
  ASSERT_TRUE(r.contains("ok")) << r.dump();
  EXPECT_EQ(r["ok"]["kind"], "ran") << r.dump();
  EXPECT_EQ(r["ok"]["actionId"], "audit.list");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.activity-log[aria-label=\"Activity Log\"]')", true));

  // A request no action fits goes to the agent lane.
  r = hook(s, "routePrompt", json::array({"write a short poem about the sea"}));
  EXPECT_EQ(r["ok"]["kind"], "agent") << r.dump();

  std::vector<json> lines;
  for (int i = 0; i < 100 && lines.size() < 2; ++i) {
    lines = trace_lines(app);
    if (lines.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(lines.size(), 2u) << read_file(app.data_dir() / "quorin-traces.jsonl");
  EXPECT_EQ(lines[0]["kind"], "trace");
  EXPECT_EQ(lines[0]["decision"]["kind"], "dispatch");
  EXPECT_EQ(lines[0]["decision"]["actionId"], "audit.list");
  EXPECT_EQ(lines[1]["decision"]["kind"], "escalate");
  EXPECT_TRUE(app.wait_log("[quorin] boot ready in")) << read_file(app.host_log());

  // Settings → Routing: the statistics, and the warning once both LLM tiers are off.
  s.script("document.querySelector('.overlay-close, [aria-label=Close]')?.click()");
  s.script("document.querySelector('.rail-item[aria-label=Settings]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.settings-nav')", true));
  s.script("[...document.querySelectorAll('.settings-nav button')].find((b) => b.textContent === 'Routing').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.routing-settings')", true));
  EXPECT_TRUE(s.wait_for("return document.querySelector('.routing-settings').textContent.includes('audit.list · 1')", true));
  EXPECT_TRUE(s.wait_for("return document.querySelector('.routing-settings').textContent.includes('2 prompts routed · pass rate 50%')", true));
  s.script(
      "for (const l of document.querySelectorAll('.routing-settings label')) {"
      "  if (l.textContent.startsWith('Tier 1') && l.querySelector('input').checked) l.querySelector('input').click();"
      "}");
  EXPECT_TRUE(s.wait_for("return !!document.querySelector('.routing-settings .warning')", true));
  app.keep_screenshot("router-settings-routing");

  // Switched off, the router does not start and every prompt goes to the agent.
  s.script("localStorage.setItem('halm:quorin', 'off'); location.reload()");
  ASSERT_TRUE(s.wait_workspace());
  ASSERT_TRUE(s.wait_for("return typeof window.__halmTest.routePrompt", "function"));
  r = hook(s, "routePrompt", json::array({"show recent activity"}));
  EXPECT_EQ(r["ok"]["kind"], "agent") << r.dump();
  EXPECT_EQ(r["ok"]["hint"]["reason"], "router-off");
  EXPECT_EQ(s.text("return document.body.dataset.quorinReady || 'unset'"), "unset");
}
