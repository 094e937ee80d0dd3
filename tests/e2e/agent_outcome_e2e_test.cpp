// Scheduled named agents in the real window against a scripted model on the
// fake hub, and what their outcomes say: a run that uses up its steps before
// writing its declared document gets a continuation stage that writes it, and
// the final outcome names the page it landed; a write the store drops is
// reported as not durable; a copy of the Home page and a slide font size the
// deck does not hold are flagged by the checks over what the run landed; a
// deck a typed prompt made without recording its landing is filed on the run's
// ledger with its content hashes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/agent_script.h"
#include "support/fake_services.h"
#include "support/program.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const char* kAgentsStore = "window['__halmStore_halm-agents-v1']";
const char* kSchedStore = "window['__halmStore_halm:scheduling-v1']";
const char* kCreate = "agent_tools_pack_create_headless";
const char* kLoader = "agent_tools_nav_hydrate_app_both";

std::string agent_expr(const std::string& name) { return std::string(kAgentsStore) + ".getState().agents.find((a) => a.name === '" + name + "')"; }

// A standing agent with this toolbox and its hourly schedule (not yet due).
void add_agent(Session& s, const std::string& name, const json& tools) {
  s.script(std::string("const st = ") + kAgentsStore + "; const now = Date.now();"
               "st.setState({agents: [...st.getState().agents, {id: 'agent-e2e-' + arguments[0], name: arguments[0], instructions: 'keep the weekly pages',"
               " createdAt: now, history: [], toolGrants: arguments[1], grants: []}]});"
               "const sc = " + kSchedStore + ";"
               "sc.setState({schedules: [...sc.getState().schedules, {id: 'sched-e2e-' + arguments[0], agentId: 'agent-e2e-' + arguments[0],"
               " trigger: {kind: 'interval', everyMs: 3600000}, agent_tools_output_notify_both: false, enabled: true, createdAt: now,"
               " nextDueAt: now + 3600000, failureCount: 0}]});",
           {name, tools});
}

// Makes the agent's schedule due and runs the scheduler's pass; answers the agent's history once no run of it is running
// and it holds at least `runs` records.
json fire(Session& s, const std::string& name, size_t runs = 1) {
  s.script(std::string("const sc = ") + kSchedStore + "; const back = Date.now() - 3600000;"
               " sc.setState({schedules: sc.getState().schedules.map((x) => x.id === 'sched-e2e-' + arguments[0] ? {...x, nextDueAt: Date.now() - 1000, lastRunAt: x.lastRunAt && back} : x)})",
           {name});
  EXPECT_TRUE(hook(s, "agentsSchedulePass").contains("ok"));
  const std::string ended = "const a = " + agent_expr(name) + "; return !!a && a.history.length >= " + std::to_string(runs) +
                            " && a.history.every((r) => r.status !== 'running')";
  EXPECT_TRUE(s.wait_for(ended, true, 600)) << s.script("return JSON.stringify(" + agent_expr(name) + ".history)").dump();
  return s.script("return " + agent_expr(name) + ".history");
}

std::string results(const json& history) {
  std::string out;
  for (const auto& r : history) out += r.value("result", "") + "\n----\n";
  return out;
}

}  // namespace

