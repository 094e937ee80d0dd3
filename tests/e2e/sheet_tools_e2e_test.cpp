// The sheet tools driven by a scripted model in the real window: a write over
// cells that hold data is asked about, a second write of the same run joins
// the question as its second act, and a "yes" typed into the prompt bar lands
// both; a write by reference to a sheet page that is not on screen goes
// through the page store into packs.sqlite3; an unattended run started from a
// pinned agent's chip on the sheet is refused the same overwrite.
#include <gtest/gtest.h>

#include "support/agent_script.h"
#include "support/process.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

std::string cell_text(Session& s, const std::string& ref) {
  return s.text("const c = document.querySelector('.sheet-grid .cell[data-ref=\"" + ref + "\"]'); return c ? c.textContent : '';");
}

std::string tool_result(Session& s, int nth) {
  int seen = 0;
  const json trace = agent_trace(s);
  for (const auto& e : trace["events"])
    if (e["kind"] == "tool_end" && seen++ == nth) return e.value("result", "");
  return "";
}

// The result of the nth call (0-based) of one tool, over the trace's events.
std::string result_of(Session& s, const std::string& tool, int nth) {
  int seen = 0;
  const json trace = agent_trace(s);
  for (const auto& e : trace["events"])
    if (e["kind"] == "tool_end" && e.value("name", "") == tool && seen++ == nth) return e.value("result", "");
  return "";
}

const char* kSetData = "agent_tools_canvas_context_sheet_set_data_both";
const char* kLoadCanvas = "agent_tools_nav_hydrate_app_both";

}  // namespace

