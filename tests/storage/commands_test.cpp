// The packs commands through the dispatcher, on the process-wide pool
// installed over the test profile.
#include <future>

#include "app/command.h"
#include "common/wire.h"
#include "packs_test_util.h"
#include "storage/init.h"
#include "storage/registry.h"

namespace halm::packs_test {
namespace {

struct Answer {
  bool ok;
  std::string text;
};

// Sends one command through the dispatcher in the name of the main window and turns its callback
// reply into a return value by waiting on a future.
Answer call(const std::string& name, const std::string& args_json) {
  (void)profile_root();
  auto args = wire::parse(args_json);
  EXPECT_TRUE(args) << args_json;
  // The callbacks share ownership of the promise: a reply that comes after the wait below has
  // given up still finds it alive.
  auto done = std::make_shared<std::promise<Answer>>();
  auto fut = done->get_future();
  cmd::CommandCall c;
  c.name = name;
  c.args = *args;
  c.reply = std::make_shared<cmd::CommandReply>([done](std::string j) { done->set_value({true, std::move(j)}); },
                                                [done](std::string e) { done->set_value({false, std::move(e)}); });
  c.window = {"main", "halm://localhost"};
  EXPECT_TRUE(cmd::dispatch_command(std::move(c))) << name;
  // A command that never replies gives a failed answer after 30 seconds instead of hanging the
  // run.
  if (fut.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return {false, "<no answer>"};
  return fut.get();
}

// Installs the process-wide pool on the first call. The static keeps that first result, so later
// calls do no work, and a failed installation fails each test that calls this.
void install_once() {
  static bool done = [] {
    (void)profile_root();
    if (!register_vec_extension()) return false;
    auto dir = platform_dirs::app_data_dir();
    auto reg = open_all_stores(*dir);
    if (!reg) return false;
    return pool_install(std::move(*reg)).has_value();
  }();
  ASSERT_TRUE(done);
}

TEST(PackCommands, BeforeInitialisation) {
  // This needs a process in which no pool is installed yet, and nothing here takes one out again,
  // so it must run before the first install_once(); in another order it is skipped.
  if (pool().installed()) GTEST_SKIP() << "pool already installed in this process";
  LogCapture log;
  auto a = call("pack_delete_workspace", R"({"request":{"ws_id":"w","expected_rev":1,"next_seq":0}})");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text, "not initialised — call init_storage() first");
  // FIRED is logged before the work and FAILED after it, so a delete that fails leaves both. The
  // duration varies, so the text stops at dur_ms=.
  EXPECT_EQ(log.with("pack_delete_workspace FIRED ws=w expected_rev=1").size(), 1u);
  EXPECT_EQ(log.with("pack_delete_workspace FAILED ws=w dur_ms=").size(), 1u);
  LogCapture quiet;
  // This read gives its error to the caller and writes no log line.
  EXPECT_EQ(call("pack_leases_held", R"({"wsId":"w"})").text, "not initialised — call init_storage() first");
  EXPECT_TRUE(quiet.with("pack_leases_held").empty());
}

TEST(PackCommands, DoorsReadsAndLogLines) {
  install_once();
  LogCapture log;
  auto refused = call("pack_envelope", R"({"request":{"ws_id":""}})");
  // An empty ws_id is an outcome of the envelope, not an argument error: the reason sits inside
  // the JSON.
  EXPECT_EQ(refused.text, R"({"outcome":"refused","pack_id":null,"reason":"invalid","snapshot":null})");
  EXPECT_EQ(log.with("pack_envelope FIRED ws= items=0 record=false").size(), 1u);
  EXPECT_EQ(log.with("pack_envelope DECIDED ws= items=0 outcome=refused dur_ms=").size(), 1u);

  const std::string row = R"({"ws_id":"cw","title":"T","canvas_type":"c","item_order":"[]","context_files":"[]","files":"[]","save_seq":0,"saved_at":0,"updated_at":0,"schema_version":1,"current_pack_id":""})";
  // Records may be written by position or by key, also mixed in one request: the envelope and p1
  // are arrays, the workspace row and p2 are objects. p2 starts with next_seq 5, which the probe
  // below returns.
  auto env = call("pack_envelope", R"({"request":["cw",0,[)" + row +
                                       R"(],[["p1",["create_absent"],"{\"k\": 1}",{},0],{"pack_id":"p2","mode":{"mode":"create_absent"},"content":"x","next_seq":5}]]})");
  ASSERT_TRUE(env.ok) << env.text;
  EXPECT_TRUE(env.text.starts_with(R"({"outcome":"applied","snapshots":[{"ws_id":"cw","pack_id":"p1","revision":1,"deleted":false,"content":"{\"k\": 1}")"))
      << env.text;
  EXPECT_EQ(log.with("pack_envelope FIRED ws=cw items=2 record=true").size(), 1u);

  EXPECT_EQ(call("packs_probe_row", R"({"wsId":"cw","packId":"p2"})").text, "[0,5]");
  EXPECT_EQ(call("packs_probe_row", R"({"wsId":"cw","packId":"nope"})").text, "null");
  EXPECT_EQ(call("packs_locate", R"({"packId":"p1"})").text, "\"cw\"");
  // p1 was created at revision 1, which is the revision the tombstone expects; the tombstone
  // itself becomes revision 2.
  auto commit = call("pack_commit", R"({"request":{"ws_id":"cw","pack_id":"p1","mode":{"mode":"tombstone","expected_rev":1},"writer_version":0,"next_seq":0,"effect":{"owner_run_id":"r1","op_id":"w1","plan_version":2}}})");
  ASSERT_TRUE(commit.ok) << commit.text;
  // The id is compared with a fixed text, so it must come out the same on each run; the lookup
  // further down must return the same one.
  EXPECT_NE(commit.text.find(R"("last_effect_id":"d19927d2355d23661c40dc640292faee25a109be7fb1cd1a1e9c7221ea2c7b99")"),
            std::string::npos)
      << commit.text;
  EXPECT_TRUE(commit.text.ends_with(R"(,"generation":2})")) << commit.text;
  // A tombstoned pack is no longer located, though its effect can still be looked up.
  EXPECT_EQ(call("packs_locate", R"({"packId":"p1"})").text, "null");
  EXPECT_EQ(call("pack_effect_lookup", R"({"wsId":"cw","packId":"p1","ownerRunId":"r1","opId":"w1"})").text,
            R"([{"effect_id":"d19927d2355d23661c40dc640292faee25a109be7fb1cd1a1e9c7221ea2c7b99","plan_version":2,"revision":2,"superseded":false}])");

  auto loaded = call("packs_load_workspace", R"({"wsId":"cw"})");
  EXPECT_TRUE(loaded.text.starts_with(R"({"meta":{"ws_id":"cw","title":"T")")) << loaded.text;
  EXPECT_EQ(call("packs_load_workspace", R"({"wsId":"none"})").text, R"({"meta":null,"packs":[]})");
  // wal_autocheckpoint 0 means SQLite does not checkpoint by itself on commit; 4194304 bytes is 4
  // MiB.
  EXPECT_EQ(call("packs_pragmas", "{}").text,
            R"([["journal_mode","wal"],["synchronous","2"],["fullfsync","1"],["checkpoint_fullfsync","1"],["wal_autocheckpoint","0"],["auto_vacuum","2"],["journal_size_limit","4194304"]])");
  auto count = call("packs_commit_count", "{}");
  // The envelope and the tombstone make two; other tests in the process may have added more.
  EXPECT_GE(std::stoll(count.text), 2);

  // The lease starts at 100 and runs for 1000 ms, so it ends at 1100.
  EXPECT_EQ(call("pack_lease_acquire", R"({"request":["cw","p2","run","inst",100,1000]})").text,
            R"({"outcome":"held","fencing_token":1,"expires_at_ms":1100})");
  EXPECT_TRUE(call("pack_leases_held", R"({"wsId":"cw"})").text.starts_with(R"([{"ws_id":"cw","pack_id":"p2","run_id":"run")"));

  // The move's byte count is of the UTF-8 body; ids with control characters stay on one log line.
  LogCapture mv;
  // In UTF-8 é takes 2 bytes, € 3 and x 1, which makes the 6 in the log line. The workspace id
  // holds a real line break once the JSON is parsed.
  auto m = call("pack_move", R"({"request":{"from_ws_id":"cw\nforged","from_pack_id":"p2","to_ws_id":"x","to_pack_id":"q","save_seq":1,"expected_rev":1,"body":{"title":"t","canvas_type":"c","updated_at":1,"content":"é€x"}}})");
  EXPECT_TRUE(m.ok) << m.text;
  EXPECT_EQ(mv.with("pack_move FIRED from=cw\\nforged to=x bytes=6").size(), 1u);
  for (const auto& l : mv.lines()) EXPECT_FALSE(l.starts_with("forged")) << l;
}

TEST(PackCommands, ArgumentsAndRetiredWriters) {
  install_once();
  const std::string retired =
      "retired: the packstore route is active — raw pack writers are unreachable; use the door-family envelopes (S-A)";
  EXPECT_EQ(call("packs_delete", R"({"wsId":"w","packId":"p"})").text, retired);
  EXPECT_EQ(call("packs_delete_workspace", R"({"wsId":"w"})").text, retired);
  EXPECT_EQ(call("packs_put_many", R"({"rows":[]})").text, retired);
  EXPECT_EQ(call("packs_move_pack", R"({"request":["a","p","b","q",1]})").text, retired);
  auto no_meta = call("packs_replace_workspace", R"({"rows":[]})");
  // The arguments are read before the retired answer is given, so a missing meta is reported
  // first.
  EXPECT_NE(no_meta.text, retired);
  EXPECT_NE(no_meta.text.find("meta"), std::string::npos) << no_meta.text;

  struct Case {
    const char* request;
    const char* detail;  // what the answer must contain
  };
  // Reading is strict: mode names keep their case, 9223372036854775808 is one past the largest
  // i64, 1.0 is not an integer, and a null meta_delta is refused although the key may be left out.
  const std::vector<Case> cases = {
      {R"({"ws_id":"w","pack_id":"p","mode":{"mode":"update"},"writer_version":0,"next_seq":0})",
       "missing field `expected_rev`"},
      {R"({"ws_id":"w","pack_id":"p","mode":{"mode":"Update","expected_rev":1},"writer_version":0,"next_seq":0})",
       "unknown variant `Update`"},
      {R"({"ws_id":"w","pack_id":"p","mode":{"mode":"create_absent"},"writer_version":0})", "missing field `next_seq`"},
      {R"({"ws_id":"w","pack_id":"p","mode":{"mode":"create_absent"},"meta_delta":null,"writer_version":0,"next_seq":0})",
       "expected struct PackMetaDelta"},
      {R"(["w","p",["create_absent"],"x"])", "invalid length 7, expected struct PackCommitRequest with 10 elements"},
      {R"({"ws_id":"w","pack_id":"p","mode":["update"],"writer_version":0,"next_seq":0})",
       "invalid length 0, expected struct variant PackCommitModeWire::Update with 1 element"},
      {R"({"ws_id":"w","pack_id":"p","mode":{"mode":"create_absent"},"writer_version":9223372036854775808,"next_seq":0})",
       "i64"},
      {R"({"ws_id":"w","pack_id":"p","mode":{"mode":"create_absent"},"writer_version":0,"next_seq":1.0})", "i64"},
      {R"("w")", "expected struct PackCommitRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto a = call("pack_commit", std::string(R"({"request":)") + c.request + "}");
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.text.find(c.detail), std::string::npos) << a.text;
  }
  // Array forms: short where defaults allow, too long refused.
  EXPECT_NE(call("pack_envelope", R"({"request":[]})").text.find(
                "invalid length 0, expected struct PackEnvelopeRequest with 4 elements"),
            std::string::npos);
  // Five elements for a record of four: surplus values are refused, not ignored.
  EXPECT_NE(call("pack_envelope", R"({"request":["w",0,null,[],1]})").text.find(
                "invalid length 5, expected fewer elements in array"),
            std::string::npos);
  // from_meta wraps the workspace row in a row field; here the row's own fields are given
  // directly.
  auto moved = call("pack_move", R"({"request":{"from_ws_id":"a","from_pack_id":"p","to_ws_id":"b","to_pack_id":"q","save_seq":1,"expected_rev":1,"from_meta":{"ws_id":"a","title":"","canvas_type":"","item_order":"","context_files":"","files":"","save_seq":0,"saved_at":0,"updated_at":0,"schema_version":0,"current_pack_id":""}}})");
  EXPECT_NE(moved.text.find("missing field `row`"), std::string::npos) << moved.text;
}

// By key and by position alike the commit request's content, effect and deltas
// may be left out: a short array first misses `writer_version`, at position 7.
TEST(PackRecords, CommitRequestArrayFormTakesTheDefaultsOfPositionsThreeToSix) {
  struct Case {
    const char* json;
    const char* error;  // empty: reads
  };
  // The reported length is the position of the first required value that is missing: with three to
  // seven elements that is 7, writer_version, and with eight it is 8, next_seq. The tenth, the
  // lease, may be left out.
  const std::vector<Case> cases = {
      {R"({"ws_id":"w","pack_id":"p","mode":{"mode":"create_absent"},"writer_version":1,"next_seq":2})", ""},
      {R"(["w","p",["create_absent"],null,null,{},{},1,2])", ""},
      {R"(["w","p",["create_absent"],"c",null,[],[],1,2,["r",3]])", ""},
      {R"(["w","p",["create_absent"]])", "invalid length 7, expected struct PackCommitRequest with 10 elements"},
      {R"(["w","p",["create_absent"],"c"])", "invalid length 7, expected struct PackCommitRequest with 10 elements"},
      {R"(["w","p",["create_absent"],"c",null,{},{}])", "invalid length 7, expected struct PackCommitRequest with 10 elements"},
      {R"(["w","p",["create_absent"],"c",null,{},{},1])", "invalid length 8, expected struct PackCommitRequest with 10 elements"},
      {R"(["w","p",["create_absent"],"c",null,null,{},1,2])", "expected struct PackMetaDelta"},
      {R"(["w","p",["create_absent"],"c",null,{},{},1,2,null,0])", "invalid length 11, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = wire::read_value(commit_request_kind(), *wire::parse(c.json));
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(r) << r.error();
      // The accepted cases all carry 1 and 2 here, so a shift in the positions would show.
      EXPECT_EQ(r->writer_version, 1);
      EXPECT_EQ(r->next_seq, 2);
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    }
  }
  // All ten positions are filled: the mode, effect, deltas and lease are short arrays of their
  // own, so ["update",4] sets expected_rev to 4.
  auto full = wire::read_value(commit_request_kind(), *wire::parse(R"(["w","p",["update",4],"c",["o","op",3],["T"],[2],1,2,["r",3]])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->mode.expected_rev, 4);
  EXPECT_EQ(full->effect->plan_version, 3);
  EXPECT_EQ(full->meta_delta.title, "T");
  EXPECT_EQ(full->schema_delta.schema_version, 2);
  EXPECT_EQ(full->lease->fencing_token, 3);
}

TEST(PackRecords, ReadersKeepDefaults) {
  auto env = wire::read_value(envelope_request_kind(), *wire::parse(R"({"ws_id":"w1"})"));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->writer_version, 0);
  EXPECT_FALSE(env->record);
  // Eleven values are enough for the thirteen fields, as the last two have defaults; with ten, as
  // below, current_pack_id at position 10 is missing.
  auto ws = wire::read_value(workspace_row_kind(), *wire::parse(R"(["w","t","c","[]","[]","[]",1,2,3,4,"p"])"));
  ASSERT_TRUE(ws) << ws.error();
  EXPECT_EQ(ws->trail, "");
  EXPECT_NE(wire::read_value(workspace_row_kind(), *wire::parse(R"(["w","t","c","[]","[]","[]",1,2,3,4])"))
                .error()
                .find("invalid length 10, expected struct WorkspaceRow with 13 elements"),
            std::string::npos);
  // null leaves a field unset, the same as leaving it out, and does not shift the ones after it.
  auto md = wire::read_value(meta_delta_kind(), *wire::parse(R"(["T",null,5])"));
  ASSERT_TRUE(md);
  EXPECT_EQ(md->title, "T");
  EXPECT_FALSE(md->canvas_type);
  EXPECT_EQ(md->updated_at, 5);
  // create_absent has no use for expected_rev; the extra key is ignored.
  auto ca = wire::read_value(commit_mode_kind(), *wire::parse(R"({"mode":"create_absent","expected_rev":3})"));
  ASSERT_TRUE(ca);
  EXPECT_EQ(ca->kind, ModeKind::CreateAbsent);
  EXPECT_FALSE(wire::read_value(pack_row_kind(), *wire::parse(R"(["w","p","c","t",1,2,"x",0,true])")));
}

}  // namespace
}  // namespace halm::packs_test
