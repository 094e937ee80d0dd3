// Typed prompts never vanish, in the real window against the fake hub: a
// delete-shaped prompt whose object is no agent ("Delete the Lisbon plan"),
// and one naming an agent that does not exist, reach the model and its answer
// shows on the prompt card instead of being swallowed by the agent delete.
#include <gtest/gtest.h>

#include "support/agent_script.h"
#include "support/fake_services.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const char* kEnter = "\xEE\x80\x87";

void type(Session& s, const std::string& text) { s.send_keys(s.find("textarea[aria-label='AI prompt']"), text + kEnter); }

bool hub_saw(const FakeServices& f, const std::string& needle) {
  for (const auto& b : infer_bodies(f))
    if (b.dump().find(needle) != std::string::npos) return true;
  return false;
}

}  // namespace

TEST(PromptAnswersEndToEnd, ADeletePromptWhoseObjectIsNoAgentReachesTheModel) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->open_first_doc().empty());
  ASSERT_TRUE(s->wait_for("return document.body.dataset.quorinReady || ''", "true"));

  struct Case {
    std::string prompt;
    std::string answer;
  };
  const Case cases[] = {
      {"Delete the Lisbon plan", "There is no page called Lisbon plan in this workspace."},
      {"delete agent lisbon", "You have no agent called lisbon."},
  };
  for (const auto& c : cases) {
    script_sse(fakes, declared(json::array({{{"kind", "show"}}})));
    script_sse(fakes, reply("<reply>" + c.answer));
    type(*s, c.prompt);
    EXPECT_TRUE(s->wait_for("const p = document.querySelector('.prompt-answer .prompt-card-body'); return p ? p.textContent : null", c.answer, 300))
        << c.prompt << "\n" << s->script("return window.__halmTest.snapshot().promptCanvas").dump(1) << toasts(*s);
    EXPECT_TRUE(hub_saw(fakes, c.prompt)) << c.prompt;
  }
  app.keep_screenshot("prompt-delete-reaches-model");
  s->end();
}
