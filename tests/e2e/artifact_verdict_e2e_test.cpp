// A prompt run that adds to a planned artifact and then looks at it, in the
// real window against a scripted model on the fake hub: its look's verdict
// shows in the artifact page's build strip, and is still there after the
// program is closed and started again.
#include <gtest/gtest.h>

#include <string>

#include "support/agent_script.h"
#include "support/app_console.h"
#include "support/fake_services.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

std::string answer(const json& r) { return r.contains("ok") && r["ok"].is_string() ? r["ok"].get<std::string>() : r.dump(); }

const char* kStrip = "return (document.querySelector('[data-build-strip]') || {}).textContent || ''";
const char* kVerdict = "return (document.querySelector('[data-build-strip] .artifact-verify') || {}).textContent || ''";

}  // namespace

TEST(ArtifactVerdictEndToEnd, TheLookAtAPlannedArtifactIsKeptOnItsPage) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);
  deliver(*s, "test:verification:set", {{"visual", true}, {"visualScope", "both"}, {"analytical", true}});

  const std::string planned = answer(hook(*s, "artifactTool", {"plan", {{"title", "Tide site"}, {"files", json::array({{{"path", "app.js"}, {"purpose", "Draws the tides"}}})}}}));
  ASSERT_EQ(planned.rfind("Started \"Tide site\" (doc ", 0), 0u) << planned;
  const std::string id = planned.substr(planned.find("(doc ") + 5, planned.find(')') - planned.find("(doc ") - 5);
  ASSERT_TRUE(s->wait_for(kStrip, "Buildapp.js · not written yet"));

  script_turn(fakes,
              {{{"agent_tools_nav_hydrate_app_both", {{"family", "artifact"}}},
                {"agent_tools_artifact_append_both", {{"id", id}, {"fragment", "<p>Neap tides next week.</p>"}}}}},
              "Added the neap tides.");
  script_sse(fakes, reply("", {{"verification_report", {{"verdict", "pass"}, {"notes", "the heading and the neap note both show"}}}}));
  script_sse(fakes, reply("Looked: it shows."));
  deliver(*s, "test:agent:run", {{"prompt", "add that neap tides come next week"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(*s, "answer", 0)) << agent_trace(*s).dump(1);
  const json t = agent_trace(*s);
  EXPECT_EQ(last_of(t, "stop")["text"], "final") << t.dump(1);

  EXPECT_TRUE(s->wait_for(kVerdict, "verified")) << s->text(kStrip);
  app.keep_screenshot("artifact-verdict-verified");

  // closed and started again, the page opened from Home still carries the verdict
  ASSERT_TRUE(stop(app, s));
  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  const std::string card = "[...document.querySelectorAll('*')].find((e) => e.children.length === 0 && e.textContent.trim() === 'Tide site')";
  ASSERT_TRUE(s->wait_for("return !!" + card, true)) << s->text("return document.body.textContent");
  s->script(card + ".click()");
  EXPECT_TRUE(s->wait_for(kVerdict, "verified")) << s->text(kStrip);
  app.keep_screenshot("artifact-verdict-after-restart");
}