TEST(SheetToolsEndToEnd, OverwriteIsAskedJoinedAndLandsAndAWriteByReferenceReachesTheStore) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  const std::string doc = s.open_first_doc();
  ASSERT_FALSE(doc.empty());

  s.script("document.querySelector('.page-rail .new-page').click()");
  s.script("document.querySelector('.new-page-menu [data-kind=sheet]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.sheet-grid')", true));
  const std::string page = s.text("return window.__halmTest.workspaceState().currentPackId");
  s.script(R"JS(
    const st = window.__halmTest.workspaceState();
    const wb = JSON.parse(JSON.stringify(st.packs[st.currentPackId].content));
    wb.sheets[wb.active].cells = { A1: { value: "old 1" }, A2: { value: "old 2" }, A3: { value: "old 3" } };
    window.__halmTest.commitPack(st.currentPackId, wb, "user-edit");
  )JS");
  ASSERT_TRUE(s.wait_for("return (document.querySelector('.sheet-grid .cell[data-ref=\"A1\"]') || {}).textContent || ''", "old 1"));

  // Two writes of one turn: the first over occupied cells is staged, the second joins it.
  use_fake_hub(s, fakes);
  script_turn(fakes, {{{kSetData, {{"start", "A1"}, {"data", json::array({json::array({"new 1"}), json::array({"new 2"})})}}}}, {{kSetData, {{"start", "B1"}, {"data", json::array({json::array({"added"})})}}}}},
              "The change is waiting for your yes.");
  deliver(s, "test:agent:run", {{"prompt", "Put the new figures in"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(s, "answer", 0)) << agent_trace(s).dump(1);
  EXPECT_NE(tool_result(s, 0).find("this write is act 1 of a change the user is being asked to confirm on screen"), std::string::npos) << tool_result(s, 0);
  EXPECT_NE(tool_result(s, 1).find("this write is act 2 of a change"), std::string::npos) << tool_result(s, 1);
  EXPECT_EQ(cell_text(s, "A1"), "old 1");
  EXPECT_EQ(cell_text(s, "B1"), "");
  EXPECT_TRUE(s.wait_for("return Array.from(document.querySelectorAll('.toast-text')).some((t) => t.textContent.startsWith('I have 2 changes lined up for “Spreadsheet”, covering A1:A2, B1.'))", true))
      << toasts(s);
  app.keep_screenshot("sheet-overwrite-question");

  // "yes" in the prompt bar answers it: both acts land, the cell not written keeps its value.
  json answered = hook(s, "routePrompt", json::array({"yes", "sheet"}));
  EXPECT_EQ(answered["ok"].value("actionId", ""), "sheet.overwrite_cells") << answered.dump();
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.sheet-grid .cell[data-ref=\"A2\"]') || {}).textContent || ''", "new 2")) << cell_text(s, "A2");
  EXPECT_EQ(cell_text(s, "A1"), "new 1");
  EXPECT_EQ(cell_text(s, "B1"), "added");
  EXPECT_EQ(cell_text(s, "A3"), "old 3");

  // By reference, with the sheet off screen: the page store writes it, and the store file holds it.
  hook(s, "navigateTo", {doc});
  ASSERT_TRUE(s.wait_for("return window.__halmTest.workspaceState().currentPackId", doc)) << s.text("return window.__halmTest.workspaceState().currentPackId");
  // The by-reference tools load with their family, as a model is told to do.
  script_turn(fakes, {{{"agent_tools_nav_hydrate_app_both", {{"family", "sheet"}}}}, {{"agent_tools_sheet_set_cells_both", {{"doc", page}, {"start", "C1"}, {"data", json::array({json::array({"by reference"})})}}}}}, "Written.");
  deliver(s, "test:agent:run", {{"prompt", "Note it in the sheet"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(s, "answer", 1)) << agent_trace(s).dump(1);
  EXPECT_EQ(tool_result(s, 3).rfind("(", 0), std::string::npos) << tool_result(s, 3);
  const auto db = app.data_dir() / "packs.sqlite3";
  EXPECT_TRUE(wait_sql(db, "SELECT content FROM packs WHERE pack_id='" + page + "' AND deleted=0", "by reference"))
      << sqlite_cli(db, "SELECT substr(content, 1, 400) FROM packs WHERE pack_id='" + page + "'");
  EXPECT_NE(sqlite_cli(db, "SELECT content FROM packs WHERE pack_id='" + page + "' AND deleted=0").find("new 1"), std::string::npos);

  // An unattended run started from the sheet's own header (a pinned agent's chip) may not
  // overwrite cells that hold data: there is no one to ask, so nothing is written.
  s.script(R"JS(
    const st = window['__halmStore_halm-agents-v1'];
    st.setState({ agents: [...st.getState().agents, { id: 'agent-filler', name: 'filler', instructions: 'fill in the figures', createdAt: Date.now(), history: [], mode: 'autonomous', toolGrants: ['agent_tools_canvas_context_sheet_set_data_both'] }] });
  )JS");
  hook(s, "openSurface", {"agent"});
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.agents-canvas .agents-list button[data-agent=filler]')", true)) << toasts(s);
  s.script("document.querySelector('.agents-canvas .agents-list button[data-agent=filler]').click()");
  ASSERT_TRUE(s.wait_for("const b = document.querySelector('.agents-canvas .agents-list button.active'); return b ? b.dataset.agent : null", "filler"));
  s.script("[...document.querySelectorAll('.agents-canvas .agents-actions button')].find((b) => b.textContent.trim() === 'Pin').click()");
  hook(s, "navigateTo", {page});
  ASSERT_TRUE(s.wait_for("return (document.querySelector('.sheet-grid .cell[data-ref=\"A1\"]') || {}).textContent || ''", "new 1"));
  // Pinned chips sit in the focus-mode header (Ctrl+Shift+F).
  s.send_keys(s.find("body"), "\xEE\x80\x89\xEE\x80\x88" "F" "\xEE\x80\x80");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.app.focus .agent-chip')", true)) << s.text("return document.querySelector('.main').outerHTML.slice(0, 600)");
  const size_t asked = infer_bodies(fakes).size();
  script_sse(fakes, declared(json::array({{{"kind", "show"}}})));
  script_sse(fakes, reply("", {{"agent_tools_nav_hydrate_app_both", {{"family", "canvas"}}}}));
  script_sse(fakes, reply("", {{kSetData, {{"start", "A1"}, {"data", json::array({json::array({"unattended"})})}}}}));
  script_sse(fakes, reply("Left the sheet as it was."));
  s.script("document.querySelector('.agent-chip').click()");
  const std::string kFiller = "window['__halmStore_halm-agents-v1'].getState().agents.find((a) => a.id === 'agent-filler')";
  ASSERT_TRUE(s.wait_for("const a = " + kFiller + "; return a && a.history[0] ? a.history[0].status : null", "completed", 300))
      << s.script("return JSON.stringify(" + kFiller + ")").dump() << toasts(s);
  // The model was answered with the refusal, and the cells kept what they held.
  const json bodies = infer_bodies(fakes);
  ASSERT_GT(bodies.size(), asked + 1);
  EXPECT_NE(bodies.back().dump().find("already has data and this run has no one to ask. Nothing was written."), std::string::npos) << bodies.back().dump().substr(0, 4000);
  EXPECT_EQ(cell_text(s, "A1"), "new 1");
  app.keep_screenshot("sheet-unattended-declined");
}

// An agent that asks to clear a sheet holding data is asked about first: "no"
// keeps every cell, "yes" empties the sheet and the editor's undo brings it
// back. Its reads give what the grid shows, LAMBDA names and script functions
// included, and the generic canvas tools read a deck as slides and blocks.
TEST(SheetToolsEndToEnd, ClearAsksFirstReadsCustomFunctionsAndReadsADeckAsADeck) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  auto sp = app.start();
  Session& s = *sp;
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s.wait_workspace());
  ASSERT_FALSE(s.open_first_doc().empty());
  use_fake_hub(s, fakes);

  s.script("document.querySelector('.page-rail .new-page').click()");
  s.script("document.querySelector('.new-page-menu [data-kind=sheet]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.sheet-grid')", true));
  s.script(R"JS(
    const st = window.__halmTest.workspaceState();
    const wb = JSON.parse(JSON.stringify(st.packs[st.currentPackId].content));
    wb.definedNames = { DOUBLE: "=LAMBDA(x, x*2)" };
    wb.functions = { TRIPLE: { name: "TRIPLE", params: ["x"], body: "x * 3", description: "three times" } };
    wb.sheets[wb.active].cells = { A1: { value: "Item" }, B1: { value: "4" }, C1: { value: "", formula: "=DOUBLE(B1)" }, D1: { value: "", formula: "=TRIPLE(B1)" } };
    window.__halmTest.commitPack(st.currentPackId, wb, "user-edit");
  )JS");
  ASSERT_TRUE(s.wait_for("return (document.querySelector('.sheet-grid .cell[data-ref=\"D1\"]') || {}).textContent || ''", "12", 60)) << cell_text(s, "D1");
  EXPECT_EQ(cell_text(s, "C1"), "8");

  // The formula bar names the custom functions a formula being edited calls.
  s.pointer_click(".sheet-grid .cell[data-ref=\"D1\"]");
  s.script("document.querySelector('.formula-bar input[aria-label=Formula]').focus()");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.formula-hint') || {}).textContent || ''", "ƒ TRIPLE(x) — three times")) << s.text("return (document.querySelector('.formula-hint') || {}).textContent || ''");
  app.keep_screenshot("sheet-formula-hint");
  s.send_keys(s.find(".formula-bar input[aria-label=Formula]"), "\xEE\x80\x8C");  // Escape

  // What the model reads is what the grid shows.
  script_turn(fakes, {{{"agent_tools_canvas_context_sheet_get_range_both", {{"range", "A1:D1"}}}}}, "Read it.");
  deliver(s, "test:agent:run", {{"prompt", "What does row 1 say?"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(s, "answer", 0)) << agent_trace(s).dump(1);
  EXPECT_NE(result_of(s, "agent_tools_canvas_context_sheet_get_range_both", 0).find("\"values\":[[\"Item\",4,8,12]]"), std::string::npos) << agent_trace(s).dump(1);

  // A clear of the occupied sheet is a question; "no" keeps it whole.
  const char* kClear = "agent_tools_canvas_context_canvas_clear_both";
  const std::string question = "return Array.from(document.querySelectorAll('.toast-text')).some((t) => t.textContent.startsWith('Clear the whole sheet? 4 cell(s) in A1:D1 hold data and would be emptied.'))";
  script_turn(fakes, {{{kLoadCanvas, {{"family", "canvas"}}}}, {{kClear, json::object()}}}, "Waiting for your answer.");
  deliver(s, "test:agent:run", {{"prompt", "Start the sheet over"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(s, "answer", 1)) << agent_trace(s).dump(1);
  EXPECT_NE(result_of(s, kClear, 0).find("not written yet — A1:D1 already holds data"), std::string::npos) << agent_trace(s).dump(1);
  EXPECT_TRUE(s.wait_for(question, true)) << toasts(s);
  app.keep_screenshot("sheet-clear-question");
  json answered = hook(s, "routePrompt", json::array({"no", "sheet"}));
  EXPECT_EQ(answered["ok"].value("kind", ""), "cancelled") << answered.dump();
  EXPECT_EQ(cell_text(s, "A1"), "Item");
  EXPECT_EQ(cell_text(s, "D1"), "12");

  // Asked again, "yes" empties it, and the editor's undo brings every cell back.
  script_turn(fakes, {{{kLoadCanvas, {{"family", "canvas"}}}}, {{kClear, json::object()}}}, "Waiting for your answer.");
  deliver(s, "test:agent:run", {{"prompt", "Start the sheet over, really"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(s, "answer", 2)) << agent_trace(s).dump(1);
  EXPECT_TRUE(s.wait_for(question, true)) << toasts(s);
  answered = hook(s, "routePrompt", json::array({"yes", "sheet"}));
  EXPECT_EQ(answered["ok"].value("actionId", ""), "sheet.overwrite_cells") << answered.dump();
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.sheet-grid .cell[data-ref=\"A1\"]') || {}).textContent || ''", "")) << cell_text(s, "A1");
  EXPECT_EQ(cell_text(s, "B1"), "");
  s.script("document.querySelector('.sheet-grid').focus()");
  s.send_keys(s.find(".sheet-grid"), "\xEE\x80\x89z\xEE\x80\x80");  // Ctrl+Z
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.sheet-grid .cell[data-ref=\"A1\"]') || {}).textContent || ''", "Item")) << cell_text(s, "A1");
  EXPECT_TRUE(s.wait_for("return (document.querySelector('.sheet-grid .cell[data-ref=\"D1\"]') || {}).textContent || ''", "12", 60)) << cell_text(s, "D1");

  // A deck on screen reads as slides and blocks through the generic canvas tool.
  s.script("document.querySelector('.page-rail .new-page').click()");
  s.script("document.querySelector('.new-page-menu [data-kind=slides]').click()");
  ASSERT_TRUE(s.wait_for("return !!document.querySelector('.slides-editor')", true)) << s.text("return document.querySelector('.main') ? document.querySelector('.main').className : ''");
  script_turn(fakes, {{{kLoadCanvas, {{"family", "canvas"}}}}, {{"canvas_get_overview", json::object()}}}, "It is a deck.");
  deliver(s, "test:agent:run", {{"prompt", "What is on this deck?"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(s, "answer", 3)) << agent_trace(s).dump(1);
  const std::string overview = result_of(s, "canvas_get_overview", 0);
  EXPECT_NE(overview.find("\"kind\":\"slides\""), std::string::npos) << overview;
  EXPECT_NE(overview.find("slide(s), "), std::string::npos) << overview;
  EXPECT_NE(overview.find("blocks total"), std::string::npos) << overview;
}
