// Research projects in the real window against the fake hub: a project is
// created from the Projects canvas, one section is researched (its chip goes
// researching → drafted, then ready after its check, and its text shows in
// the document), Markdown and Word exports land in outputs/, and the
// timeline lists what happened; the page's open-templates action shows the
// template picker. Screenshots of both canvases and the picker are kept.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_services.h"
#include "support/run_tool.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

const char* kStore = "window['__halmStore_halm-ai-settings']";

json ev(const std::string& type, json body) {
  body["type"] = type;
  return {{"event", type}, {"data", body}};
}

// A streamed hub answer holding one text block.
json text_reply(const std::string& text) {
  return json::array({
      ev("message_start", {{"message", {{"id", "msg"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
                                        {"usage", {{"input_tokens", 40}, {"output_tokens", 1}}}}}}),
      ev("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
      ev("content_block_delta", {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}}),
      ev("content_block_stop", {{"index", 0}}),
      ev("message_delta", {{"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 90}}}}),
      ev("message_stop", json::object()),
  });
}

void click(Session& s, const std::string& css) {
  s.script("document.querySelector(arguments[0]).click()", json::array({css}));
}

std::string chip(Session& s, const std::string& id) {
  json v = s.script("const c = document.querySelector(arguments[0]); return c ? c.textContent : ''", json::array({"[data-testid=chip-" + id + "]"}));
  return v.is_string() ? v.get<std::string>() : "";
}

fs::path find_dir(const fs::path& under, const std::string& name) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(under, fs::directory_options::skip_permission_denied, ec); it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory() && it->path().filename() == name) return it->path();
  return {};
}

}  // namespace

TEST(ResearchProjectsEndToEnd, CreateResearchCheckExportAndTimeline) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  ASSERT_TRUE(s.wait_for(std::string("return typeof ") + kStore, "function"));
  s.script(std::string(kStore) + ".setState({zanuHubUrl: arguments[0], zanuToken: 'hub-token', zanuApiKey: 'hub-token'," +
               "activeModels: {routing: '', intelligent: 'zanu:bedrock-claude', image: '', voice: '', embedding: ''}})",
           json::array({fakes.url("hub")}));

  // The Projects rail opens the projects canvas; a project is made from the ADR template.
  click(s, ".apps-rail button[aria-label='Projects']");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=projects-canvas]')", true)) << read_file(app.host_log());
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=project-create]')", true));
  s.send_keys(s.find("[data-testid=project-name]"), "Queue ADR");
  s.script(
      "const el = document.querySelector('[data-testid=project-template]');"
      "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, 'builtin/adr');"
      "el.dispatchEvent(new Event('change', {bubbles: true}));");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app.keep_screenshot("research-projects-canvas");
  click(s, "[data-testid=project-create]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=project-canvas]')", true))
      << s.script("return document.body.innerText").dump();
  EXPECT_EQ(chip(s, "context"), "pending");

  // Research: the hub drafts the section; the check's JSON makes it ready.
  std::string words;
  for (int i = 0; i < 30; ++i) words += "The team runs 3 queues today and needs one. ";
  fakes.script("hub", json{{"path", "/v1/infer/*"}, {"sse", text_reply(words)}}.dump());
  fakes.script("hub", json{{"path", "/v1/infer/*"}, {"sse", text_reply("{\"completeness\":0.9,\"groundedness\":0.95,\"missing\":[]}")}}.dump());
  click(s, "[data-testid=research-context]");
  ASSERT_TRUE(s.wait_for("const c = document.querySelector('[data-testid=chip-context]'); return c && c.textContent === 'drafted'", true, 600))
      << chip(s, "context") << "\n" << s.script("return document.body.innerText").dump();
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=project-document]').textContent.includes('runs 3 queues')", true));
  click(s, "[data-testid=check-context]");
  ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=chip-context]').textContent", "ready", 600))
      << chip(s, "context") << "\n" << s.script("return document.body.innerText").dump();

  // Markdown, then Word, from the Export button.
  const fs::path folder = find_dir(app.home().root(), "Queue ADR");
  ASSERT_FALSE(folder.empty());
  click(s, "[data-testid=export]");
  ASSERT_TRUE(s.wait_for("return document.body.innerText.includes('Exported outputs/queue-adr.md')", true, 300)) << s.script("return document.body.innerText").dump();
  s.script(
      "const el = document.querySelector('[data-testid=export-format]');"
      "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, 'docx');"
      "el.dispatchEvent(new Event('change', {bubbles: true}));");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  click(s, "[data-testid=export]");
  ASSERT_TRUE(s.wait_for("return document.body.innerText.includes('Exported outputs/queue-adr.docx')", true, 300)) << s.script("return document.body.innerText").dump();
  EXPECT_NE(read_file(folder / "outputs" / "queue-adr.md").find("runs 3 queues"), std::string::npos);
  EXPECT_EQ(read_file(folder / "outputs" / "queue-adr.docx").substr(0, 2), "PK");

  // The git CLI reads the research commit and its trailers.
  auto log = run_tool({"git", "-C", folder.string(), "log", "--format=%B"});
  EXPECT_NE(log.out.find("Researched: Context"), std::string::npos) << log.out;
  EXPECT_NE(log.out.find("halm-section: context"), std::string::npos) << log.out;

  // The other sections in one run (the hub's plain default answer drafts them), tagged as a run; the
  // context researched before it counts toward that run.
  click(s, "[data-testid=research-all]");
  ASSERT_TRUE(s.wait_for("return document.body.innerText.includes('Queue ADR is built:')", true, 900)) << s.script("return document.body.innerText").dump();
  EXPECT_EQ(run_tool({"git", "-C", folder.string(), "tag", "-l"}).out, "halm-run-1\n");

  click(s, "[data-testid=timeline]");
  ASSERT_TRUE(s.wait_for("const l = document.querySelector('[data-testid=timeline-list]'); return !!l && l.textContent.includes('Run 1: 4 section(s) researched')", true, 300))
      << s.script("return document.body.innerText").dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  app.keep_screenshot("research-project-page");

  // A new subject is saved as a "brief" commit, and the card offers to research again.
  s.send_keys(s.find("[data-testid=brief-subject]"), "Pick one queue for all services");
  click(s, "[data-testid=save-brief]");
  ASSERT_TRUE(s.wait_for("const c = document.querySelector('[data-testid=subject-changed]'); return !!c && c.textContent.includes('Subject changed — re-run the research?')", true, 300));
  EXPECT_EQ(run_tool({"git", "-C", folder.string(), "log", "-1", "--format=%s"}).out, "brief\n");
  EXPECT_NE(read_file(folder / "PROJECT.md").find("## This run\n\nPick one queue for all services\n"), std::string::npos) << read_file(folder / "PROJECT.md");

  // The page's open-templates action shows the picker with the built-ins.
  s.script("window.dispatchEvent(new CustomEvent('halm:open-templates', {detail: {}}))");
  ASSERT_TRUE(s.wait_for("const p = document.querySelector('[data-testid=template-picker]'); return !!p && p.textContent.includes('Market sizing')", true, 300));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app.keep_screenshot("research-template-picker");
}
