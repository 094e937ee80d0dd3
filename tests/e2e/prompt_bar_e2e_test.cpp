// The prompt bar in the real window against the fake hub: a typed question
// runs in the foreground and its answer shows on the card and lands in the
// page's conversation file; a prompt typed during a slow run waits in the
// queue and runs after it; "cancel" stops the run and drops the queue before
// the queued prompt runs (the hub is only asked to declare it); a model question opens the reply box and
// the typed reply continues; "/route" only explains; thumbs-down files a report.
#include <gtest/gtest.h>

#include "support/agent_script.h"
#include "support/app_console.h"
#include "support/fake_services.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const char* kEnter = "\xEE\x80\x87";

// The declaration call answers a plain "show".
void declare_show(const FakeServices& f) { script_sse(f, declared(json::array({{{"kind", "show"}}}))); }

// The prompts the hub was asked about, in order (the bodies of its model requests).
std::vector<std::string> asked(const FakeServices& f) {
  std::vector<std::string> out;
  for (const auto& b : infer_bodies(f)) out.push_back(b.dump());
  return out;
}

bool hub_saw(const FakeServices& f, const std::string& needle) {
  for (const auto& b : asked(f))
    if (b.find(needle) != std::string::npos) return true;
  return false;
}

// Whether a prompt reached the model in a turn, not only in its declaration.
bool hub_ran(const FakeServices& f, const std::string& needle) {
  for (const auto& b : infer_bodies(f)) {
    if (b.dump().find(needle) == std::string::npos) continue;
    for (const auto& t : b.value("tools", json::array()))
      if (t.value("name", "") != "declare_manifest") return true;
  }
  return false;
}

json canvas(Session& s) { return s.script("return window.__halmTest.snapshot().promptCanvas"); }

void type(Session& s, const std::string& text) { s.send_keys(s.find("textarea[aria-label='AI prompt']"), text + kEnter); }

bool status_is(Session& s, const std::string& status, int tries = 300) {
  return s.wait_for("const a = window.__halmTest.snapshot().promptCanvas.active; return a ? a.status : null", status, tries);
}

}  // namespace