TEST(AgentOutcomeEndToEnd, ContinuationStagesDroppedWritesAndLandingChecks) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->wait_for(std::string("return typeof ") + kAgentsStore, "function"));
  ASSERT_TRUE(s->wait_for(std::string("return typeof ") + kSchedStore, "function"));
  // the look at the result is the visual step's business, not these runs'
  deliver(*s, "test:verification:set", {{"visual", false}, {"analytical", true}});
  const json write_new = json::array({{{"kind", "write"}, {"target", "new"}}});

  // Twenty rounds of loading tools use up the run's steps before its declared document exists:
  // one continuation stage writes it, and the run's final outcome says so and names the page.
  add_agent(*s, "longrun", json::array({kCreate}));
  script_sse(fakes, declared(write_new));
  for (int i = 0; i < 20; ++i) script_sse(fakes, reply("", {{kLoader, {{"family", "docs"}}}}));
  script_sse(fakes, reply("", {{kCreate, {{"title", "Long report"}, {"markdown", "# Long report\n\nRevenue rose to 42 and costs fell to 17 this week."}}}}));
  script_sse(fakes, reply("Wrote the long report."));
  json history = fire(*s, "longrun", 2);
  json parent;
  for (const auto& r : history)
    if (r.value("result", "").find("continuation stage") != std::string::npos) parent = r;
  ASSERT_FALSE(parent.is_null()) << results(history);
  EXPECT_EQ(parent["status"], "completed") << parent.dump(1);
  const std::string outcome = parent["result"];
  EXPECT_EQ(outcome.rfind("completed after 1 continuation stage(s)", 0), 0u) << outcome;
  EXPECT_NE(outcome.find("landed: create — Created doc \"Long report\""), std::string::npos) << outcome;
  EXPECT_NE(outcome.find("(doc Long report)"), std::string::npos) << outcome;
  EXPECT_EQ(outcome.find("declared but not produced"), std::string::npos) << outcome;
  // the stage was told what was still to deliver
  const json bodies = infer_bodies(fakes);
  EXPECT_NE(bodies.dump().find("Still to deliver: write:new."), std::string::npos);

  // The store drops the page the next run writes: the run reports that its write did not land durably.
  add_agent(*s, "dropper", json::array({kCreate}));
  deliver(*s, "test:packs:drop-writes", {{"title", "Dropped weekly"}});
  script_turn(fakes, {{{kCreate, {{"title", "Dropped weekly"}, {"markdown", "# Dropped weekly\n\nRevenue 42."}}}}}, "Wrote the weekly page.", write_new);
  history = fire(*s, "dropper");
  const std::string dropped = history[0]["result"];
  EXPECT_NE(dropped.find("⚠ verify: the write did NOT land durably — its database row is missing. The content on screen is not saved."), std::string::npos) << dropped;
  EXPECT_NE(dropped.find("landed: create — Created doc \"Dropped weekly\""), std::string::npos) << dropped;

  // A run that copies the Home page into a page of its own is flagged.
  add_agent(*s, "copier", json::array({kCreate}));
  script_turn(fakes, {{{kCreate, {{"title", "Home"}, {"markdown", "# Home\n\nInbox · Calendar · Recent pages"}}}}}, "Copied the Home page.", write_new);
  history = fire(*s, "copier");
  const std::string copied = history[0]["result"];
  EXPECT_NE(copied.find("⚠ verify: the run created a copy of the global surface \"Home\", which has exactly one instance"), std::string::npos) << copied;

  // A deck made without any 96px text, whose run claims it set that size, gets the verdict.
  add_agent(*s, "decker", json::array({"agent_tools_agent_doc_create_deck_headless"}));
  script_turn(fakes,
              {{{"agent_tools_agent_doc_create_deck_headless",
                 {{"title", "Pitch"}, {"slides", json::array({{{"heading", "Our pitch"}, {"body", "Why now"}}})}}}}},
              "Made the deck and set the title font size to 96px.", write_new);
  history = fire(*s, "decker");
  const std::string deck = history[0]["result"];
  EXPECT_NE(deck.find("⚠ verify: the reply claims a slide font size of 96px, but the deck \"Pitch\" holds no text at that size"), std::string::npos) << deck;

  // the agents canvas shows the runs as the user finds them on coming back
  s->script("[...document.querySelectorAll('button, a, [role=button]')].find((b) => b.textContent.trim().endsWith('Agents') && b.textContent.trim().length < 12)?.click()");
  s->wait_for("return !!document.querySelector('.agents-canvas, [data-canvas=agents]') || document.body.textContent.includes('longrun')", true, 50);
  s->script("[...document.querySelectorAll('li, button, a, div')].find((e) => e.children.length === 0 && e.textContent.trim() === 'Longrun')?.click()");
  s->wait_for("return document.body.textContent.includes('completed after 1 continuation stage(s)')", true, 50);
  app.keep_screenshot("agent-outcome-runs");
}

