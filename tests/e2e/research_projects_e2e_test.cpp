// Research projects in the real window against the fake hub: a project is
// created from the Projects canvas, one section is researched (its chip goes
// researching → drafted, then ready after its check, and its text shows in
// the document), Markdown and Word exports land in outputs/, and the
// timeline lists what happened; the page's open-templates action shows the
// template picker. Then scripted agent turns: project_create's outline waits
// on the run's card, a typed reply revises it without asking the agent, and
// "Run research" builds and opens the project; project_replan and
// project_outline_edit only propose, on the project page. A second project
// runs a round with a search and a piece, shows its history, exports Word and
// PDF with the piece as its snapshot, is cancelled mid-sweep, restored, and
// deleted from the list. Screenshots of both canvases, the picker, the
// proposal card and the exported project are kept.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "e2e/xkeys.h"
#include "support/agent_script.h"
#include "support/fake_services.h"
#include "support/run_tool.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {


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

json prompt_run(Session& s) { return s.script("return window.__halmTest.snapshot().promptCanvas.active"); }

bool run_status_is(Session& s, const std::string& status, int tries = 600) {
  return s.wait_for("const a = window.__halmTest.snapshot().promptCanvas.active; return a ? a.status : null", status, tries);
}

void type_prompt(Session& s, const std::string& text) { s.send_keys(s.find("textarea[aria-label='AI prompt']"), text + "\xEE\x80\x87"); }

// Waits until the run of `prompt` has ended accepted.
bool run_accepted(Session& s, const std::string& prompt) {
  return s.wait_for("const a = window.__halmTest.snapshot().promptCanvas.active; return !!a && a.prompt === " + json(prompt).dump() + " && a.status === 'accepted'", true, 600);
}

// Clicks the button whose text is `label` inside `within`.
void click_text(Session& s, const std::string& within, const std::string& label) {
  s.script("const b = [...document.querySelectorAll(arguments[0] + ' button')].find((x) => x.textContent.trim() === arguments[1]); b.click()", json::array({within, label}));
}

const char* kOutline =
    "id: queue-pick\nversion: 1\nname: Queue pick\ndescription: One message queue for every service.\noutput: { format: doc }\nsections:\n"
    "  - { id: needs, title: Needs, order: 1, description: What the services need from a queue }\n"
    "  - { id: options, title: Options, order: 2, description: The queues worth comparing, depends_on: [needs] }\n";