TEST(PromptBarEndToEnd, AskQueueCancelReplyRouteAndReport) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);
  const std::string page = s->open_first_doc();
  ASSERT_FALSE(page.empty());
  ASSERT_TRUE(s->wait_for("return !!document.querySelector(\"textarea[aria-label='AI prompt']\")", true));
  app.keep_screenshot("prompt-bar-idle");

  // A typed question: one foreground run, its answer on the card.
  declare_show(fakes);
  script_sse(fakes, reply("<reply>Paris is the capital of France."));
  type(*s, "What is the capital of France?");
  ASSERT_TRUE(status_is(*s, "accepted")) << canvas(*s).dump(1);
  EXPECT_EQ(canvas(*s)["active"]["output"], "Paris is the capital of France.") << canvas(*s).dump(1);
  ASSERT_TRUE(s->wait_for("const p = document.querySelector('.prompt-answer .prompt-card-body'); return p ? p.textContent : null", "Paris is the capital of France.", 50));
  app.keep_screenshot("prompt-bar-answered");

  // During a slow run a second prompt waits in the queue, then runs.
  declare_show(fakes);
  script_sse(fakes, reply("<reply>Slow answer."), 5000);
  type(*s, "Tell me something slowly");
  ASSERT_TRUE(status_is(*s, "running"));
  type(*s, "And then a second thing");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.snapshot().promptCanvas.queue.length", 1, 50)) << canvas(*s).dump(1);
  ASSERT_TRUE(s->wait_for("return document.querySelector('.prompt-queue') ? document.querySelector('.prompt-queue').textContent : ''",
                          "Queued: And then a second thing", 50));
  app.keep_screenshot("prompt-bar-running-with-queue");
  declare_show(fakes);
  script_sse(fakes, reply("<reply>Second answer."));
  ASSERT_TRUE(s->wait_for("const c = window.__halmTest.snapshot().promptCanvas; return c.active && c.active.prompt === 'And then a second thing' && c.active.status",
                          "accepted", 400))
      << canvas(*s).dump(1);
  EXPECT_EQ(canvas(*s)["active"]["output"], "Second answer.");
  EXPECT_EQ(canvas(*s)["queueDispatched"], 1);

  // "cancel" with a prompt queued: the run stops, the queue is dropped, the queued prompt never runs.
  declare_show(fakes);
  script_sse(fakes, reply("<reply>Never shown."), 15000);
  type(*s, "Start a long job");
  ASSERT_TRUE(status_is(*s, "running"));
  type(*s, "Queued and then dropped");
  ASSERT_TRUE(s->wait_for("return window.__halmTest.snapshot().promptCanvas.queue.length", 1, 50));
  type(*s, "cancel");
  ASSERT_TRUE(status_is(*s, "discarded", 50)) << canvas(*s).dump(1);
  const json after_cancel = canvas(*s);
  EXPECT_EQ(after_cancel["active"]["receipt"], "Cancelled.");
  EXPECT_EQ(after_cancel["queue"].size(), 0u);
  EXPECT_EQ(after_cancel["lastDrop"]["reason"], "run-cancelled");
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_FALSE(hub_ran(fakes, "Queued and then dropped"));

  // A model question opens the reply box; the typed reply continues the run.
  declare_show(fakes);
  script_sse(fakes, reply("", {{"agent_tools_output_ask_user", {{"question", "Which quarter do you mean?"}, {"options", {"Q1", "Q2"}}}}}));
  type(*s, "Summarise the quarter");
  ASSERT_TRUE(status_is(*s, "awaiting-reply")) << canvas(*s).dump(1);
  EXPECT_EQ(canvas(*s)["active"]["receipt"], "Which quarter do you mean?");
  EXPECT_EQ(s->script("return document.querySelector(\"textarea[aria-label='AI prompt']\").placeholder"), "Type your reply… (esc to dismiss)");
  app.keep_screenshot("prompt-bar-awaiting-reply");
  declare_show(fakes);
  script_sse(fakes, reply("<reply>Q2 revenue grew 4%."));
  type(*s, "Q2");
  ASSERT_TRUE(s->wait_for("const a = window.__halmTest.snapshot().promptCanvas.active; return a && a.prompt === 'Q2' && a.status", "accepted")) << canvas(*s).dump(1);
  EXPECT_TRUE(hub_saw(fakes, "Which quarter do you mean?"));

  // "/route" explains and runs nothing.
  const size_t before = asked(fakes).size();
  type(*s, "/route go to sheets");
  ASSERT_TRUE(s->wait_for("const n = window.__halmTest.snapshot().promptCanvas.note; return !!n && n.startsWith('/route “go to sheets” → ')", true, 50))
      << canvas(*s).dump(1);
  app.keep_screenshot("prompt-bar-route");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(asked(fakes).size(), before);

  // The bridge types into the bar the same way.
  deliver(*s, "test:prompt:type", {{"prompt", "/route open settings"}, {"enter", true}});
  ASSERT_TRUE(s->wait_for("const n = window.__halmTest.snapshot().promptCanvas.note; return !!n && n.startsWith('/route “open settings” → ')", true, 50))
      << canvas(*s).dump(1);
  EXPECT_EQ(asked(fakes).size(), before);

  // "/imagegen" without a description opens the image dialog; Cancel closes it and nothing is asked of a model.
  type(*s, "/imagegen");
  ASSERT_TRUE(s->wait_for("const d = document.querySelector(\"[role=dialog][aria-label='Generate an image']\"); "
                          "return !!d && d.querySelector('textarea').placeholder", "Describe the image you want…", 50));
  app.keep_screenshot("prompt-bar-imagegen-dialog");
  s->script("[...document.querySelectorAll(\"[role=dialog][aria-label='Generate an image'] button\")].find((b) => b.textContent === 'Cancel').click()");
  ASSERT_TRUE(s->wait_for("return !document.querySelector(\"[role=dialog][aria-label='Generate an image']\")", true, 50));
  EXPECT_EQ(asked(fakes).size(), before);

  // Thumbs-down files a report.
  s->script("document.querySelector(\"button[aria-label='More controls']\").click()");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector(\"button[aria-label='Report the last result']\")", true, 50));
  s->script("document.querySelector(\"button[aria-label='Report the last result']\").click()");
  ASSERT_TRUE(s->wait_for("return document.body.innerText.includes('Filed — thank you.')", true, 50));

  ASSERT_TRUE(stop(app, s));
  auto back = console(app, {call("conversation_tail", {{"pageId", page}, {"maxLines", 50}}), call("bug_outbox_list", json::object())});
  ASSERT_EQ(back.size(), 2u);
  ASSERT_TRUE(back[0].contains("ok")) << back[0];
  const json lines = back[0]["ok"];
  ASSERT_GE(lines.size(), 2u) << lines.dump(1);
  const json first_user = json::parse(lines[0].get<std::string>());
  const json first_reply = json::parse(lines[1].get<std::string>());
  EXPECT_EQ(first_user["role"], "user");
  EXPECT_EQ(first_user["reply"], "What is the capital of France?");
  EXPECT_EQ(first_reply["role"], "assistant");
  EXPECT_EQ(first_reply["reply"], "Paris is the capital of France.");
  ASSERT_TRUE(back[1].contains("ok")) << back[1];
  EXPECT_EQ(back[1]["ok"].size(), 1u) << back[1].dump(1);
}
