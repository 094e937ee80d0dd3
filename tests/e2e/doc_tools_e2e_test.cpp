// The document tools driven by a scripted model in the real window: a created
// document is edited by an anchored edit and the open editor shows it; a second
// create with the same title gets " (2)"; a delete waits on the consent card
// (refused: nothing goes; approved: the page goes, and "undo" typed into the
// prompt bar brings it back);
// a write at the global context tier shows its text on the card first; the
// agent exports the page as Word into Documents and imports the file back
// while the document is on screen.
#include <gtest/gtest.h>

#include <regex>

#include "support/agent_script.h"
#include "support/fake_services.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const char* kHasSecond = "const w = window.__halmTest.workspaceState(); return w.items.some((id) => (w.packs[id] || {}).title === 'Field plan (2)')";

const char* kLoader = "agent_tools_nav_hydrate_app_both";

int count_of(Session& s, const std::string& kind) {
  return s.script("return window.__halmTest.snapshot().agentTrace.events.filter((e) => e.kind === arguments[0]).length", {kind}).get<int>();
}

json titles(Session& s) {
  return s.script("const w = window.__halmTest.workspaceState(); return w.items.map((id) => (w.packs[id] || {}).title)");
}

bool has_title(Session& s, const std::string& title) {
  for (const auto& t : titles(s))
    if (t == title) return true;
  return false;
}

std::string card_tool(Session& s) {
  return s.text("const c = document.querySelector('.consent-card .consent-tool'); return c ? c.textContent : ''");
}

void press_card(Session& s, const std::string& label) {
  s.script("for (const b of document.querySelectorAll('.consent-card .consent-actions button')) if (b.textContent.trim() === arguments[0]) b.click();", {label});
}

}  // namespace

