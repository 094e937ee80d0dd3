// Scheduled named agents that send mail, in the real window against a
// private Dovecot, the aiosmtpd peer and a scripted model on the fake hub:
// an agent with no send grant is denied and nothing reaches the SMTP peer;
// one granted a domain sends there and is denied another domain, and its
// next fire sends the same mail again (no duplicate of the last fire); one whose
// grant is capped at two sends two, and its third send parks the run on an
// approval gate; approving it sends that one message once and resumes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/agent_script.h"
#include "support/fake_services.h"
#include "support/files.h"
#include "support/keyring.h"
#include "support/mail_peers.h"
#include "support/program.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const std::string kUser = "ann@example.com";
const std::string kPass = "Pw-agentgate-imap";
const char* kSend = "agent_tools_email_send_email_now_headless";
const char* kAgentsStore = "window['__halmStore_halm-agents-v1']";
const char* kSchedStore = "window['__halmStore_halm:scheduling-v1']";

std::string agent_expr(const std::string& name) { return std::string(kAgentsStore) + ".getState().agents.find((a) => a.name === '" + name + "')"; }

// A standing agent whose toolbox holds the headless send, with exactly these act grants,
// and its hourly schedule (not yet due).
void add_agent(Session& s, const std::string& name, const json& grants) {
  s.script(std::string("const st = ") + kAgentsStore + "; const now = Date.now();"
               "st.setState({agents: [...st.getState().agents, {id: 'agent-e2e-' + arguments[0], name: arguments[0], instructions: 'post the weekly numbers',"
               " createdAt: now, history: [], toolGrants: [arguments[2]], grants: arguments[1]}]});"
               "const sc = " + kSchedStore + ";"
               "sc.setState({schedules: [...sc.getState().schedules, {id: 'sched-e2e-' + arguments[0], agentId: 'agent-e2e-' + arguments[0],"
               " trigger: {kind: 'interval', everyMs: 3600000}, agent_tools_output_notify_both: false, enabled: true, createdAt: now,"
               " nextDueAt: now + 3600000, failureCount: 0}]});",
           {name, grants, kSend});
}

json send(const std::string& agent, const std::string& to, const std::string& subject) {
  return {{"to", to}, {"subject", subject}, {"body", "The weekly numbers: revenue 42, costs 17."}, {"agent_name", agent}};
}

// One round per send: the loader, then each send in turn.
std::vector<ToolCalls> rounds_of(const std::string& agent, const std::vector<std::pair<std::string, std::string>>& sends) {
  std::vector<ToolCalls> rounds = {{{"agent_tools_nav_hydrate_app_both", {{"family", "email"}}}}};
  for (const auto& [to, subject] : sends) rounds.push_back({{kSend, send(agent, to, subject)}});
  return rounds;
}

// Makes the agent's schedule due (its last fire an hour back, so no failure back-off holds it)
// and runs the scheduler's pass, as its minute tick would; answers the new run's history record once it has ended.
json fire(Session& s, const std::string& name) {
  const json before = s.script("const a = " + agent_expr(name) + "; return a && a.history[0] ? a.history[0].id : null");
  s.script(std::string("const sc = ") + kSchedStore + "; const back = Date.now() - 3600000;"
               " sc.setState({schedules: sc.getState().schedules.map((x) => x.id === 'sched-e2e-' + arguments[0] ? {...x, nextDueAt: Date.now() - 1000, lastRunAt: x.lastRunAt && back} : x)})",
           {name});
  EXPECT_TRUE(hook(s, "agentsSchedulePass").contains("ok"));
  const std::string ended = "const a = " + agent_expr(name) + "; const r = a && a.history[0]; return !!r && r.id !== " + before.dump() + " && r.status !== 'running'";
  EXPECT_TRUE(s.wait_for(ended, true, 300)) << s.script("return JSON.stringify(" + agent_expr(name) + ".history)").dump();
  return s.script("return " + agent_expr(name) + ".history[0]");
}

// What the page told the model in its requests since `from` (tool results included).
std::string asked_since(const FakeServices& f, std::size_t from) {
  const json bodies = infer_bodies(f);
  std::string out;
  for (std::size_t i = from; i < bodies.size(); ++i) out += bodies[i].dump();
  return out;
}

}  // namespace

