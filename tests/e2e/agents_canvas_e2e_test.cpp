// The agents canvas in the real program: a bot created on the canvas with a
// linked folder gets its folder indexed (text and a PDF) and its cadence
// scheduled; the compact schedule form offers only the agents without a
// schedule and saves one; a chat agent has its own message box, since the
// prompt bar is not shown here; a pinned agent gets a launch chip; an agent's settings set what its chat greets
// with and offers, and its published copy carries the MCP-tool flag, which an install strips; the hub list removes
// what this machine published. Screenshots of the canvas with its corpus panel, schedule form and settings are kept.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "support/agent_script.h"
#include "support/fake_services.h"
#include "support/program.h"
#include "support/temp_dir.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

void type_into(Session& s, const std::string& css, const std::string& text) {
  json el = s.find(css);
  s.send_keys(el.contains("value") ? el["value"] : el, text);
}

// A React select takes a value set through the element's own setter and a change event.
void choose(Session& s, const std::string& css, const std::string& value) {
  s.script(
      "const el = document.querySelector(arguments[0]);"
      "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, arguments[1]);"
      "el.dispatchEvent(new Event('change', {bubbles: true}));",
      {css, value});
}

void click_button(Session& s, const std::string& scope, const std::string& label) {
  s.script("[...document.querySelectorAll(arguments[0] + ' button')].find((b) => b.textContent === arguments[1]).click()", {scope, label});
}

std::string text_of(Session& s, const std::string& css) {
  return s.text("return (document.querySelector(" + json(css).dump() + ") || {}).textContent || ''");
}

// A one-page PDF showing one line of text.
std::string text_pdf(const std::string& line) {
  const std::string ops = "BT /F1 12 Tf 40 760 Td (" + line + ") Tj ET";
  return "%PDF-1.4\n1 0 obj <</Type/Catalog/Pages 2 0 R>> endobj\n2 0 obj <</Type/Pages/Kids[3 0 R]/Count 1>> endobj\n"
         "3 0 obj <</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Resources <</Font <</F1 5 0 R>>>>/Contents 4 0 R>> endobj\n"
         "4 0 obj <</Length " +
         std::to_string(ops.size()) + ">> stream\n" + ops +
         "\nendstream endobj\n5 0 obj <</Type/Font/Subtype/Type1/BaseFont/Helvetica>> endobj\ntrailer <</Root 1 0 R>>\n%%EOF\n";
}

}  // namespace