TEST(DocToolsEndToEnd, EditCreateDeleteAndGlobalContextThroughTheModel) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);

  // A document made by the agent, then one section changed by an anchored edit.
  script_turn(fakes, {{{"agent_tools_pack_create_headless", {{"title", "Field plan"}, {"markdown", "# Field plan\n\n## Budget\n\nWe spend 10 units.\n\n## Risks\n\nWeather."}}}}},
              "Created.");
  deliver(*s, "test:agent:run", {{"prompt", "Make a field plan"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(*s, "answer", 0)) << agent_trace(*s).dump(1);
  const std::string created = last_of(agent_trace(*s), "tool_end")["result"].get<std::string>();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(created, m, std::regex(R"(\(doc ([^)]+)\))"))) << created;
  const std::string doc = m[1];
  ASSERT_TRUE(s->wait_for("return (document.querySelector('.ProseMirror.doc-body') || {}).textContent?.includes('We spend 10 units.') ?? false", true))
      << created;

  // On the open document the turn writes through its write door, after reading the page.
  script_turn(fakes,
              {{{"agent_tools_doc_read_full_document_both", {{"doc_id", doc}}}},
               {{"agent_tools_doc_write", {{"op", "replace"}, {"old_string", "We spend 10 units."}, {"markdown", "We spend 12 units."}}}}},
              "Budget raised.");
  deliver(*s, "test:agent:run", {{"prompt", "Raise the budget to 12"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(*s, "answer", 1)) << agent_trace(*s).dump(1);
  const json edit = last_of(agent_trace(*s), "tool_end");
  EXPECT_EQ(edit["ok"], true) << edit.dump(1);
  EXPECT_TRUE(s->wait_for("return document.querySelector('.ProseMirror.doc-body').textContent.includes('We spend 12 units.')", true)) << edit.dump(1);
  EXPECT_TRUE(s->script("return document.querySelector('.ProseMirror.doc-body').textContent.includes('Weather.')").get<bool>());
  app.keep_screenshot("doc-tools-edited");

  // The same title again gets " (2)".
  script_turn(fakes, {{{"agent_tools_pack_create_headless", {{"title", "Field plan"}, {"markdown", "A second plan."}}}}}, "Made another.");
  deliver(*s, "test:agent:run", {{"prompt", "Make another field plan"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(*s, "answer", 2)) << agent_trace(*s).dump(1);
  EXPECT_TRUE(s->wait_for(kHasSecond, true)) << titles(*s).dump();

  // A delete asks first; refused, the page stays.
  const int answers = count_of(*s, "answer");
  script_turn(fakes, {{{kLoader, {{"family", "mutate"}}}, {"agent_tools_mutate_delete_document_both", {{"doc", "Field plan (2)"}}}}}, "Done asking.");
  deliver(*s, "test:agent:run", {{"prompt", "Delete the second plan"}, {"showMs", 0}});
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.consent-card')", true, 300)) << agent_trace(*s).dump(1);
  EXPECT_EQ(card_tool(*s), "agent_tools_mutate_delete_document_both");
  app.keep_screenshot("doc-tools-delete-card");
  EXPECT_TRUE(has_title(*s, "Field plan (2)"));
  press_card(*s, "Cancel");
  ASSERT_TRUE(turn_ended(*s, "answer", answers)) << agent_trace(*s).dump(1);
  EXPECT_TRUE(has_title(*s, "Field plan (2)")) << titles(*s).dump();

  // Approved, it goes.
  script_turn(fakes, {{{kLoader, {{"family", "mutate"}}}, {"agent_tools_mutate_delete_document_both", {{"doc", "Field plan (2)"}}}}}, "Deleted.");
  deliver(*s, "test:agent:run", {{"prompt", "Delete the second plan, really"}, {"showMs", 0}});
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.consent-card')", true, 300)) << agent_trace(*s).dump(1);
  press_card(*s, "Approve ↵");
  ASSERT_TRUE(turn_ended(*s, "answer", answers + 1)) << agent_trace(*s).dump(1);
  EXPECT_TRUE(s->wait_for(kHasSecond, false)) << titles(*s).dump();
  EXPECT_TRUE(has_title(*s, "Field plan"));

  // Undo from the prompt bar puts the deleted page back, without a run.
  deliver(*s, "test:prompt:submit", {{"prompt", "undo"}});
  EXPECT_TRUE(s->wait_for(kHasSecond, true)) << titles(*s).dump();
  app.keep_screenshot("doc-tools-undo-delete");
  EXPECT_EQ(count_of(*s, "answer"), answers + 2) << agent_trace(*s).dump(1);

  // A standing instruction at the global tier is shown on the card before it is saved.
  script_turn(fakes, {{{kLoader, {{"family", "doc"}}}, {"agent_tools_doc_write_context_file_both", {{"scope", "global"}, {"name", "style"}, {"content", "Always answer in French."}}}}},
              "Saved.");
  deliver(*s, "test:agent:run", {{"prompt", "Add a global style context file for all documents"}, {"showMs", 0}});
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.consent-card')", true, 300)) << agent_trace(*s).dump(1);
  EXPECT_NE(s->text("return document.querySelector('.consent-card').textContent").find("Always answer in French."), std::string::npos);
  app.keep_screenshot("doc-tools-global-context-card");
  press_card(*s, "Cancel");
  ASSERT_TRUE(turn_ended(*s, "answer", answers + 2)) << agent_trace(*s).dump(1);
  EXPECT_EQ(s->text("return localStorage.getItem('halm-context-global') || ''").find("French"), std::string::npos);

  // The agent exports the edited page as Word into Documents under its slug, then imports the file back:
  // the new page reads the edit and its title is made unique beside the two plans.
  const auto documents = app.home().root() / "Documents";
  std::filesystem::create_directories(documents);
  const int before_export = count_of(*s, "answer");
  script_turn(fakes, {{{kLoader, {{"family", "doc"}}}, {"agent_tools_doc_export_both", {{"format", "docx"}, {"ref", "Field plan"}, {"destination", "documents"}}}}},
              "Exported.");
  deliver(*s, "test:agent:run", {{"prompt", "Export the field plan as Word"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(*s, "answer", before_export)) << agent_trace(*s).dump(1);
  const json exported = json::parse(last_of(agent_trace(*s), "tool_end")["result"].get<std::string>(), nullptr, false);
  ASSERT_TRUE(exported.is_object() && exported.value("ok", false)) << agent_trace(*s).dump(1);
  EXPECT_EQ(exported["path"], (documents / "field-plan.docx").string()) << exported.dump();
  ASSERT_TRUE(std::filesystem::exists(documents / "field-plan.docx")) << exported.dump();

  // Asked on the document on screen: its write door does not stand in for an import, which makes a new page.
  script_turn(fakes, {{{kLoader, {{"family", "doc"}}}, {"agent_tools_doc_import_both", {{"path", (documents / "field-plan.docx").string()}, {"title", "Field plan"}}}}},
              "Imported.");
  deliver(*s, "test:agent:run", {{"prompt", "Import the Word file back"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(*s, "answer", before_export + 1)) << agent_trace(*s).dump(1);
  // The trace keeps the answer's start only (its loss text is long), so it is read as text.
  const std::string imported = last_of(agent_trace(*s), "tool_end")["result"].get<std::string>();
  EXPECT_EQ(imported.rfind("{\"ok\":true,", 0), 0u) << imported;
  EXPECT_NE(imported.find("\"title\":\"Field plan (3)\",\"via\":\"native-docx\""), std::string::npos) << imported;
  EXPECT_TRUE(has_title(*s, "Field plan (3)")) << titles(*s).dump();
  EXPECT_TRUE(s->wait_for("return (document.querySelector('.ProseMirror.doc-body') || {}).textContent?.includes('We spend 12 units.') ?? false", true)) << imported;
  app.keep_screenshot("doc-tools-imported-back");
}
