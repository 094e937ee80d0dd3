// Agent runs in the real window: unsettled writes recorded before a restart
// are recovered when the workspace loads (a write whose page holds its effect
// is committed, one whose page does not goes back to prepared, and a run of a
// page process that died is interrupted with its lease released); and a page
// an agent holds shows the banner, takes no typing, and "Take over" lets its
// lease go. The run records are seeded and read back with halm-console over
// the program's own profile while the program is not running.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "support/app_console.h"
#include "support/process.h"
#include "support/webdriver.h"

using nlohmann::json;
using namespace halm::testing;
namespace fs = std::filesystem;

namespace {

// Each call takes a fresh snapshot from the page, so a loop that waits for a change has to call it
// again instead of keeping the first answer.
json state(Session& s) { return s.script("return window.__halmTest.workspaceState()"); }

// The run is its own owner: `runId` and `ownerRunId` are the same id, which `landing` repeats so
// that its nodes belong to this run.
json run_open(const std::string& run, const std::string& pack) {
  return call("run_open", {{"open",
                            {{"runId", run}, {"packId", pack}, {"ownerRunId", run}, {"relationKind", "new"}, {"door", "prompt"},
                             {"trigger", "prompt"}, {"surface", "foreground"}, {"planVersion", "v1"}, {"opPathPrefix", ""},
                             {"startedMs", 1}}}});
}

// Prepares a write on the run's ledger. `op` is the key that ties the node to its page: node n1
// with op w1 of r-seed matches a page commit whose effect names owner r-seed and op w1.
json landing(const std::string& run, const std::string& node, const std::string& pack, const std::string& op) {
  return call("node_prepare", {{"prepare",
                                {{"runId", run}, {"nodeId", node}, {"packId", pack}, {"ownerRunId", run}, {"opId", op},
                                 {"opPathPrefix", ""}, {"planVersion", "v1"}, {"kind", "landing"}, {"targetKind", "document"},
                                 {"targetId", "pack:" + pack}, {"contentJson", "{\"op\":\"append\",\"markdown\":\"x\"}"}}}});
}

// Moves a node that `landing` has prepared on to committing. With no settling call after it, the
// write stays open, which is the state a restart has to recover.
json committing(const std::string& run, const std::string& node) {
  return call("node_committing", {{"runId", run}, {"nodeId", node}, {"byRunId", run}, {"kind", "doc-write.write"}});
}

// Starts the program and opens its first document; answers {workspace id, page id}.
std::pair<std::string, std::string> first_start(AppUnderTest& app, std::unique_ptr<Session>& s) {
  s = app.start();
  // An empty pair tells the caller that the start failed, which is why both tests assert on the
  // page id before going on.
  if (!s->ok() || !s->wait_workspace()) return {};
  const std::string page = s->open_first_doc();
  const std::string ws = state(*s)["ws"].get<std::string>();
  const fs::path db = app.data_dir() / "packs.sqlite3";
  // Waits up to about 20 seconds (200 sleeps of 100 ms) until the page has a live row in the
  // database and the workspace has nothing unsaved. Running out of time is not reported here; the
  // ids are returned either way.
  for (int i = 0; i < 200; ++i) {
    if (fs::exists(db) && sqlite_cli(db, "SELECT count(*) FROM packs WHERE pack_id='" + page + "' AND deleted=0") == "1" &&
        state(*s)["dirty"] == false)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {ws, page};
}


// The pointer leads into `snap`, so it is valid only as long as that document lives and is not
// changed; null means no node has this id.
const json* node_of(const json& snap, const std::string& id) {
  for (const auto& n : snap["nodes"])
    if (n["nodeId"] == id) return &n;
  return nullptr;
}

}  // namespace

TEST(AgentRuntimeEndToEnd, UnsettledWritesAreRecoveredWhenTheWorkspaceLoads) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  std::unique_ptr<Session> s;
  const auto [ws, page] = first_start(app, s);
  ASSERT_FALSE(page.empty()) << read_file(app.host_log());
  // The console works on the same profile, so the program has to be down before the page's
  // revision is read and the records are seeded.
  ASSERT_TRUE(stop(app, s));

