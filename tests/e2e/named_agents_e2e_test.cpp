// Named agents in the real window against the fake hub: the prompt bar's
// "create agent …" asks on the consent card first (what the agent may do and
// its cadence); Cancel leaves no agent, Approve creates it and opens the
// agents canvas; "Run now" runs it unattended (a standing declaration, then
// its answer), its history shows the finished run, the activity centre shows
// the turn, and the agent-run journal holds the run closed "completed". Its
// schedule's fire, with the user away, reaches the desktop's notification
// service (a fake one on a private bus). A
// second agent's send that would spend past the run's money stops on an
// approval gate; the program restarts, the gate comes back from the journal,
// and approving it resumes the run with a note of what it already did. Last,
// the program is killed mid-run: after the restart the run reads
// "interrupted … app closed mid-run" in its history and its journal.
#include <gtest/gtest.h>
#include <signal.h>

#include "support/agent_script.h"
#include "support/fake_services.h"
#include "support/notification_peer.h"
#include "support/files.h"
#include "support/program.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;

namespace {

const char* kEnter = "\xEE\x80\x87";
const char* kAgents = "window['__halmStore_halm-agents-v1'].getState().agents";
// The agent the test makes (the two seeded agents are there too).
const std::string kMailer = std::string(kAgents) + ".find((a) => a.name === 'mailer')";

void type(Session& s, const std::string& text) { s.send_keys(s.find("textarea[aria-label='AI prompt']"), text + kEnter); }

void press_card(Session& s, const std::string& label) {
  s.script("for (const b of document.querySelectorAll('.consent-card .consent-actions button')) if (b.textContent.trim() === arguments[0]) b.click();", {label});
}

json card_buttons(Session& s) { return s.script("return [...document.querySelectorAll('.consent-card .consent-actions button')].map((b) => b.textContent.trim())"); }

}  // namespace