// A deck made by a typed prompt lands through the run without a landing of its own on the run's ledger:
// the ledger gets a committed synthetic one carrying the content's hashes before and after and what changed,
// and the prompt card says what landed.
TEST(AgentOutcomeEndToEnd, AWriteTheRunDoesNotRecordIsFiledOnItsLedger) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app;
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);
  const std::string origin = s->open_first_doc();
  ASSERT_FALSE(origin.empty());
  ASSERT_TRUE(s->wait_for("return document.body.dataset.quorinReady || ''", "true"));
  deliver(*s, "test:verification:set", {{"visual", false}, {"analytical", true}});

  const json slides = json::array({{{"heading", "Harbour works"}, {"subheading", "Spring"}}, {{"heading", "The quay"}, {"bullets", {"Repair the wall", "New lights"}}}});
  script_turn(fakes, {{{"agent_tools_agent_doc_create_deck_headless", {{"title", "Harbour works"}, {"slides", slides}}}}}, "The harbour deck is made.",
              json::array({{{"kind", "write"}, {"target", "new"}}}));
  s->send_keys(s->find("textarea[aria-label='AI prompt']"), std::string("Put the harbour works into a two-slide deck") + "\xEE\x80\x87");
  const std::string active = "window.__halmTest.snapshot().promptCanvas.active";
  ASSERT_TRUE(s->wait_for("const a = " + active + "; return !!a && a.status === 'accepted'", true, 300)) << s->script("return " + active).dump(1) << toasts(*s);
  const std::string shown = s->script("return " + active + ".output").get<std::string>();
  EXPECT_EQ(shown.rfind("The harbour deck is made.\nlanded: create — Created presentation \"Harbour works\"", 0), 0u) << shown;
  // The answer stays above the bar on the page the prompt was typed on.
  s->script("document.querySelector(`[data-page-id='${arguments[0]}']`).click()", json::array({origin}));
  const std::string card = "((document.querySelector('.prompt-answer .prompt-card-body') || {}).textContent || '')";
  EXPECT_TRUE(s->wait_for("return " + card, shown, 100));
  const std::string run_id = s->script("return window.__halmTest.snapshot().promptCanvas.active.id").get<std::string>();

  const json run = s->async_script(kInvoke, {"run_get", {{"runId", run_id}}});
  ASSERT_TRUE(run.contains("ok") && run["ok"].is_object()) << run.dump(1);
  json filed;
  for (const auto& n : run["ok"]["nodes"])
    if (n["kind"] == "landing" && n["state"] == "committed") filed = n;
  ASSERT_FALSE(filed.is_null()) << run.dump(1);
  EXPECT_EQ(filed["nodeId"], "s1");
  const json receipt = json::parse(filed["receipt"].get<std::string>());
  EXPECT_EQ(receipt["synthetic"], true);
  EXPECT_EQ(filed["targetId"], "pack:" + receipt["packId"].get<std::string>());
  const std::regex hex("^[0-9a-f]{64}$");
  EXPECT_TRUE(std::regex_match(receipt["before"].get<std::string>(), hex)) << receipt.dump();
  EXPECT_TRUE(std::regex_match(receipt["after"].get<std::string>(), hex)) << receipt.dump();
  EXPECT_NE(receipt["before"], receipt["after"]);
  EXPECT_EQ(receipt["delta"]["unit"], "slides") << receipt.dump();
  EXPECT_EQ(receipt["delta"]["added"], 2) << receipt.dump();
  app.keep_screenshot("agent-outcome-synthetic-landing");
}
