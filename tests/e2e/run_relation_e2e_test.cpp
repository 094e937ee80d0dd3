// A reply to a run's question in the real window: the model asks with the ask
// tool, the user types the answer into the prompt bar, and the run that
// follows is recorded as the answer to that run and its ask, under the same
// owner; read back with halm-console after quitting.
#include <gtest/gtest.h>

#include "support/agent_script.h"
#include "support/app_console.h"
#include "support/fake_services.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

TEST(RunRelationEndToEnd, AReplyToTheRunsQuestionIsRecordedAsItsAnswer) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);

  script_sse(fakes, declared(json::array({{{"kind", "show"}}})));
  script_sse(fakes, reply("", {{"agent_tools_output_ask_user", {{"question", "Which quarter do you mean?"}, {"options", {"Q1", "Q2"}}}}}));
  deliver(*s, "test:agent:run", {{"prompt", "Summarise the quarter"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(*s, "question", 0)) << agent_trace(*s).dump(1);
  ASSERT_TRUE(s->wait_for("return window.__halmTest.snapshot().promptCanvas.active?.status", "awaiting-reply")) << agent_trace(*s).dump(1);
  const std::string asked = s->text("return window.__halmTest.snapshot().promptCanvas.active.id");

  script_turn(fakes, {}, "Q2 went well.");
  deliver(*s, "test:prompt:type", {{"prompt", "Q2"}, {"enter", true}});
  ASSERT_TRUE(turn_ended(*s, "answer", 0)) << agent_trace(*s).dump(1);
  const std::string answered = last_of(agent_trace(*s), "answer")["runId"].get<std::string>();
  ASSERT_NE(answered, asked);
  app.keep_screenshot("run-relation-answered");

  ASSERT_TRUE(stop(app, s));
  auto back = console(app, {call("run_get", {{"runId", asked}}), call("run_get", {{"runId", answered}})});
  ASSERT_EQ(back.size(), 2u);
  ASSERT_TRUE(back[0].contains("ok")) << back[0];
  ASSERT_TRUE(back[1].contains("ok")) << back[1];
  const json first = back[0]["ok"]["run"];
  const json reply_run = back[1]["ok"]["run"];
  EXPECT_EQ(first["relationKind"], "new") << first.dump(1);
  EXPECT_EQ(first["ownerRunId"], asked);
  EXPECT_EQ(reply_run["relationKind"], "answer") << reply_run.dump(1);
  EXPECT_EQ(reply_run["relationRunId"], asked);
  EXPECT_EQ(reply_run["relationAskId"], "ask-" + asked);
  EXPECT_EQ(reply_run["ownerRunId"], asked);
}
