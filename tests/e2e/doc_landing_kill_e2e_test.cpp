// An agent's document write in the real window when the program dies between
// the write's commit and its read-back: the write is in the page after the
// restart, the store's index holds its effect once, and the run's node is
// committed by the recovery at load — one attempt, no second write.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/agent_script.h"
#include "support/app_console.h"
#include "support/fake_services.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

// Runs one scripted append turn to its answer, kills the app with the landing held, then starts
// the same AppUnderTest again and compares what it finds. The page id, workspace id and run id are
// read before the kill, because they are the only link between the two sessions. After the restart
// the text is checked in the editor and the landing node is polled until it settles. The window is
// then stopped, and console calls read the run and its effect for the final counts.
TEST(DocLandingEndToEnd, AWriteCutBetweenItsCommitAndReadBackIsRecoveredOnce) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);
  const std::string page = s->open_first_doc();
  const std::string ws = s->script("return window.__halmTest.workspaceState().ws").get<std::string>();

  // The hold has to be set before the turn starts, or the landing could finish before the kill.
  deliver(*s, "test:landing:hold-after-upsert", json::object());
  script_turn(fakes,
              {{{"agent_tools_doc_read_full_document_both", {{"doc_id", page}}}},
               {{"agent_tools_doc_write", {{"op", "append"}, {"markdown", "The kiln fires at dawn."}}}}},
              "Added.");
  deliver(*s, "test:agent:run", {{"prompt", "Add when the kiln fires"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(*s, "answer", 0)) << agent_trace(*s).dump(1);
  const json trace = agent_trace(*s);
  const std::string run = last_of(trace, "answer")["runId"].get<std::string>();
  ASSERT_EQ(last_of(trace, "tool_end")["ok"], true) << trace.dump(1);
  // The answer and a successful tool_end do not show that the landing has reached the hold, so the
  // kill waits for this count to be 1.
  ASSERT_TRUE(s->wait_for("return window.__halmTest.snapshot().heldAfterUpsert", 1))
      << s->async_script(kInvoke, {"run_get", {{"runId", run}}}).dump(1);

  const pid_t pid = app.app_pid();
  ASSERT_GT(pid, 0);
  // SIGKILL cannot be caught, so no shutdown handler gets to finish the held landing.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  s->end();
  s.reset();

  auto again = app.start();
  ASSERT_TRUE(again->ok());
  ASSERT_TRUE(again->wait_workspace());
  const std::string reopened = again->open_first_doc();
  EXPECT_EQ(reopened, page);
  EXPECT_TRUE(again->wait_for("return document.querySelector('.ProseMirror.doc-body').textContent.includes('The kiln fires at dawn.')", true));
  // The recovery at load settles the node; wait for it before quitting.
  const std::string node_state = "const d = arguments[arguments.length - 1]; window.__halmIpc.invoke('run_get', { runId: '" + run +
                                 "' }).then((t) => d((JSON.parse(t).nodes || []).filter((n) => n.kind === 'landing').map((n) => n.state).join(',')), (e) => d(String(e)))";
  bool settled = false;
  // Up to 100 polls with 100 ms pauses, so at least ten seconds before giving up. The states are
  // joined with commas, so two landing nodes would read "committed,committed" and never match.
  for (int i = 0; i < 100 && !settled; ++i) {
    settled = again->async_script(node_state, json::array()) == "committed";
    if (!settled) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(settled) << again->async_script(node_state, json::array()).dump();
  app.keep_screenshot("doc-landing-recovered-after-kill");
  ASSERT_TRUE(stop(app, again));

  auto back = console(app, {call("run_get", {{"runId", run}})});
  ASSERT_EQ(back.size(), 1u);
  ASSERT_TRUE(back[0].contains("ok")) << back[0];
  json landings = json::array();
  for (const auto& n : back[0]["ok"]["nodes"])
    if (n["kind"] == "landing") landings.push_back(n);
  ASSERT_EQ(landings.size(), 1u) << back[0].dump(1);
  const json node = landings[0];
  EXPECT_EQ(node["state"], "committed") << node.dump(1);
  EXPECT_EQ(node["receipt"], "recovered at boot: the target holds the key") << node.dump(1);
  EXPECT_EQ(node["attemptCount"], 1) << node.dump(1);
  // The lookup uses the node's own ownerRunId and opId, so a single row with a matching effect_id
  // ties the stored effect to this landing.
  auto effects = console(app, {call("pack_effect_lookup", {{"wsId", ws}, {"packId", page}, {"ownerRunId", node["ownerRunId"]}, {"opId", node["opId"]}})});
  ASSERT_EQ(effects.size(), 1u);
  ASSERT_TRUE(effects[0]["ok"].is_array()) << effects[0];
  ASSERT_EQ(effects[0]["ok"].size(), 1u) << effects[0].dump(1);
  EXPECT_EQ(effects[0]["ok"][0]["effect_id"], node["effectKey"]) << effects[0].dump(1);
}