  // The page as stored, committed once more with an agent's effect on it.
  auto read = console(app, {call("packs_load_workspace", {{"wsId", ws}})});
  ASSERT_EQ(read.size(), 1u);
  json row;
  for (const auto& r : read[0]["ok"]["packs"])
    if (r["pack_id"] == page) row = r;
  ASSERT_TRUE(row.is_object()) << read[0];
  // No commit below puts w2 on this page, so recovery finds no trace of n2's write there.
  const std::string other_page = "p-home";
  // The answers come back in call order, and the checks below rely on it: 0 is the page commit, 7
  // the lease. The commit keeps the content and adds only the effect r-seed/w1; it must name the
  // revision just read and the next sequence number, so a `save_seq` of 5 is sent as 6. Each node
  // is prepared before it is set committing, and r-dead is opened before it takes its lease.
  auto seeded = console(app, {
      call("pack_commit", {{"request",
                            {{"ws_id", ws}, {"pack_id", page}, {"writer_version", 0},
                             {"mode", {{"mode", "update"}, {"expected_rev", row["revision"]}}},
                             {"next_seq", row["save_seq"].get<std::int64_t>() + 1}, {"content", row["content"]},
                             {"effect", {{"owner_run_id", "r-seed"}, {"op_id", "w1"}, {"plan_version", 1}}}}}}),
      run_open("r-seed", page),
      landing("r-seed", "n1", page, "w1"),
      committing("r-seed", "n1"),
      landing("r-seed", "n2", other_page, "w2"),
      committing("r-seed", "n2"),
      run_open("r-dead", page),
      call("pack_lease_acquire", {{"request",
                                   {{"ws_id", ws}, {"pack_id", page}, {"run_id", "r-dead"}, {"instance_id", "inst-dead"},
                                    {"ttl_ms", 1000}, {"now_ms", 1000}}}}),
  });
  ASSERT_EQ(seeded.size(), 8u);
  // An "ok" only says that the call was answered; whether the commit applied and the lease was
  // taken is in the outcome, checked separately.
  for (const auto& a : seeded) ASSERT_TRUE(a.contains("ok")) << a;
  EXPECT_EQ(seeded[0]["ok"]["outcome"], "applied") << seeded[0];
  EXPECT_EQ(seeded[7]["ok"]["outcome"], "held") << seeded[7];

  // The program loads the workspace and recovers the records.
  s = app.start();
  ASSERT_TRUE(s->ok());
  ASSERT_TRUE(s->wait_workspace());
  // Answers true once no node of r-seed is still committing. A rejected call answers false, so the
  // loop below simply tries again.
  const std::string settled = R"JS(
    const done = arguments[arguments.length - 1];
    window.__halmIpc.invoke("run_get", { runId: "r-seed" }).then((t) => {
      const n = JSON.parse(t).nodes;
      done(n.every((x) => x.state !== "committing"));
    }, () => done(false));
  )JS";
  bool recovered = false;
  // A loaded workspace does not prove that recovery has finished, so the ledger is polled for
  // about 30 seconds. A timeout is only an EXPECT, so the program is still stopped and the records
  // are still read for the checks below.
  for (int i = 0; i < 300 && !recovered; ++i) {
    recovered = s->async_script(settled) == true;
    if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(recovered) << read_file(app.host_log());
  app.keep_screenshot("agent-runtime-recovered-workspace");
  ASSERT_TRUE(stop(app, s));

  auto back = console(app, {call("run_get", {{"runId", "r-seed"}}), call("run_get", {{"runId", "r-dead"}}),
                            call("pack_leases_held", {{"wsId", ws}})});
  ASSERT_EQ(back.size(), 3u);
  const json& seed = back[0]["ok"];
  const json* n1 = node_of(seed, "n1");
  const json* n2 = node_of(seed, "n2");
  ASSERT_TRUE(n1 && n2) << seed;
  // The two nodes were seeded alike except for their page and op, so their different ends come
  // from what the page holds: w1 is found and n1 is committed, w2 is not and n2 goes back to
  // prepared.
  EXPECT_EQ((*n1)["state"], "committed") << seed;
  EXPECT_EQ((*n1)["receipt"], "recovered at boot: the target holds the key") << seed;
  EXPECT_EQ((*n2)["state"], "prepared") << seed;
  EXPECT_EQ(back[1]["ok"]["run"]["status"], "interrupted") << back[1];
  EXPECT_EQ(back[1]["ok"]["run"]["errorClass"], "boot") << back[1];
  // The list covers the whole workspace, so an empty one shows that r-dead's lease is gone and
  // that recovery left no other behind.
  EXPECT_EQ(back[2]["ok"], json::array()) << back[2];
}