// Picks the ADR template in the create form the way React sees a user's choice.
void choose_adr_template(Session& s) {
  s.script(
      "const el = document.querySelector('[data-testid=project-template]');"
      "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, 'builtin/adr');"
      "el.dispatchEvent(new Event('change', {bubbles: true}));");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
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
  use_fake_hub(s, fakes);

  // The Projects rail opens the projects canvas; a project is made from the ADR template.
  click(s, ".apps-rail button[aria-label='Projects']");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=projects-canvas]')", true)) << read_file(app.host_log());
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=project-create]')", true));
  s.send_keys(s.find("[data-testid=project-name]"), "Queue ADR");
  choose_adr_template(s);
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
  click(s, "[data-testid=template-picker] button[aria-label=Close]");
  ASSERT_TRUE(s.wait_for("return !document.querySelector('[data-testid=template-picker]')", true, 100));

  // An agent turn asks for a project: the outline it drafts waits on the run's card for the user.
  ASSERT_FALSE(s.open_first_doc().empty());
  script_sse(fakes, declared(json::array({{{"kind", "show"}}})));
  script_sse(fakes, reply("", {{"agent_tools_nav_hydrate_app_both", {{"family", "project"}}}}));
  script_sse(fakes, reply("", {{"project_create", {{"intent", "Pick one message queue for all our services"}}}}));
  script_sse(fakes, text_reply(kOutline));
  script_sse(fakes, reply("<reply>The outline is on screen for your review."));
  type_prompt(s, "Start a research project that picks our message queue");
  ASSERT_TRUE(run_status_is(s, "awaiting-reply")) << prompt_run(s).dump(1) << "\n" << s.script("return window.__halmTest.snapshot().agentTrace").dump(1);
  json card = prompt_run(s);
  EXPECT_EQ(card["receipt"].get<std::string>().rfind("Proposed outline: “Queue pick” — 2 sections\nOne message queue for every service.\n\n1. Needs — What the services need from a queue", 0), 0u) << card.dump(1);
  EXPECT_TRUE(s.wait_for("const c = document.querySelector('.prompt-card'); return !!c && c.textContent.includes('2. Options')", true, 100));
  EXPECT_EQ(s.script("return [...document.querySelectorAll('.prompt-card-options button')].map((b) => b.textContent)"), json::array({"Run research", "Discard"}));
  app.keep_screenshot("research-outline-proposal");

  // A typed change goes to the proposal: the outline author revises it; the agent is not asked again.
  const size_t asked_before = infer_bodies(fakes).size();
  script_sse(fakes, text_reply(std::string(kOutline).replace(std::string(kOutline).find("name: Queue pick"), 16, "name: Queue choice")));
  type_prompt(s, "call it Queue choice");
  ASSERT_TRUE(s.wait_for("const a = window.__halmTest.snapshot().promptCanvas.active; return !!a && a.status === 'awaiting-reply' && a.receipt.includes('“Queue choice”')", true, 600))
      << prompt_run(s).dump(1);
  const json bodies = infer_bodies(fakes);
  ASSERT_EQ(bodies.size(), asked_before + 1);
  EXPECT_NE(bodies.back().dump().find("Revise it per this instruction, and return the FULL corrected YAML only:\\ncall it Queue choice"), std::string::npos) << bodies.back().dump();

  // "Run research" builds it: the template, the project, a tagged run, and the project on screen.
  click_text(s, ".prompt-card-options", "Run research");
  ASSERT_TRUE(s.wait_for("const a = window.__halmTest.snapshot().promptCanvas.active; return !!a && a.status === 'accepted' && a.receipt.startsWith('**Queue choice** is built:')", true, 900))
      << prompt_run(s).dump(1);
  // The project page that opens is the new one's, with nothing left over from the project shown before.
  ASSERT_TRUE(s.wait_for("const c = document.querySelector('[data-testid=project-canvas]'); return !!c && c.textContent.includes('queue-choice') && !!document.querySelector('[data-testid=chip-options]')", true, 300))
      << s.script("return document.body.innerText").dump();
  EXPECT_EQ(s.script("return document.body.innerText.includes('Queue ADR')"), false);
  EXPECT_TRUE(s.wait_for("const t = document.body.innerText; return t.includes('Queue choice') && t.includes('is built: 2 drafted')", true, 100)) << s.script("return document.body.innerText").dump();
  app.keep_screenshot("research-outline-built");
  const fs::path built = find_dir(app.home().root(), "queue-choice");
  ASSERT_FALSE(built.empty());
  EXPECT_EQ(run_tool({"git", "-C", built.string(), "tag", "-l"}).out, "halm-run-1\n");

  // project_replan from an instruction only proposes: the page shows it, the template on disk stays.
  const std::string before_replan = read_file(built / "template.yaml");
  script_sse(fakes, declared(json::array({{{"kind", "show"}}})));
  script_sse(fakes, reply("", {{"agent_tools_nav_hydrate_app_both", {{"family", "project"}}}}));
  script_sse(fakes, reply("", {{"project_replan", {{"project", "queue-choice"}, {"instruction", "add a risks section"}}}}));
  script_sse(fakes, text_reply(std::string(kOutline).replace(std::string(kOutline).find("name: Queue pick"), 16, "name: Queue choice") +
                               "  - { id: risks, title: Risks, order: 3, description: What could go wrong }\n"));
  script_sse(fakes, reply("<reply>The re-plan is on the project page."));
  type_prompt(s, "Add a risks section to the queue choice project");
  ASSERT_TRUE(s.wait_for("const r = document.querySelector('[data-testid=replan]'); return !!r && r.textContent.includes('Added: risks')", true, 600))
      << prompt_run(s).dump(1) << "\n" << s.script("return document.body.innerText").dump();
  EXPECT_EQ(read_file(built / "template.yaml"), before_replan);
  ASSERT_TRUE(run_accepted(s, "Add a risks section to the queue choice project")) << prompt_run(s).dump(1);

  // project_outline_edit with whole YAML replaces the standing proposal; approving it on the page re-plans and researches.
  script_sse(fakes, declared(json::array({{{"kind", "show"}}})));
  script_sse(fakes, reply("", {{"agent_tools_nav_hydrate_app_both", {{"family", "project"}}}}));
  const std::string edited = std::regex_replace(before_replan, std::regex("title: Options"), "title: Choices");
  script_sse(fakes, reply("", {{"project_outline_edit", {{"project", "queue-choice"}, {"yaml", edited}}}}));
  script_sse(fakes, reply("<reply>The edited outline is on the project page."));
  type_prompt(s, "The queue choice outline should call Options Choices instead");
  ASSERT_TRUE(s.wait_for("const r = document.querySelector('[data-testid=replan]'); return !!r && r.textContent.includes('outline edited by an agent') && !r.textContent.includes('Added: risks')", true, 600))
      << prompt_run(s).dump(1) << "\n" << s.script("return document.body.innerText").dump();
  click_text(s, "[data-testid=replan]", "Approve & run →");
  ASSERT_TRUE(s.wait_for("return document.body.innerText.includes('queue-choice is built:')", true, 900)) << s.script("return document.body.innerText").dump();
  EXPECT_NE(read_file(built / "template.yaml").find("Choices"), std::string::npos);
  EXPECT_NE(run_tool({"git", "-C", built.string(), "log", "--format=%s"}).out.find("re-planned outline"), std::string::npos);
}

