// One agent turn in the real window against the fake hub set in AI Models:
// "test:agent:run" declares the prompt, runs a round whose notify call
// arrives in argument pieces, survives a 429 with Retry-After 2 by one retried
// request, and ends with the model's answer; the run's journal entry and run
// row are read back with halm-console after quitting. The centre's pop-out
// window mirrors the turn. A second turn ends on the ask tool with its question.
#include <gtest/gtest.h>

#include <memory>
#include <regex>

#include "support/agent_script.h"
#include "support/app_console.h"
#include "support/fake_services.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

json trace(Session& s) { return agent_trace(s); }

}  // namespace

TEST(AgentTurnEndToEnd, DeclaredTurnWithToolRetryAndAnswerThenAnAsk) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);

  // The declaration, a tool round in pieces, a 429 with Retry-After 2, the answer.
  script_sse(fakes, declared(json::array({{{"kind", "show"}}})));
  script_sse(fakes, reply("Posting a note.", {{"agent_tools_output_notify_both", {{"title", "Weekly numbers"}, {"body", "Revenue is **up** 4% on last week."}}}}, 4));
  fakes.script("hub", R"({"path": "/v1/infer/*", "status": 429, "headers": {"retry-after": "2"}, "body": {"message": "slow down"}})");
  script_sse(fakes, reply("All done: the note is posted."));

  deliver(*s, "test:agent:run", {{"prompt", "What is on my screen?"}, {"showMs", 0}});
  // While the turn waits out the rate limit, the notice is on screen.
  ASSERT_TRUE(s->wait_for("return window.__halmTest.snapshot().agentTrace.events.some((e) => e.kind === 'round_retry')", true, 300));
  EXPECT_TRUE(s->wait_for("return /^Rate limited — retrying in [23]s$/.test((document.querySelector('.toast-text') || {}).textContent || '')", true, 50))
      << s->text("return (document.querySelector('.toast-text') || {}).textContent || ''");
  app.keep_screenshot("agent-turn-rate-limited");
  ASSERT_TRUE(turn_ended(*s, "answer", 0)) << trace(*s).dump(1);
  const json t = trace(*s);
  EXPECT_EQ(last_of(t, "answer")["text"], "Posting a note.\n\nAll done: the note is posted.") << t.dump(1);
  EXPECT_EQ(last_of(t, "user")["text"], "What is on my screen?");
  const json tool = last_of(t, "tool_end");
  EXPECT_EQ(tool["name"], "agent_tools_output_notify_both");
  EXPECT_EQ(tool["ok"], true);
  EXPECT_EQ(tool["result"], "Notification posted from \"Prompt Agent\" — title=\"Weekly numbers\" (HUD card visible to user).");
  // The input arrived in four pieces and was dispatched whole.
  EXPECT_EQ(json::parse(tool["args"].get<std::string>())["body"], "Revenue is **up** 4% on last week.");
  EXPECT_NE(last_of(t, "round_retry")["text"].get<std::string>().find("(HTTP 429)"), std::string::npos) << t.dump(1);
  EXPECT_EQ(last_of(t, "stop")["text"], "final");
  const std::string run_id = last_of(t, "answer")["runId"].get<std::string>();

  // The activity centre, opened from its chip, shows the turn as it went.
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.activity-chip')", true));
  s->script("document.querySelector('.activity-chip').click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.activity-dock .activity-center')", true));
  const std::string centre = "document.querySelector('.activity-dock .activity-center')";
  EXPECT_EQ(s->text("return " + centre + ".querySelector('.activity-user').textContent"), "You What is on my screen?");
  EXPECT_NE(s->text("return " + centre + ".querySelector('.activity-notice').textContent").find("Rate limited — retrying in"), std::string::npos);
  EXPECT_EQ(s->text("return " + centre + ".querySelector('.notification-title').textContent"), "Weekly numbers");
  EXPECT_EQ(s->text("return " + centre + ".querySelector('.activity-notification .agent-md strong').textContent"), "up");
  EXPECT_GE(s->script("return " + centre + ".querySelectorAll('.activity-tool.ok').length").get<int>(), 1);
  EXPECT_NE(s->text("return " + centre + ".textContent").find("All done: the note is posted."), std::string::npos);
  app.keep_screenshot("agent-turn-answer");

  // The centre's own pop-out button opens its window, which mirrors the same turn.
  const json main = s->handle();
  s->script("document.querySelector(\".activity-dock .activity-center button[aria-label='Pop out']\").click()");
  const std::string popout = s->other_window(main);
  ASSERT_FALSE(popout.empty());
  s->switch_to(popout);
  const std::string full = "document.querySelector('.activity-center.full')";
  ASSERT_TRUE(s->wait_for("return !!" + full + " && !!" + full + ".querySelector('.notification-title')", true)) << read_file(app.host_log());
  EXPECT_EQ(s->text("return " + full + ".querySelector('.activity-user').textContent"), "You What is on my screen?");
  EXPECT_EQ(s->text("return " + full + ".querySelector('.notification-title').textContent"), "Weekly numbers");
  EXPECT_NE(s->text("return " + full + ".querySelector('.activity-notice').textContent").find("Rate limited — retrying in"), std::string::npos);
  EXPECT_NE(s->text("return " + full + ".textContent").find("All done: the note is posted."), std::string::npos);
  s->switch_to(main.get<std::string>());
  EXPECT_EQ(s->async_script(kInvoke, {"close_popout", {{"viewId", "popout-agent_activity_center"}}}), json({{"ok", nullptr}}));

  const json bodies = infer_bodies(fakes);
  ASSERT_EQ(bodies.size(), 4u) << bodies.dump(1);
  // The declaration offers its own tool only.
  ASSERT_EQ(bodies[0]["tools"].size(), 1u);
  EXPECT_EQ(bodies[0]["tools"][0]["name"], "declare_manifest");
  // The turn's system prompt: the date block and the context line; the hot tools go with every round.
  const std::string system = bodies[1]["system"].is_string() ? bodies[1]["system"].get<std::string>() : bodies[1]["system"].dump();
  EXPECT_NE(system.find("CURRENT DATE — authoritative"), std::string::npos) << system;
  EXPECT_NE(system.find("NEVER from your training data"), std::string::npos);
  EXPECT_NE(system.find("CONTEXT: You are the INTERACTIVE assistant on"), std::string::npos);
  bool has_tool = false;
  for (const auto& d : bodies[1]["tools"]) has_tool = has_tool || d["name"] == "agent_tools_output_notify_both";
  EXPECT_TRUE(has_tool) << bodies[1]["tools"].dump();
  // Exactly one retried request: the refused one, sent again unchanged.
  EXPECT_EQ(bodies[2], bodies[3]);
  EXPECT_NE(bodies[1], bodies[2]);

  // The ask tool ends the next turn with its question.
  script_sse(fakes, declared(json::array({{{"kind", "show"}}})));
  script_sse(fakes, reply("", {{"agent_tools_output_ask_user", {{"question", "Which quarter do you mean?"}, {"options", {"Q1", "Q2"}}}}}));
  deliver(*s, "test:agent:run", {{"prompt", "Summarise the quarter"}, {"showMs", 300}});
  ASSERT_TRUE(turn_ended(*s, "question", 0)) << trace(*s).dump(1);
  EXPECT_EQ(last_of(trace(*s), "question")["text"], "Which quarter do you mean?");
  EXPECT_EQ(last_of(trace(*s), "stop")["text"], "ask");

  // After quitting: the run's journal entry with its tool end, and its row finished.
  ASSERT_TRUE(stop(app, s));
  auto back = console(app, {call("journal_get", {{"ns", "agent-run"}, {"id", run_id}}), call("run_get", {{"runId", run_id}})});
  ASSERT_EQ(back.size(), 2u);
  ASSERT_TRUE(back[0].contains("ok")) << back[0];
  const json entry = back[0]["ok"];
  EXPECT_EQ(entry["entry"]["status"], "completed") << entry.dump(1);
  int tool_ends = 0;
  for (const auto& e : entry["events"])
    if (e["kind"] == "tool_end") {
      ++tool_ends;
      EXPECT_NE(e["payload"].dump().find("agent_tools_output_notify_both"), std::string::npos) << e.dump();
    }
  EXPECT_EQ(tool_ends, 1) << entry.dump(1);
  ASSERT_TRUE(back[1].contains("ok")) << back[1];
  const json run = back[1]["ok"]["run"];
  EXPECT_EQ(run["status"], "completed") << back[1].dump(1);
  // Its actuals: two answered rounds of 40 input tokens each, three attempts (one refused), and a manifest.
  EXPECT_EQ(run["actuals"]["tokensIn"], 80) << run.dump(1);
  EXPECT_EQ(run["actuals"]["rounds"], 2);
  EXPECT_EQ(run["actuals"]["attempts"], 3);
  EXPECT_TRUE(run["manifestHash"].is_string()) << run.dump(1);
}