TEST(AgentRuntimeEndToEnd, AHeldPageShowsTheBannerRefusesTypingAndTakeOverLetsGo) {
  AppUnderTest app;
  ASSERT_TRUE(app.x_ok());
  std::unique_ptr<Session> s;
  const auto [ws, page] = first_start(app, s);
  ASSERT_FALSE(page.empty()) << read_file(app.host_log());

  // The hook takes the hold for a run id directly, so no agent turn or model is needed.
  ASSERT_EQ(hook(*s, "agentHold", {page, "r-hold"}), json({{"ok", nullptr}}));
  ASSERT_TRUE(s->wait_for("return !!document.querySelector('[data-agent-hold]')", true));
  EXPECT_EQ(s->text("return document.querySelector('[data-agent-hold] span').textContent"),
            "An agent is writing this page — stop the run to edit.");
  EXPECT_EQ(s->text("return document.querySelector('[data-agent-hold] button').textContent"), "Take over");
  app.keep_screenshot("agent-runtime-hold-banner");

  // Dumping the id as JSON makes it a quoted script literal. The expression ends in a string, so
  // it can be compared as a whole and also extended with `.includes(...)` further down.
  const std::string body = "return JSON.stringify(window.__halmTest.workspaceState().packs[" + json(page).dump() + "].content)";
  const std::string before = s->text(body);
  json area = s->find(".ProseMirror.doc-body");
  ASSERT_TRUE(area.is_object()) << area;
  s->send_keys(area, "typed while held");
  // Refused typing gives no event to wait for, so a fixed pause gives a wrongly accepted edit time
  // to reach the workspace state.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(s->text(body), before);

  // Answers the number of leases, or the error's text if the call fails, which then matches
  // neither the 1 nor the 0 expected below.
  const std::string held = R"JS(
    const done = arguments[arguments.length - 1];
    window.__halmIpc.invoke("pack_leases_held", { wsId: arguments[0] }).then((t) => done(JSON.parse(t).length), (e) => done(String(e)));
  )JS";
  EXPECT_EQ(s->async_script(held, {ws}), 1);
  s->script("document.querySelector('[data-agent-hold] button').click()");
  EXPECT_TRUE(s->wait_for("return !document.querySelector('[data-agent-hold]')", true));
  // Read once without polling: the lease must already be released by the time the banner
  // disappears.
  EXPECT_EQ(s->async_script(held, {ws}), 0);

  // Also a control for the refusal above: the same editor takes keys once the hold is gone, so the
  // unchanged content was due to the hold and not to keys that never arrived.
  s->send_keys(s->find(".ProseMirror.doc-body"), "typed after");
  EXPECT_TRUE(s->wait_for(body + ".includes('typed after')", true));
  app.keep_screenshot("agent-runtime-after-take-over");
}