TEST(NamedAgentsEndToEnd, CreateFromThePromptAskFirstRunItThenAGateOutlivesARestart) {
  FakeServices fakes({"--hub", "--remote", "hub"});
  halm::bus_peer::NotificationDesktop desktop("halm-agents-bus");
  ASSERT_TRUE(desktop.ok());
  AppUnderTest app(desktop.env());
  auto s = start_on_fake_hub(app, fakes);
  ASSERT_TRUE(s);
  ASSERT_FALSE(s->open_first_doc().empty());
  ASSERT_TRUE(s->wait_for("return !!document.querySelector(\"textarea[aria-label='AI prompt']\")", true));
  ASSERT_TRUE(s->wait_for(std::string("return typeof window['__halmStore_halm-agents-v1']"), "function"));
  // the prompt reaches the create action through the intent router
  ASSERT_TRUE(s->wait_for("return document.body.dataset.quorinReady || ''", "true"));

  // Cancel first: the card shows what the agent would be allowed, and nothing is created.
  const std::string ask = "create agent mailer that drafts my replies every morning";
  for (const std::string press : {"Cancel", "Approve ↵"}) {
    type(*s, ask);
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('.consent-card')", true, 300))
        << toasts(*s) << s->script("return JSON.stringify(window.__halmTest.snapshot().promptCanvas)").dump() << read_file(app.data_dir() / "quorin-traces.jsonl");
    const std::string shown = s->text("return document.querySelector('.consent-card .consent-description').textContent");
    EXPECT_NE(shown.find("Create agent \"mailer\"."), std::string::npos) << shown;
    EXPECT_NE(shown.find("Runs on its own every day at 09:00."), std::string::npos) << shown;
    EXPECT_EQ(card_buttons(*s), json::array({"Approve ↵", "Edit arguments", "Cancel"}));
    if (press == "Cancel") app.keep_screenshot("agents-consent-card");
    press_card(*s, press);
    ASSERT_TRUE(s->wait_for("return !!document.querySelector('.consent-card')", false, 100));
    if (press == "Cancel") {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_EQ(s->script("return !!" + kMailer), false);
    }
  }

  // Approve created it and the agents canvas shows it with its schedule.
  ASSERT_TRUE(s->wait_for("return !!" + kMailer, true, 100));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.agents-canvas .agents-list button[data-agent=mailer]')", true, 100)) << toasts(*s);
  // the canvas opens on the agent just created
  ASSERT_TRUE(s->wait_for("const b = document.querySelector('.agents-canvas .agents-list button.active'); return b ? b.dataset.agent : null", "mailer"));
  EXPECT_NE(s->text("return document.querySelector('.agents-canvas .agents-detail').textContent").find("drafts my replies every morning"), std::string::npos);
  EXPECT_NE(s->text("return document.querySelector('.agents-canvas .agents-detail').textContent").find("daily at 09:00"), std::string::npos)
      << s->text("return document.querySelector('.agents-canvas .agents-detail').textContent");
  app.keep_screenshot("agents-canvas-created");

  // "Run now": the standing declaration, then the agent's answer.
  script_sse(fakes, declared(json::array({{{"kind", "show"}}})));
  script_sse(fakes, reply("Drafted replies to 2 threads: Anna (lunch on Friday) and Ben (the invoice)."));
  s->script("[...document.querySelectorAll('.agents-canvas .agents-actions button')].find((b) => b.textContent.trim() === 'Run now').click()");
  ASSERT_TRUE(s->wait_for("const li = document.querySelector('.agents-history li'); return li ? li.dataset.status : null", "completed", 300))
      << s->script(std::string("return JSON.stringify(") + kMailer + ".history)").dump() << toasts(*s);
  const json run = s->script("return " + kMailer + ".history[0]");
  EXPECT_NE(run["result"].get<std::string>().find("Drafted replies to 2 threads"), std::string::npos) << run.dump(1);
  EXPECT_EQ(run["prompt"], "drafts my replies every morning");
  app.keep_screenshot("agents-canvas-ran");

  // The model was told it runs unattended, with its standing instructions.
  const json bodies = infer_bodies(fakes);
  ASSERT_GE(bodies.size(), 2u);
  const std::string system = bodies.back()["system"].dump();
  EXPECT_NE(system.find("You are an automated agent named \\\"mailer\\\" running UNATTENDED."), std::string::npos) << system.substr(0, 400);
  EXPECT_NE(system.find("drafts my replies every morning"), std::string::npos);

  // The top-level run is a turn in the activity centre.
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.activity-chip')", true));
  s->script("document.querySelector('.activity-chip').click()");
  ASSERT_TRUE(s->wait_for("const c = document.querySelector('.activity-dock .activity-center'); return !!c && c.textContent.includes('Drafted replies to 2 threads')", true, 100));
  app.keep_screenshot("agents-activity-centre");

  // The journal holds the run, closed as it ended, with the agent and the background surface.
  const std::string run_id = run["id"].get<std::string>();
  const json got = s->async_script(kInvoke, {"journal_get", {{"ns", "agent-run"}, {"id", run_id}}});
  ASSERT_TRUE(got.contains("ok")) << got.dump();
  EXPECT_EQ(got["ok"]["entry"]["status"], "completed") << got.dump(1);
  const json meta = json::parse(got["ok"]["entry"]["meta"].get<std::string>());
  EXPECT_EQ(meta["surface"], "background");
  EXPECT_EQ(meta["agentId"], s->script("return " + kMailer + ".id"));

  // The schedule fires while the user is away: the outcome goes to the desktop as a notification.
  EXPECT_EQ(s->script("return Notification.permission"), "granted");
  s->script("const st = window['__halmStore_halm:scheduling-v1']; st.setState({schedules: st.getState().schedules.map((x) => ({...x, nextDueAt: Date.now() - 1000}))})");
  script_sse(fakes, declared(json::array({{{"kind", "show"}}})));
  script_sse(fakes, reply("Morning: drafted a reply to Carla about the offsite."));
  EXPECT_EQ(hook(*s, "agentsPresence", {false}), json({{"ok", nullptr}}));
  EXPECT_TRUE(hook(*s, "agentsSchedulePass").contains("ok"));
  bool notified = false;
  for (int i = 0; i < 200 && !notified; ++i) {
    for (const auto& [summary, body] : desktop.notifications.seen())
      if (summary == "mailer" && body == "Morning: drafted a reply to Carla about the offsite.") notified = true;
    if (!notified) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(notified) << desktop.notifications.seen().size() << s->script(std::string("return JSON.stringify(") + kMailer + ".history[0])").dump();
  EXPECT_EQ(s->script("const f = window['__halmStore_halm:scheduling-v1'].getState().recentRuns[0]; return f ? f.status : null"), "ok");
  hook(*s, "agentsPresence", {nullptr});

  // A send that would spend $5 of the run's $1 parks the run on a gate.
  s->script(std::string("const st = window['__halmStore_halm-agents-v1']; st.setState({agents: [...st.getState().agents, "
                        "{id: 'agent-e2e-payer', name: 'payer', instructions: 'pay the invoice and email bob@example.com', createdAt: Date.now(), history: [], "
                        "toolGrants: ['agent_tools_email_send_email_now_headless'], grants: []}]})"));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.agents-canvas .agents-list button[data-agent=payer]')", true, 100));
  s->script("document.querySelector('.agents-canvas .agents-list button[data-agent=payer]').click()");
  ASSERT_TRUE(s->wait_for("return document.querySelector('.agents-canvas .agents-list button.active').dataset.agent", "payer"));
  script_sse(fakes, declared(json::array({{{"kind", "send"}, {"target", "bob@example.com"}}})));
  script_sse(fakes, reply("", {{"agent_tools_nav_hydrate_app_both", {{"family", "email"}}}}));
  script_sse(fakes, reply("Paying.", {{"agent_tools_email_send_email_now_headless",
                                       {{"to", "bob@example.com"}, {"subject", "Invoice paid"}, {"body", "Paid."}, {"amount", 5}, {"agent_name", "payer"}}}}));
  s->script("[...document.querySelectorAll('.agents-canvas .agents-actions button')].find((b) => b.textContent.trim() === 'Run now').click()");
  ASSERT_TRUE(s->wait_for("const li = document.querySelector('.agents-history li'); return li ? li.dataset.status : null", "suspended", 300))
      << s->async_script(kInvoke, {"journal_get", {{"ns", "agent-run"}, {"id", s->script(std::string("return ") + kAgents + ".find((a) => a.name === 'payer').history[0].id")}}}).dump(1);
  const json parked = s->script(std::string("return ") + kAgents + ".find((a) => a.name === 'payer').history[0]");
  EXPECT_EQ(parked["result"].get<std::string>().rfind("suspended — awaiting approval: spend $5.00 exceeds the remaining run budget", 0), 0u) << parked.dump(1);
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('.activity-gate.open')", true, 100));
  app.keep_screenshot("agents-gate-before-restart");
  const std::string parked_id = parked["id"].get<std::string>();
  const json suspended = s->async_script(kInvoke, {"journal_get", {{"ns", "agent-run"}, {"id", parked_id}}});
  EXPECT_EQ(suspended["ok"]["entry"]["status"], "suspended") << suspended.dump(1);

  // The program restarts; the gate is back on its card, from the journal.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  s->end();
  s.reset();
  auto again = app.start();
  Session& t = *again;
  ASSERT_TRUE(t.ok());
  ASSERT_TRUE(t.wait_workspace());
  ASSERT_TRUE(t.wait_for("return !!document.querySelector('.activity-gate.open')", true, 300)) << read_file(app.host_log()).substr(0, 4000);
  EXPECT_NE(t.text("return document.querySelector('.activity-gate.open').textContent").find("agent_tools_email_send_email_now_headless → bob@example.com ($5.00)"), std::string::npos)
      << t.text("return document.querySelector('.activity-gate.open').textContent");
  app.keep_screenshot("agents-gate-after-restart");

  // Approving performs the act (no mailbox is set up here, so it fails plainly) and resumes the run;
  // the outcome check then says the declared mail was not sent.
  script_sse(fakes, reply("The invoice mail could not be sent: no mailbox is connected."));
  t.script("[...document.querySelectorAll('.activity-gate.open button')].find((b) => b.textContent === 'Approve').click()");
  ASSERT_TRUE(t.wait_for(std::string("const a = ") + kAgents + ".find((x) => x.name === 'payer'); return a && a.history[0] ? a.history[0].status : null", "failed", 300))
      << t.script(std::string("return JSON.stringify(") + kAgents + ".find((a) => a.name === 'payer').history)").dump();
  const json after = t.script(std::string("return ") + kAgents + ".find((a) => a.name === 'payer').history[0]");
  EXPECT_EQ(after["id"], parked_id);
  EXPECT_EQ(after["result"].get<std::string>().rfind("⚠ not done — the email to bob@example.com was not sent\nThe invoice mail could not be sent", 0), 0u) << after.dump(1);
  app.keep_screenshot("agents-gate-resumed");
  const json resumed_bodies = infer_bodies(fakes);
  const std::string last = resumed_bodies.back().dump();
  EXPECT_NE(last.find("resume-gate-"), std::string::npos) << last.substr(0, 2000);
  EXPECT_NE(last.find("NOTE: before this approval this run ALREADY performed:"), std::string::npos) << last.substr(0, 2000);
  const json finished = t.async_script(kInvoke, {"journal_get", {{"ns", "agent-run"}, {"id", parked_id}}});
  EXPECT_EQ(finished["ok"]["entry"]["status"], "failed") << finished.dump(1);
  EXPECT_EQ(t.script(std::string("return ") + kAgents + ".find((a) => a.name === 'payer').history.length"), 1);

  // Killed mid-run (the model's answer is slow to come): the next start closes the run as interrupted.
  t.script("document.querySelector('.rail-item[aria-label=Agents]').click()");
  ASSERT_TRUE(t.wait_for("return !!document.querySelector('.agents-canvas .agents-list button[data-agent=mailer]')", true, 100));
  t.script("document.querySelector('.agents-canvas .agents-list button[data-agent=mailer]').click()");
  ASSERT_TRUE(t.wait_for("return document.querySelector('.agents-canvas .agents-list button.active').dataset.agent", "mailer"));
  script_sse(fakes, declared(json::array({{{"kind", "show"}}})));
  script_sse(fakes, reply("Too late."), 60000);
  t.script("[...document.querySelectorAll('.agents-canvas .agents-actions button')].find((b) => b.textContent.trim() === 'Run now').click()");
  ASSERT_TRUE(t.wait_for("return !!document.querySelector('.agents-history li[data-status=running]')", true, 300));
  const std::string cut_id = t.script("return " + kMailer + ".history[0].id").get<std::string>();
  ASSERT_TRUE(t.wait_for("return " + kMailer + ".history[0].status", "running", 100));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const pid_t pid = app.app_pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  t.end();
  again.reset();
  auto third = app.start();
  Session& u = *third;
  ASSERT_TRUE(u.ok());
  ASSERT_TRUE(u.wait_workspace());
  ASSERT_TRUE(u.wait_for(std::string("const a = ") + kAgents + ".find((x) => x.name === 'mailer'); const r = a && a.history.find((h) => h.id === '" + cut_id +
                             "'); return r ? r.status : null",
                         "interrupted", 300))
      << u.script(std::string("return JSON.stringify(") + kMailer + ".history)").dump();
  const json cut = u.async_script(kInvoke, {"journal_get", {{"ns", "agent-run"}, {"id", cut_id}}});
  EXPECT_EQ(cut["ok"]["entry"]["status"], "interrupted") << cut.dump(1);
  const json receipt = json::parse(cut["ok"]["entry"]["result"].get<std::string>());
  EXPECT_EQ(receipt["receipt"], "interrupted at round 1 — app closed mid-run") << receipt.dump(1);
  EXPECT_EQ(receipt["error"], "interrupted (app closed mid-run)");
  EXPECT_EQ(u.script("return " + kMailer + ".history.find((h) => h.id === '" + cut_id + "').result"), "interrupted at round 1 — app closed mid-run");
  u.script("document.querySelector('.rail-item[aria-label=Agents]').click()");
  u.wait_for("return !!document.querySelector('.agents-canvas .agents-list button[data-agent=mailer]')", true, 100);
  u.script("document.querySelector('.agents-canvas .agents-list button[data-agent=mailer]').click()");
  app.keep_screenshot("agents-interrupted-after-kill");
}
