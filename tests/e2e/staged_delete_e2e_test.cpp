// Deletes of a slide and of sheet rows asked for by a scripted model: each
// waits on the consent card, which names what it will delete, and once
// approved deletes exactly that slide and that row.
#include <gtest/gtest.h>

#include <regex>

#include "support/agent_script.h"
#include "support/fake_services.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

// Each delete turn scripts this tool first, with the family it needs, then the delete itself, so
// the newest tool_end in the trace belongs to the delete.
const char* kLoader = "agent_tools_nav_hydrate_app_both";

// Takes the first capture group from the newest tool_end result, so call it after the create turn
// has ended and before another tool runs. No match gives an empty string, which the callers assert
// against.
std::string made_id(Session& s, const std::string& pattern) {
  const std::string made = last_of(agent_trace(s), "tool_end")["result"].get<std::string>();
  std::smatch m;
  if (!std::regex_search(made, m, std::regex(pattern))) return "";
  return m[1];
}

// Reads the page's in-memory workspace state, not the database.
json content_of(Session& s, const std::string& page) {
  return s.script("return window.__halmTest.workspaceState().packs[arguments[0]].content", {page});
}

std::string card_text(Session& s) {
  return s.text("const c = document.querySelector('.consent-card'); return c ? c.textContent : ''");
}

// Matches the whole trimmed label, arrow included. If no button matches, nothing is clicked and
// the failure only shows in the turn_ended wait that follows.
void approve(Session& s) {
  s.script("for (const b of document.querySelectorAll('.consent-card .consent-actions button')) if (b.textContent.trim() === 'Approve ↵') b.click();");
}

}  // namespace

TEST(StagedDeleteEndToEnd, ApprovedSlideAndRowDeletesDeleteExactlyWhatTheCardShowed) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);

  // Deleting the middle of three leaves a neighbour on both sides, so an off-by-one in either
  // direction changes the final headings.
  json slides = json::array({{{"heading", "Intro"}}, {{"heading", "Market"}}, {{"heading", "Team"}}});
  script_turn(fakes, {{{"agent_tools_agent_doc_create_deck_headless", {{"title", "Pitch"}, {"slides", slides}}}}}, "Deck made.");
  deliver(*s, "test:agent:run", {{"prompt", "Make a pitch deck"}, {"showMs", 0}});
  // The last argument rises from 0 to 3 over the four turns of this one session; a turn added in
  // between shifts the later numbers.
  ASSERT_TRUE(turn_ended(*s, "answer", 0)) << agent_trace(*s).dump(1);
  const std::string deck = made_id(*s, "Created presentation \"Pitch\" \\(([^)]+)\\)");
  ASSERT_FALSE(deck.empty()) << agent_trace(*s).dump(1);

  // The index counts from zero: 1 is Market, which the card calls slide 2.
  script_turn(fakes, {{{kLoader, {{"family", "slides"}}}, {"agent_tools_slides_delete_slide_both", {{"doc", deck}, {"index", 1}}}}}, "Slide deleted.");
  deliver(*s, "test:agent:run", {{"prompt", "delete slide 2"}, {"showMs", 0}});
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.consent-card')", true, 300)) << agent_trace(*s).dump(1);
  EXPECT_NE(card_text(*s).find("slide 2 (“Market”) on “Pitch”"), std::string::npos) << card_text(*s);
  app.keep_screenshot("staged-delete-slide-card");
  // The card is up but not yet approved, so all three slides must still be there.
  EXPECT_EQ(content_of(*s, deck)["slides"].size(), 3u);
  approve(*s);
  ASSERT_TRUE(turn_ended(*s, "answer", 1)) << agent_trace(*s).dump(1);
  const json ended = last_of(agent_trace(*s), "tool_end");
  EXPECT_EQ(ended["ok"], true) << ended.dump(1);
  ASSERT_TRUE(s->wait_for("return window.__halmTest.workspaceState().packs['" + deck + "'].content.slides.map((x) => x.heading).join('|')", "Intro|Team", 100)) << content_of(*s, deck).dump().substr(0, 800);

  json rows = json::array({json::array({"alpha"}), json::array({"beta"}), json::array({"gamma"}), json::array({"delta"})});
  script_turn(fakes, {{{"agent_tools_agent_doc_create_sheet_headless", {{"title", "Budget"}, {"data", rows}}}}}, "Sheet made.");
  deliver(*s, "test:agent:run", {{"prompt", "Make a budget sheet"}, {"showMs", 0}});
  ASSERT_TRUE(turn_ended(*s, "answer", 2)) << agent_trace(*s).dump(1);
  const std::string sheet = made_id(*s, "Created spreadsheet \"Budget\" \\(([^)]+)\\)");
  ASSERT_FALSE(sheet.empty()) << agent_trace(*s).dump(1);

  // Unlike the slide call, this names the document by title and counts from one, as a string: "3"
  // is gamma.
  script_turn(fakes, {{{kLoader, {{"family", "sheet"}}}, {"agent_tools_sheet_delete_rows_both", {{"doc", "Budget"}, {"at", "3"}}}}}, "Row deleted.");
  deliver(*s, "test:agent:run", {{"prompt", "delete row 3"}, {"showMs", 0}});
  // The selector accepts any card; the text check below ties it to this delete.
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.consent-card')", true, 300)) << agent_trace(*s).dump(1);
  EXPECT_NE(card_text(*s).find("row 3 on “Budget”"), std::string::npos) << card_text(*s);
  app.keep_screenshot("staged-delete-row-card");
  approve(*s);
  ASSERT_TRUE(turn_ended(*s, "answer", 3)) << agent_trace(*s).dump(1);
  // A missing cell reads as empty. Removing row 3 moves delta up to A3 and leaves A4 blank, hence
  // the trailing bar; merely clearing it would give "alpha|beta||delta".
  const std::string cells = "const c = window.__halmTest.workspaceState().packs['" + sheet + "'].content.sheets[0].cells; return ['A1','A2','A3','A4'].map((r) => (c[r] || {}).value || '').join('|')";
  EXPECT_TRUE(s->wait_for(cells, "alpha|beta|delta|", 100)) << content_of(*s, sheet).dump().substr(0, 800);
  app.keep_screenshot("staged-delete-row-done");
}