// A round is an agent turn: the fake hub's model searches, writes a piece, then
// streams its section text; the page shows the text as it comes, the piece
// lands anchored in the section and the round's cost is the fake's usage
// priced. Then a sweep is cancelled from the page after its first section:
// the sections it had not reached keep their text and their status.
TEST(ResearchProjectsEndToEnd, RoundWithToolsStreamsAndASweepIsCancelled) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  use_fake_hub(s, fakes);

  click(s, ".apps-rail button[aria-label='Projects']");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=project-create]')", true)) << read_file(app.host_log());
  s.send_keys(s.find("[data-testid=project-name]"), "Queue Round");
  choose_adr_template(s);
  click(s, "[data-testid=project-create]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=chip-context]')", true)) << s.script("return document.body.innerText").dump();
  const fs::path folder = find_dir(app.home().root(), "Queue Round");
  ASSERT_FALSE(folder.empty());

  // The round: a search, a piece, then the text in many pieces, flushed slowly enough to be seen arriving.
  script_sse(fakes, reply("", {{"agent_tools_web_search_both", {{"query", "message queue throughput"}}}}));
  script_sse(fakes, reply("", {{"project_artifact_write", {{"title", "Queue throughput"}, {"html", "<html><body><table><tr><td>3 queues</td></tr></table></body></html>"}}}}));
  json text = json::array({ev("message_start", {{"message", {{"id", "msg"}, {"type", "message"}, {"role", "assistant"}, {"content", json::array()},
                                                              {"usage", {{"input_tokens", 1200}, {"output_tokens", 1}}}}}}),
                           ev("content_block_start", {{"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}})});
  for (int i = 0; i < 12; ++i)
    text.push_back(ev("content_block_delta", {{"index", 0}, {"delta", {{"type", "text_delta"}, {"text", "The team runs " + std::to_string(i + 3) + " queues today and needs one. "}}}}));
  text.push_back(ev("content_block_stop", {{"index", 0}}));
  text.push_back(ev("message_delta", {{"delta", {{"stop_reason", "end_turn"}}}, {"usage", {{"output_tokens", 400}}}}));
  text.push_back(ev("message_stop", json::object()));
  fakes.script("hub", json{{"path", "/v1/infer/*"}, {"sse", text}, {"chunkSizes", json::array({160})}, {"chunkDelayMs", 250}}.dump());
  click(s, "[data-testid=research-context]");
  ASSERT_TRUE(s.wait_for("const l = document.querySelector('[data-testid=live-context]'); return !!l && l.textContent.includes('The team runs 3 queues')", true, 600))
      << chip(s, "context") << "\n" << s.script("return document.body.innerText").dump();
  EXPECT_EQ(chip(s, "context"), "researching");
  EXPECT_EQ(s.script("return document.querySelector('[data-testid=live-context]').textContent.includes('runs 14 queues')"), false);
  app.keep_screenshot("research-round-streaming");
  ASSERT_TRUE(s.wait_for("return document.querySelector('[data-testid=chip-context]').textContent", "drafted", 600))
      << chip(s, "context") << "\n" << s.script("return document.body.innerText").dump();
  EXPECT_TRUE(s.wait_for("return document.querySelector('[data-testid=project-document]').textContent.includes('runs 14 queues')", true));

  // What the model was offered and sent back: the tools, then the search's sources numbered after the first ones.
  const json asked = infer_bodies(fakes);
  ASSERT_GE(asked.size(), 3u);
  std::vector<std::string> offered;
  for (const auto& t : asked[asked.size() - 3]["tools"]) offered.push_back(t["name"].get<std::string>());
  EXPECT_EQ(offered, (std::vector<std::string>{"agent_tools_web_search_both", "project_artifact_write"})) << asked[asked.size() - 3].dump();
  EXPECT_NE(asked[asked.size() - 2].dump().find("SOURCES:"), std::string::npos);

  // The piece is a file in artifacts/, anchored in the section; the cost is the usage priced.
  const std::string source = read_file(folder / "source.md");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(source, m, std::regex("<!-- halm:artifact=(artifacts/context-queue-throughput-[0-9a-f]{8}\\.html) -->"))) << source;
  const std::string piece = m[1].str();
  EXPECT_LT(source.find("runs 14 queues"), source.find(piece));
  EXPECT_LT(source.find("<!-- halm:section=context -->"), source.find(piece));
  EXPECT_NE(read_file(folder / piece).find("3 queues"), std::string::npos);
  const std::string history = read_file(folder / ".halm" / "history.jsonl");
  std::smatch c;
  ASSERT_TRUE(std::regex_search(history, c, std::regex("\"event\":\"section.research.complete\"[^\\n]*\"costUsd\":([0-9.e-]+)"))) << history;
  EXPECT_GT(std::stod(c[1].str()), 0.0) << history;
  EXPECT_NE(history.find("\"artifacts\":[\"" + piece + "\"]"), std::string::npos) << history;
  EXPECT_NE(history.find("\"tools\":[\"agent_tools_web_search_both\",\"project_artifact_write\"]"), std::string::npos) << history;
  ASSERT_TRUE(s.wait_for("const c = document.querySelector('[data-testid=project-cost]'); return !!c && /Cost so far: \\$0\\.0[0-9]*[1-9]/.test(c.textContent)", true, 300))
      << s.script("return document.body.innerText").dump();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app.keep_screenshot("research-round-done");

  // The section's own history lists its round; the status line counts the sections by status.
  click(s, "[data-testid=history-context]");
  ASSERT_TRUE(s.wait_for("const l = document.querySelector('[data-testid=section-log-context]'); return !!l && l.textContent.includes('section.research.complete')", true, 300))
      << s.script("return document.body.innerText").dump();
  EXPECT_EQ(s.script("return document.querySelector('[data-testid=status-counts]').textContent"), "3 pending · 1 drafted");

  // Word and the quick PDF: the piece goes in as its snapshot, and the read-back parsed each file. The snapshot
  // written with the piece is removed first, so the export has to take it again.
  const fs::path png = folder / (piece.substr(0, piece.size() - 5) + ".png");
  ASSERT_TRUE(fs::exists(png));
  fs::remove(png);
  const auto export_as = [&](const std::string& format, const std::string& file) {
    s.script(
        "const el = document.querySelector('[data-testid=export-format]');"
        "Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, 'value').set.call(el, arguments[0]);"
        "el.dispatchEvent(new Event('change', {bubbles: true}));",
        json::array({format}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    click(s, "[data-testid=export]");
    return s.wait_for("return document.body.innerText.includes('Exported outputs/" + file + "')", true, 600);
  };
  ASSERT_TRUE(export_as("docx", "queue-round.docx")) << s.script("return document.body.innerText").dump() << read_file(app.host_log());
  EXPECT_TRUE(s.script("return /read back \\d+ bytes, \\d+ paragraph\\(s\\)/.test(document.body.innerText)").get<bool>()) << s.script("return document.body.innerText").dump();
  ASSERT_TRUE(fs::exists(png)) << read_file(app.host_log());
  EXPECT_EQ(read_file(png).substr(1, 3), "PNG");
  const fs::path docx = folder / "outputs" / "queue-round.docx";
  auto word = run_tool({"/usr/bin/python3", "-c",
                        "import docx,sys\nd=docx.Document(sys.argv[1])\nprint(len(d.inline_shapes))\nprint('\\n'.join(p.text for p in d.paragraphs))", docx.string()});
  ASSERT_EQ(word.status, 0) << word.out;
  EXPECT_EQ(word.out.substr(0, 2), "1\n") << word.out;
  EXPECT_NE(word.out.find("runs 14 queues"), std::string::npos) << word.out;
  ASSERT_TRUE(export_as("pdf", "queue-round.pdf")) << s.script("return document.body.innerText").dump();
  EXPECT_TRUE(s.script("return /read back \\d+ bytes, \\d+ page\\(s\\)/.test(document.body.innerText)").get<bool>()) << s.script("return document.body.innerText").dump();
  const fs::path pdf = folder / "outputs" / "queue-round.pdf";
  auto text_out = run_tool({"pdftotext", pdf.string(), "-"});
  EXPECT_NE(text_out.out.find("14 queues today"), std::string::npos) << text_out.out;
  auto images = run_tool({"pdfimages", "-list", pdf.string()});
  EXPECT_GE(std::count(images.out.begin(), images.out.end(), '\n'), 3) << images.out;  // two header lines, then one per picture
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app.keep_screenshot("research-exported");

  // A named checkpoint shows on its commit in the timeline.
  click(s, "[data-testid=timeline]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=checkpoint-name]')", true, 300));
  s.send_keys(s.find("[data-testid=checkpoint-name]"), "before the sweep");
  click(s, "[data-testid=checkpoint]");
  ASSERT_TRUE(s.wait_for("const t = document.querySelector('[data-testid=checkpoint-tag]'); return !!t && t.textContent", "before the sweep", 300))
      << s.script("return document.body.innerText").dump();

  // A sweep, cancelled while its first section is researched: that section goes back to pending, the rest are untouched.
  const std::string before = read_file(folder / "source.md");
  for (int i = 0; i < 3; ++i) fakes.script("hub", json{{"path", "/v1/infer/*"}, {"sse", text_reply("Drafted by the sweep.")}, {"delayMs", 4000}}.dump());
  click(s, "[data-testid=research-all]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=cancel-run]')", true, 300));
  ASSERT_TRUE(s.wait_for("return [...document.querySelectorAll('[data-testid^=chip-]')].some((c) => c.textContent === 'researching')", true, 300));
  click(s, "[data-testid=cancel-run]");
  ASSERT_TRUE(s.wait_for("return document.body.innerText.includes('Queue Round is built: cancelled')", true, 600)) << s.script("return document.body.innerText").dump();
  EXPECT_EQ(read_file(folder / "source.md"), before);
  for (const char* id : {"options", "decision", "consequences"}) EXPECT_EQ(chip(s, id), "pending") << id;
  EXPECT_EQ(chip(s, "context"), "drafted");
  EXPECT_NE(read_file(folder / ".halm" / "history.jsonl").find("\"event\":\"run.cancelled\""), std::string::npos);
  EXPECT_TRUE(s.wait_for("return !document.querySelector('[data-testid=cancel-run]')", true, 100));

  // The timeline restores the project as it was made: the round's text goes, as a new commit.
  click(s, "[data-testid=timeline]");
  ASSERT_TRUE(s.wait_for("return document.querySelectorAll('[data-testid=timeline-list] [data-testid=restore]').length > 0", true, 300))
      << s.script("return document.body.innerText").dump();
  s.script("const b = [...document.querySelectorAll('[data-testid=timeline-list] [data-testid=restore]')]; b[b.length - 1].click()");
  ASSERT_TRUE(s.wait_for("return document.body.innerText.includes('Restored from ')", true, 300)) << s.script("return document.body.innerText").dump();
  EXPECT_EQ(read_file(folder / "source.md").find("runs 14 queues"), std::string::npos);
  EXPECT_EQ(run_tool({"git", "-C", folder.string(), "log", "-1", "--format=%s"}).out.rfind("Restored from ", 0), 0u);
  EXPECT_TRUE(s.wait_for("return !document.querySelector('[data-testid=project-document]').textContent.includes('runs 14 queues')", true, 300));

  // Back on the list, a project is deleted only once the second button confirms it; it leaves the list and the recent ones.
  click_text(s, "[data-testid=project-canvas]", "← Projects");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=project-delete]')", true, 300)) << s.script("return document.body.innerText").dump();
  click(s, "[data-testid=project-delete]");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=project-delete-confirm]')", true, 100));
  EXPECT_TRUE(fs::exists(folder));
  click(s, "[data-testid=project-delete-confirm]");
  ASSERT_TRUE(s.wait_for("return !document.body.innerText.includes('Queue Round')", true, 300)) << s.script("return document.body.innerText").dump();
  EXPECT_FALSE(fs::exists(folder));

  // A file imported from the list is the new project's text: its heading that names a section is that
  // section, and no empty template section is added after it.
  const fs::path notes = app.home().root() / "queue-notes.md";
  {
    std::ofstream out(notes, std::ios::binary);
    out << "Field notes on our queues.\n\n## Context\n\nWe run 3 queues today.\n";
  }
  s.send_keys(s.find("[data-testid=project-name]"), "Queue Notes");
  choose_adr_template(s);
  click_text(s, "[data-testid=projects-canvas]", "Import a file…");
  ASSERT_TRUE(choose_in_file_dialog(app.display(), "Open", notes.string())) << "no open dialog";
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('[data-testid=project-canvas]') && document.querySelector('[data-testid=project-document]').textContent.includes('We run 3 queues today.')", true, 600))
      << s.script("return document.body.innerText").dump();
  const fs::path imported = find_dir(app.home().root(), "Queue Notes");
  ASSERT_FALSE(imported.empty());
  EXPECT_EQ(read_file(imported / "source.md"), "# Queue Notes\n\nField notes on our queues.\n\n<!-- halm:section=context -->\n## Context\n\nWe run 3 queues today.\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app.keep_screenshot("research-imported");
}