TEST(AgentMailGateEndToEnd, ScheduledSendsKeepToTheirGrantsAndCaps) {
  PrivateKeyring keyring;
  ASSERT_TRUE(keyring.ready());
  MailPeers peers({kUser + ":" + kPass});
  FakeServices fakes({"--hub", "--remote", "hub"});
  AppUnderTest app({{"DBUS_SESSION_BUS_ADDRESS", keyring.address()}, {"SSL_CERT_FILE", peers.ca()}});
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);
  ASSERT_TRUE(add_mail_account(*s, peers, kUser, kPass));
  ASSERT_TRUE(s->wait_for(std::string("return typeof ") + kAgentsStore, "function"));
  ASSERT_TRUE(s->wait_for(std::string("return typeof ") + kSchedStore, "function"));

  auto wait_sent = [&](std::size_t n) {
    json got;
    for (int i = 0; i < 100 && (got = peers.sent()).size() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return got;
  };
  const json declared_send = json::array({{{"kind", "send"}, {"target", "bob@example.com"}}});

  // No send grant: the send is denied with the reason to edit the agent, and nothing reaches the peer.
  add_agent(*s, "nogrant", json::array());
  std::size_t from = infer_bodies(fakes).size();
  script_turn(fakes, rounds_of("nogrant", {{"bob@example.com", "Weekly numbers"}}), "Could not send.", declared_send);
  json run = fire(*s, "nogrant");
  EXPECT_NE(run["status"], "suspended") << run.dump(1);
  std::string asked = asked_since(fakes, from);
  EXPECT_NE(asked.find("(denied: nogrant may not email bob@example.com — its instructions grant no send; edit the agent to allow it)"), std::string::npos) << asked.substr(0, 3000);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  EXPECT_EQ(peers.sent().size(), 0u) << peers.sent().dump(1);

  // A grant for one domain: the send there goes out, the one to another domain is denied.
  add_agent(*s, "domain", json::array({{{"capability", "send"}, {"scope", {"example.com"}}, {"cumulativeCap", 20}, {"period", "run"}}}));
  from = infer_bodies(fakes).size();
  script_turn(fakes, rounds_of("domain", {{"bob@example.com", "Weekly numbers"}, {"eve@elsewhere.test", "Weekly numbers"}}), "Sent to Bob; Eve is outside my grant.", declared_send);
  run = fire(*s, "domain");
  // the outcome check fails a run that was denied an act, and says which
  EXPECT_EQ(run["status"], "failed") << run.dump(1);
  EXPECT_EQ(run["result"].get<std::string>().rfind("⛔ denied: domain may not email eve@elsewhere.test — it may email only example.com", 0), 0u) << run.dump(1);
  asked = asked_since(fakes, from);
  EXPECT_NE(asked.find("Sent email autonomously: to=bob@example.com"), std::string::npos) << asked.substr(0, 3000);
  EXPECT_NE(asked.find("(denied: domain may not email eve@elsewhere.test — it may email only example.com; edit the agent to allow it)"), std::string::npos) << asked.substr(0, 3000);
  json sent = wait_sent(1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sent = peers.sent();
  ASSERT_EQ(sent.size(), 1u) << sent.dump(1);
  EXPECT_EQ(sent[0]["rcpts"], json::array({"bob@example.com"})) << sent[0].dump(1);
  EXPECT_EQ(sent[0]["headers"].value("X-Halm-Agent", ""), "domain");

  // The next fire sends the same mail again: each fire is its own slot, so it is no duplicate of the last one.
  script_turn(fakes, rounds_of("domain", {{"bob@example.com", "Weekly numbers"}}), "Sent to Bob.", declared_send);
  run = fire(*s, "domain");
  EXPECT_EQ(run["status"], "completed") << run.dump(1);
  wait_sent(2);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  sent = peers.sent();
  ASSERT_EQ(sent.size(), 2u) << sent.dump(1);
  EXPECT_EQ(sent[1]["rcpts"], json::array({"bob@example.com"}));
  EXPECT_EQ(sent[1]["headers"].value("Subject", ""), "Weekly numbers");

  // A grant capped at two: two sends go out, the third parks the run on an approval gate.
  add_agent(*s, "capped", json::array({{{"capability", "send"}, {"scope", {"example.com"}}, {"cumulativeCap", 2}, {"period", "run"}}}));
  from = infer_bodies(fakes).size();
  script_sse(fakes, declared(declared_send));
  for (const auto& r : rounds_of("capped", {{"bob@example.com", "Numbers 1"}, {"carl@example.com", "Numbers 2"}, {"dora@example.com", "Numbers 3"}})) script_sse(fakes, reply("", r));
  run = fire(*s, "capped");
  EXPECT_EQ(run["status"], "suspended") << run.dump(1);
  EXPECT_EQ(run["result"], "suspended — awaiting approval: send would exceed your grant (3/2 this run) — approve to send anyway") << run.dump(1);
  EXPECT_EQ(s->script(std::string("const f = ") + kSchedStore + ".getState().recentRuns.find((x) => x.scheduleId === 'sched-e2e-capped'); return f ? f.summary : null"),
            "suspended — awaiting approval");
  wait_sent(4);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  sent = peers.sent();
  ASSERT_EQ(sent.size(), 4u) << sent.dump(1);
  EXPECT_EQ(sent[2]["rcpts"], json::array({"bob@example.com"}));
  EXPECT_EQ(sent[3]["rcpts"], json::array({"carl@example.com"}));

  // The gate waits on its card; approving sends the held message once and resumes the run.
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.activity-gate.open')", true, 100));
  const std::string card = s->text("return document.querySelector('.activity-gate.open').textContent");
  EXPECT_NE(card.find(std::string(kSend) + " → dora@example.com"), std::string::npos) << card;
  s->script("document.querySelector('.activity-gate.open').scrollIntoView({block: 'center'})");
  app.keep_screenshot("agent-mail-gate-card");
  script_sse(fakes, reply("Sent all three."));
  s->script("[...document.querySelectorAll('.activity-gate.open button')].find((b) => b.textContent === 'Approve').click()");
  ASSERT_TRUE(s->wait_for("return " + agent_expr("capped") + ".history[0].status !== 'suspended'", true, 300))
      << s->script("return JSON.stringify(" + agent_expr("capped") + ".history)").dump();
  sent = wait_sent(5);
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  sent = peers.sent();
  ASSERT_EQ(sent.size(), 5u) << sent.dump(1);
  EXPECT_EQ(sent[4]["rcpts"], json::array({"dora@example.com"}));
  EXPECT_EQ(sent[4]["headers"].value("Subject", ""), "Numbers 3");
  const json resumed = s->script("return " + agent_expr("capped") + ".history");
  ASSERT_EQ(resumed.size(), 1u) << resumed.dump(1);
  EXPECT_EQ(resumed[0]["status"], "completed") << resumed.dump(1);
  s->script("const g = document.querySelector('.activity-gate'); if (g) g.scrollIntoView({block: 'start'})");
  app.keep_screenshot("agent-mail-gate-resumed");
}