TEST(AgentsCanvasEndToEnd, CreatesABotWithAnIndexedCorpusAndSchedulesAgents) {
  TempDir corpus("halm-agents-corpus");
  std::ofstream(corpus.path() / "tides.md") << "# Tide table\nHigh tide at the harbour is at 06:10 and 18:32.\n";
  std::ofstream(corpus.path() / "beacon.pdf", std::ios::binary) << text_pdf("Replace the quartz lens of the beacon every winter.");

  FakeServices fakes({"--hub"});
  AppUnderTest app;
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);
  s->script("window['__halmStore_halm-ai-settings'].setState({zanuTextConnector: 'bedrock-claude'})");
  s->script("window.__halmTest.openSurface('agent')");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-testid=agents-canvas]')", true));
  EXPECT_FALSE(s->script("return !!document.querySelector('.prompt-bar, [data-prompt-bar]')").get<bool>());

  // A bot grounded in a linked folder, with a cadence in its instructions.
  type_into(*s, ".agents-new input[aria-label=Name]", "tide-watcher");
  type_into(*s, ".agents-new textarea[aria-label=Instructions]", "Answer questions about the tides from my notes and check them every 2 hours");
  choose(*s, ".agents-new select[aria-label=Corpus]", "linked");
  type_into(*s, ".agents-new input[aria-label=Folder]", corpus.path().string());
  click_button(*s, ".agents-new", "Create agent");
  ASSERT_TRUE(s->wait_for("return ((document.querySelector('.agents-corpus') || {}).textContent || '').includes('2 chunks')", true, 600))
      << text_of(*s, ".agents-corpus") << text_of(*s, ".toast-text");
  EXPECT_NE(text_of(*s, ".agents-corpus").find(corpus.path().string()), std::string::npos);
  EXPECT_NE(text_of(*s, ".agents-schedules").find("every 2 h"), std::string::npos) << text_of(*s, ".agents-schedules");
  EXPECT_TRUE(s->script("return !!document.querySelector('.agents-chat input[aria-label=Message]')").get<bool>());

  // Its settings: the chat greets with the welcome message and offers the suggested question; published, the copy
  // carries the MCP-tool flag, which an install strips.
  s->script("document.querySelector('.agents-settings').open = true");
  type_into(*s, ".agents-settings textarea[aria-label='Welcome message']", "Ask me when the tide is high.");
  type_into(*s, ".agents-settings textarea[aria-label='Suggested questions']", "When is high tide today?");
  s->script("document.querySelector('.agents-settings input[aria-label=\"Expose as MCP tool\"]').click()");
  type_into(*s, ".agents-settings input[aria-label='Most tool calls']", "12");
  click_button(*s, ".agents-settings", "Save settings");
  ASSERT_TRUE(s->wait_for("return (document.querySelector('.agents-welcome') || {}).textContent || ''", "Ask me when the tide is high.")) << text_of(*s, ".toast-text");
  EXPECT_EQ(text_of(*s, ".agents-suggested"), "When is high tide today?");
  EXPECT_EQ(s->script("return document.querySelector('.agents-settings input[aria-label=\"Most tool calls\"]').value").get<std::string>(), "12");
  app.keep_screenshot("agents-canvas-settings");
  s->script("document.querySelector('.agents-settings').open = false");

  // A second agent without a cadence: the compact form offers the agents without a schedule (it and the seeded ones), not the bot.
  type_into(*s, ".agents-new input[aria-label=Name]", "digest");
  type_into(*s, ".agents-new textarea[aria-label=Instructions]", "Summarise what changed in my notes");
  click_button(*s, ".agents-new", "Create agent");
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('.agents-list li')].some((li) => li.textContent.startsWith('Digest'))", true));
  click_button(*s, ".agents-schedules", "Add schedule");
  const std::string offered = "return [...document.querySelectorAll('.agents-schedule-form select')[0].options].map((o) => o.textContent)";
  ASSERT_TRUE(s->wait_for(offered + ".includes('Digest')", true)) << s->text(offered);
  EXPECT_FALSE(s->script(offered + ".includes('Tide Watcher')").get<bool>());
  s->script("const sel = document.querySelectorAll('.agents-schedule-form select')[0]; const o = [...sel.options].find((x) => x.textContent === 'Digest');"
            "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(sel, o.value); sel.dispatchEvent(new Event('change', {bubbles: true}));");
  choose(*s, ".agents-schedule-form select[aria-label=Unit]", "hours");
  s->script("document.querySelector('.agents-list button[data-agent=tide-watcher]').click()");
  ASSERT_TRUE(s->wait_for("return ((document.querySelector('.agents-corpus') || {}).textContent || '').includes('2 chunks')", true));
  const auto shot = app.keep_screenshot("agents-canvas-corpus-and-schedule-form");
  if (!shot.empty()) std::cout << "screenshot: " << shot << "\n";

  click_button(*s, ".agents-schedule-form", "Save schedule");
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.agents-schedules tr').length", 2));
  EXPECT_NE(text_of(*s, ".agents-schedules").find("Digestevery 60 h"), std::string::npos) << text_of(*s, ".agents-schedules");

  // Pinned, the bot has a launch chip in the canvas header; a chat agent's chip opens its chat.
  click_button(*s, ".agents-detail header", "Pin");
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('.agent-chip')].map((c) => c.textContent).join(',')", "Tide Watcher"));
  s->script("document.querySelector('.agents-list button[data-agent=digest]').click()");
  s->script("document.querySelector('.agent-chip').click()");
  EXPECT_TRUE(s->wait_for("return document.querySelector('.agents-detail h2').textContent", "Tide Watcher"));
  app.keep_screenshot("agents-canvas-schedules");

  record_toasts(*s);
  // Publishing shows what leaves the machine first; the manifest and the bundle reach the hub.
  click_button(*s, ".agents-detail header", "Publish to hub");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[aria-label=\"Publish agent\"]')", true)) << text_of(*s, ".toast-text");
  EXPECT_NE(text_of(*s, "[aria-label=\"Publish agent\"]").find("Answer questions about the tides"), std::string::npos);
  EXPECT_NE(text_of(*s, "[aria-label=\"Publish agent\"]").find("2 of them from the corpus"), std::string::npos) << text_of(*s, "[aria-label=\"Publish agent\"]");
  app.keep_screenshot("agents-publish-confirmation");
  click_button(*s, "[aria-label=\"Publish agent\"]", "Publish");
  ASSERT_TRUE(s->wait_for("return ((document.querySelector('.toast-text') || {}).textContent || '').startsWith('Published tide-watcher-')", true));
  const json log = fakes.log("hub");
  int puts = 0;
  for (const auto& r : log)
    if (r["method"] == "PUT" && r["path"].get<std::string>().rfind("/v1/agents/tide-watcher-", 0) == 0) ++puts;
  EXPECT_EQ(puts, 2) << log.dump(1);

  // Browsing the hub lists it; the review offers its tools and installs only the ticked ones.
  click_button(*s, ".agents-hub", "Browse hub agents");
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.agents-hub li').length", 1));
  click_button(*s, ".agents-hub", "Review & install");
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[aria-label=\"Install agent\"]')", true));
  EXPECT_NE(text_of(*s, "[aria-label=\"Install agent\"]").find("corpus binding (re-attach your own folder after install)"), std::string::npos);
  EXPECT_NE(text_of(*s, "[aria-label=\"Install agent\"]").find("expose-as-MCP-tool (re-enable manually if intended)"), std::string::npos);
  app.keep_screenshot("agents-install-review");
  s->script("document.querySelector('[aria-label=\"Install agent\"] input[type=checkbox]').click()");
  click_button(*s, "[aria-label=\"Install agent\"]", "Install");
  ASSERT_TRUE(s->wait_for("return window.__toasts.some((t) => t.startsWith('Installed \"tide-watcher\" with its bundle (4 files)'))", true)) << s->text("return window.__toasts");
  EXPECT_TRUE(s->wait_for("return [...document.querySelectorAll('.agents-list li')].filter((li) => li.textContent.startsWith('Tide Watcher')).length", 2));

  // The hub list offers to remove what this machine published; removing it deletes it on the hub.
  ASSERT_TRUE(s->wait_for("return [...document.querySelectorAll('.agents-hub li button')].some((b) => b.textContent === 'Remove from hub')", true));
  app.keep_screenshot("agents-hub-remove");
  click_button(*s, ".agents-hub", "Remove from hub");
  ASSERT_TRUE(s->wait_for("return document.querySelectorAll('.agents-hub li').length", 0)) << text_of(*s, ".toast-text");
  int deletes = 0;
  for (const auto& r : fakes.log("hub"))
    if (r["method"] == "DELETE" && r["path"].get<std::string>().rfind("/v1/agents/tide-watcher-", 0) == 0) ++deletes;
  EXPECT_EQ(deletes, 1) << fakes.log("hub").dump(1);
}
